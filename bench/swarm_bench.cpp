// Update day on a small uplink: players fetching one package from an origin that
// uploads 20 Mbit/s, through Tarrow over HTTP alone and through its swarm, in the
// same run, beside the limit of each. Every player is a process of its own in a
// network namespace of its own; a simulator carries the packets between them, at each
// line's rate and 20 ms apart. Needs root.
//
//   bench_swarm [players=10] [MiB=64] [unreachable=0] [both|swarm|http]
//
// The last `unreachable` players accept no incoming connection, as behind a NAT;
// "swarm" or "http" runs that round alone.
//
// Each player runs Tarrow's own install job (HTTP alone, or with the catalogue's
// swarm), then shares the package as the window does, until every player has it.
#include "bench_util.h"
#include "catalogue/mod_records.h"
#include "catalogue_builder.h"
#include "common/files.h"
#include "headless_ui.h"
#include "install/install_job.h"
#include "install/sharing.h"
#include "mesh_simulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

constexpr int ORIGIN_MBIT = 20, DOWN_MBIT = 50, UP_MBIT = 10, DELAY_MS = 20;
constexpr char PREFIX[] = "tswb"; // of the namespaces and links
constexpr int PORT = 8328;

bool run(const QString& command) {
    const int code = QProcess::execute("sh", {"-c", command});
    if (code != 0)
        std::fprintf(stderr, "failed (%d): %s\n", code, qPrintable(command));
    return code == 0;
}

QString ns(int index) { // 0: the origin
    return QStringLiteral("%1-%2").arg(PREFIX).arg(index);
}
QString address(int index) {
    return QStringLiteral("10.77.0.%1").arg(index + 1);
}

QString link(int index) {
    return ns(index) + "t";
}

void tear_down(int players) {
    for (int i = 0; i <= players; ++i)
        QProcess::execute("sh", {"-c", QStringLiteral("ip netns del %1 2>/dev/null").arg(ns(i))});
}

// The lines: the origin's and each player's, all `DELAY_MS` apart.
std::unique_ptr<MeshSimulator> lines(int players) {
    std::vector<MeshSimulator::Host> hosts;
    for (int i = 0; i <= players; ++i)
        hosts.push_back({link(i).toStdString(), (10u << 24 | 77u << 16) + uint32_t(i + 1),
                         (i == 0 ? ORIGIN_MBIT : UP_MBIT) * 1e6 / 8,
                         (i == 0 ? 1000 : DOWN_MBIT) * 1e6 / 8});
    return std::make_unique<MeshSimulator>(std::move(hosts), DELAY_MS);
}

// The origin and each player in a namespace of its own, its line to the others the
// simulator's.
bool set_up(int players, int unreachable) {
    for (int i = 0; i <= players; ++i) {
        const QString n = ns(i);
        QString command =
            QStringLiteral("ip netns add %1 && ip link set %2 netns %1 && "
                           "ip -n %1 link set lo up && "
                           "ip -n %1 addr add %3/24 dev %2 && ip -n %1 link set %2 up")
                .arg(n, link(i), address(i));
        // Behind a NAT: only answers to what it sent come in.
        if (i > players - unreachable)
            command += QStringLiteral(" && ip netns exec %1 nft add table inet nat && ip netns "
                                      "exec %1 nft 'add chain inet nat in { type filter hook "
                                      "input priority 0; }' && ip netns exec %1 nft add rule "
                                      "inet nat in ct state new iifname != lo drop")
                           .arg(n);
        if (!run(command))
            return false;
    }
    return true;
}

// One player: installs the package as the launcher does, says so on stdout, and
// shares it until its input closes.
int player(const QStringList& args) {
    const QString work = args[0];
    QDir::setCurrent(work);
    const QString mods = QDir(work).filePath("mods");
    ModRecords records(QDir(work).filePath("mod_version.json"));
    PlacedPackages placed(QDir(work).filePath("placed_packages.json"));
    HeadlessUi ui;
    StatusEntry mod;
    mod.id = QStringLiteral("bench");
    mod.name = mod.id.value();
    mod.cloud_version = QStringLiteral("1");
    mod.status = QStringLiteral("未安装");
    mod.url = args[1];
    mod.size = args[2].toLongLong();
    mod.sha256 = args[3].toLatin1();
    if (args.size() > 5)
        mod.swarm = StatusEntry::Swarm{args[4], args[5].toLatin1()};
    InstallSettings settings;
    settings.swarm = &SwarmSession::program();
    QElapsedTimer clock;
    clock.start();
    // Each second, the bytes sent to other players so far: kept with TARROW_BENCH_KEEP.
    QFile trace(QDir(work).filePath("uploaded.txt"));
    trace.open(QIODevice::WriteOnly);
    QTimer tracing;
    QObject::connect(&tracing, &QTimer::timeout, [&] {
        trace.write(QByteArray::number(clock.elapsed() / 1000) + ' ' +
                    QByteArray::number(SwarmSession::program().uploaded()) + ' ' +
                    QByteArray::number(SwarmSession::program().shared()) + ' ' +
                    QByteArray::number(SwarmSession::program().port()) + '\n');
        trace.flush();
    });
    tracing.start(1000);
    Worker::start_detached(new InstallJob(mod, {}, mods, records, placed, settings, &ui, &ui));
    ui.loop.exec();
    const QString path = QDir(mods).filePath(QFileInfo(QUrl(*mod.url).path()).fileName());
    std::printf("done %lld %s %s port %d\n", clock.elapsed(), ui.failed ? "failed" : "ok",
                qPrintable(ui.caption.isEmpty() ? QStringLiteral("-") : ui.caption),
                SwarmSession::program().port());
    std::fflush(stdout);
    if (!mod.swarm)
        return ui.failed;
    Sharing sharing(SwarmSession::program(), nullptr);
    sharing.set_upload_limit(0);
    sharing.offer({{QUrl(mod.swarm->torrent), mod.swarm->info_hash, *mod.size, path,
                    file_stamp(path).value_or(FileStamp{})}},
                  {});
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (::read(0, &byte, 1) <= 0)
            QCoreApplication::quit();
    });
    QCoreApplication::exec();
    sharing.stop();
    return ui.failed;
}

struct Round {
    std::vector<double> seconds; // each player's, from the common start
    qint64 origin_bytes = 0;
    int failed = 0;
    int from_players_percent = 0; // the mean of the players' captions
};

// Starts every player at once and waits for all: the origin's bytes from its log.
Round round(int players, const nlohmann::json& entry, bool swarm, const QString& base,
            const QString& self) {
    Round result;
    std::vector<std::unique_ptr<QProcess>> running;
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= players; ++i) {
        const QString work = QDir(base).filePath(QStringLiteral("%1-player-%2").arg(swarm).arg(i));
        QDir(work).removeRecursively();
        QDir().mkpath(work);
        QStringList args{"netns",
                         "exec",
                         ns(i),
                         self,
                         "player",
                         work,
                         QString::fromStdString(entry["url"].get<std::string>()),
                         QString::number(entry["size"].get<qint64>()),
                         QString::fromStdString(entry["sha256"].get<std::string>())};
        if (swarm)
            args << QString::fromStdString(entry["swarm"]["torrent"].get<std::string>())
                 << QString::fromStdString(entry["swarm"]["info_hash"].get<std::string>());
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start("ip", args);
        running.push_back(std::move(process));
    }
    result.seconds.assign(size_t(players), -1);
    int done = 0;
    while (done < players && clock.elapsed() < 30 * 60 * 1000) {
        for (int i = 0; i < players; ++i) {
            QProcess& process = *running[size_t(i)];
            process.waitForReadyRead(20);
            if (result.seconds[size_t(i)] >= 0 || !process.canReadLine())
                continue;
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (!line.startsWith(u"done ")) {
                std::fprintf(stderr, "player %d: %s\n", i + 1, qPrintable(line));
                continue;
            }
            result.seconds[size_t(i)] = clock.elapsed() / 1000.0;
            std::fprintf(stderr, "player %d at %.1f s: %s\n", i + 1, clock.elapsed() / 1000.0,
                         qPrintable(line));
            result.failed += line.contains(u" failed");
            const auto share = QRegularExpression("来自玩家 (\\d+)%").match(line);
            result.from_players_percent += share.hasMatch() ? share.captured(1).toInt() : 0;
            ++done;
        }
    }
    result.from_players_percent /= std::max(1, players);
    for (auto& process : running) { // sharing ends as their input closes
        process->closeWriteChannel();
        if (!process->waitForFinished(10000))
            process->kill();
    }
    return result;
}

void report(const char* name, const Round& r, double limit_s) {
    double sum = 0, last = 0;
    for (const double s : r.seconds) {
        sum += s;
        last = std::max(last, s);
    }
    std::printf("%-22s last %7.1f s  mean %7.1f s  limit %6.1f s (%.2fx)  origin sent %7.1f MiB"
                "  from players %3d%%  failed %d\n",
                name, last, sum / double(r.seconds.size()), limit_s, last / limit_s,
                r.origin_bytes / 1048576.0, r.from_players_percent, r.failed);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args[0] == "player")
        return player(args.mid(1));
    const int players = args.size() > 0 ? args[0].toInt() : 10;
    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 64;
    const qint64 bytes = mib << 20;
    const int unreachable = args.size() > 2 ? args[2].toInt() : 0;
    const bool http_round = args.value(3) != u"swarm", swarm_round = args.value(3) != u"http";

    QTemporaryDir work;
    work.setAutoRemove(qEnvironmentVariableIsEmpty("TARROW_BENCH_KEEP"));
    const QString folder = QDir(work.path()).filePath("origin");
    QDir().mkpath(folder);
    make_package(QDir(folder).filePath("update.pak"), bytes);
    write_file(QDir(folder).filePath(SIDECAR_FILE),
               R"([{"file":"update.pak","id":"bench","name":"bench","version":"1"}])");
    const QString base_url = QStringLiteral("http://%1:%2/down").arg(address(0)).arg(PORT);
    BuildOptions options{folder, base_url, {}, {}};
    options.swarm = true;
    const BuildResult built = build_catalogue(options);
    if (!built.error.isEmpty())
        return std::fprintf(stderr, "%s\n", qPrintable(built.error)), 1;
    // Beside the packages: what the tracker tracks.
    write_file(QDir(folder).filePath("catalogue.json"), QByteArray::fromStdString(built.document));
    const nlohmann::json entry = nlohmann::json::parse(built.document)["mods"][0];

    tear_down(players);
    const std::unique_ptr<MeshSimulator> mesh = lines(players);
    if (!mesh->ok() || !set_up(players, unreachable))
        return tear_down(players), 1;
    mesh->start();
    QProcess origin;
    origin.setProcessChannelMode(QProcess::MergedChannels);
    origin.setWorkingDirectory(work.path());
    origin.start("ip", {"netns", "exec", ns(0), TARROW_PUBLISH, "serve", folder, "--bind",
                        address(0), "--port", QString::number(PORT)});
    origin.waitForStarted();
    QThread::msleep(500);
    // What the origin sent: the bytes of its log's package answers.
    const auto origin_bytes = [&origin] {
        qint64 sent = 0;
        static QByteArray carried;
        while (origin.waitForReadyRead(200))
            ;
        const QByteArray read = origin.readAll();
        carried += read;
        QFile log(QDir(origin.workingDirectory()).filePath("origin.log")); // kept with the rest
        if (log.open(QIODevice::Append))
            log.write(read);
        for (const QByteArray& line : carried.split('\n'))
            if (line.startsWith("GET /down/update.pak"))
                sent += line.split(' ').value(3).toLongLong();
        carried.clear();
        return sent;
    };

    const double origin_rate = ORIGIN_MBIT * 1e6 / 8, down = DOWN_MBIT * 1e6 / 8,
                 up = UP_MBIT * 1e6 / 8;
    std::printf("%d players (%d Mbit/s down, %d up, %d of them unreachable), origin %d Mbit/s "
                "up, %d ms apart, one package of %lld MiB\n",
                players, DOWN_MBIT, UP_MBIT, unreachable, ORIGIN_MBIT, DELAY_MS, mib);
    const QString self = QCoreApplication::applicationFilePath();
    if (http_round) {
        Round http = round(players, entry, false, work.path(), self);
        http.origin_bytes = origin_bytes();
        // HTTP alone: every copy leaves the origin.
        report("Tarrow over HTTP", http, std::max(players * bytes / origin_rate, bytes / down));
    }
    if (swarm_round) {
        Round swarm = round(players, entry, true, work.path(), self);
        swarm.origin_bytes = origin_bytes();
        // The swarm: every copy is uploaded by someone, the first by the origin.
        report("Tarrow with its swarm", swarm,
               std::max({bytes / down, bytes / origin_rate,
                         players * bytes / (origin_rate + players * up)}));
    }
    origin.kill();
    origin.waitForFinished();
    tear_down(players);
    return 0;
}
