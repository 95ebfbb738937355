#include "catalogue_builder.h"
#include "library/game_library.h"
#include "package_server.h"
#include "support/nginx.h"
#include "support/raw_server.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QDateTime>
#include <QMenu>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// An owner's folder built with --swarm and served by `serve`, its log kept; a
// player's launcher pointed at its catalogue.
struct Swarmed {
    WorkingDir dir;
    QString pub = dir.path("pub");
    QString lib = make_library(dir.path("lib"));
    // Bytes of this run alone: another test's launcher on this machine, found through
    // Local Service Discovery, is no player of this one.
    QByteArray pak = random_bytes(3'000'000, QRandomGenerator::global()->generate());
    std::mutex mutex;
    std::vector<std::string> log;
    PackageServer server{pub, [this](const std::string& line) {
                             const std::lock_guard lock(mutex);
                             log.push_back(line);
                         }};
    std::thread serving;
    QString host = QStringLiteral("127.0.0.1"); // the owner's host
    std::vector<QString> trackers;              // none: serve's own
    std::unique_ptr<Window> w;
    std::vector<QString> bar_texts;

    Swarmed() {
        write_file(QDir(pub).filePath("m1.pak"), pak);
        write_file(QDir(pub).filePath(SIDECAR_FILE),
                   R"([{"file":"m1.pak","id":"m1","name":"模组一","version":"1"}])");
    }
    ~Swarmed() {
        w.reset();
        if (serving.joinable()) {
            server.stop();
            serving.join();
        }
    }
    QString base() const {
        return QStringLiteral("http://%1:%2/down").arg(host).arg(server.port());
    }
    // Serves the folder, built with its torrent; `edit` may change the catalogue.
    bool publish(const std::function<void(nlohmann::json&)>& edit = {}, bool swarm = true) {
        if (!server.bind(host, 0).isEmpty())
            return false;
        serving = std::thread([this] { server.run(); });
        BuildOptions options{pub, base(), {}, {}};
        options.swarm = swarm;
        options.trackers = trackers;
        const BuildResult built = build_catalogue(options);
        if (!built.error.isEmpty())
            return false;
        nlohmann::json document = nlohmann::json::parse(built.document);
        if (edit)
            edit(document);
        write_file(QDir(pub).filePath("catalogue.json"),
                   QByteArray::fromStdString(document.dump()));
        return true;
    }
    // A player's window on the catalogue, the mod selected.
    bool open(int first_bytes_ms = 5000) {
        TarrowConfig config = Window::test_config();
        config.version_check_url = base() + "/catalogue.json";
        config.install.swarm_timing.first_bytes_ms = first_bytes_ms;
        w = std::make_unique<Window>(config);
        watch_progress_bar(w->tarrow, bar_texts);
        return w->open_on(lib, "m1");
    }
    bool download(int first_bytes_ms = 5000) {
        if (!open(first_bytes_ms))
            return false;
        w->tarrow.download_btn->click();
        return w->wait_idle(60000);
    }
    // The host keeps the torrent only: the package goes, its torrent is copied out for
    // another client. Empty when that fails.
    QString torrent_only() {
        const QString torrent = dir.path("m1.pak.torrent");
        return QFile::copy(QDir(pub).filePath("m1.pak.torrent"), torrent) &&
                       QFile::remove(QDir(pub).filePath("m1.pak"))
                   ? torrent
                   : QString();
    }
    QString placed_path() const { return QDir(game_library::mods_path(lib)).filePath("m1.pak"); }
    QByteArray installed() const {
        return read_file(QDir(game_library::mods_path(lib)).filePath("m1.pak"));
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex);
        return log;
    }
    // Requests for the package itself: "200" a whole one, "206" the web seed's ranges.
    int package_answers(const char* status) {
        int count = 0;
        for (const std::string& line : lines())
            count += line.starts_with("GET /down/m1.pak?v=") &&
                     line.find(std::string(" ") + status + " ") != std::string::npos;
        return count;
    }
    bool announced() { return announces("") > 0; }
    // Announces of the event ("" any: "started", "stopped", "completed" or none).
    int announces(const std::string& event) {
        int count = 0;
        for (const std::string& line : lines())
            count += line.starts_with("GET /down/announce (") &&
                     (event.empty() || line.find(" " + event + " ") != std::string::npos);
        return count;
    }
};

// aria2c on `torrent`, into or from `folder`: a seeder that checks what it has, unless
// `more` says otherwise, or a leecher that ends once it has the file.
QProcess* aria2(const QString& torrent, const QString& folder, const QStringList& more) {
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start("aria2c",
                   QStringList{"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                               "--enable-peer-exchange=false",
                               QStringLiteral("--listen-port=%1").arg(free_port()),
                               "--console-log-level=warn", "--summary-interval=0", "-d", folder} +
                       more + QStringList{torrent});
    return process;
}

QProcess* aria2_seeder(const QString& torrent, const QString& folder) {
    return aria2(torrent, folder, {"--seed-ratio=0.0", "--check-integrity=true"});
}

// The package's bytes and stamp, to tell that sharing left it as it was.
struct Untouched {
    QString path;
    QByteArray bytes = read_file(path);
    std::optional<FileStamp> stamp = file_stamp(path);
    bool still() const { return read_file(path) == bytes && file_stamp(path) == stamp; }
};

#define SKIP_WITHOUT_ARIA2()                                                                       \
    if (QStandardPaths::findExecutable("aria2c").isEmpty())                                        \
        QSKIP("aria2c is not installed (Debian package aria2)");

} // namespace

class TestSwarmDownload : public QObject {
    Q_OBJECT
private slots:
    void from_the_web_seed();
    void from_another_player();
    void not_the_signed_torrent_data();
    void not_the_signed_torrent();
    void a_swarm_that_never_starts();
    void a_player_sends_bad_pieces();
    void shares_what_it_placed();
    void shares_with_transmission();
    void shares_through_opentracker();
    void sharing_setting_data();
    void sharing_setting();
    void nothing_without_a_swarm();
    void paused_while_the_game_runs();
    void a_shared_file_that_changes();
    void shares_on_its_port_again();
    void another_launcher_shares();
    void seed_for_another_launcher();
};

// No other player yet: the owner's host seeds, in ranges, and the package is exact.
void TestSwarmDownload::from_the_web_seed() {
    Swarmed s;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    QVERIFY(s.installed() == s.pak);
    QVERIFY(s.w->dialogs.log.size() == 1 && s.w->dialogs.log[0].kind == "information");
    QVERIFY(std::none_of(s.bar_texts.begin(), s.bar_texts.end(),
                         [](const QString& text) { return text.contains(u"来自玩家"); }));
    QVERIFY(s.announced());
    QVERIFY(s.package_answers("206") > 0);
    QCOMPARE(s.package_answers("200"), 0);
}

// The owner's host no longer has the package; another player does. The launcher
// finds them through the tracker and takes the package from them, and says so.
void TestSwarmDownload::from_another_player() {
#ifdef Q_OS_WIN
    QSKIP("aria2c is a Linux program here");
#endif
    SKIP_WITHOUT_ARIA2();
    Swarmed s;
    QVERIFY(s.publish());
    const QString torrent = s.torrent_only();
    QVERIFY(!torrent.isEmpty());
    write_file(s.dir.path("seeder/m1.pak"), s.pak);
    std::unique_ptr<QProcess> seeder(aria2_seeder(torrent, s.dir.path("seeder")));
    const auto stop = qScopeGuard([&] {
        seeder->kill();
        seeder->waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(s.announced(), 30000);

    QVERIFY(s.download(20000));
    QVERIFY(s.installed() == s.pak);
    QVERIFY2(std::any_of(s.bar_texts.begin(), s.bar_texts.end(),
                         [](const QString& text) { return text.contains(u"来自玩家 100%"); }),
             qPrintable(QStringList(s.bar_texts.begin(), s.bar_texts.end()).join(" | ")));
    QCOMPARE(s.package_answers("206") + s.package_answers("200"), 0);
}

void TestSwarmDownload::not_the_signed_torrent_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("another info-hash") << "info_hash";
    QTest::newRow("a torrent of another file") << "torrent";
}

// A torrent that the catalogue does not vouch for is never used: the package comes
// over HTTP, whole, as before.
void TestSwarmDownload::not_the_signed_torrent() {
    QFETCH(QString, change);
    Swarmed s;
    QVERIFY(s.publish([&](nlohmann::json& document) {
        auto& swarm = document["mods"][0]["swarm"];
        if (change == "info_hash")
            swarm["info_hash"] = std::string(40, 'a');
        else // a torrent whose address answers other bytes
            swarm["torrent"] = (s.base() + "/catalogue.json").toStdString();
    }));
    QVERIFY(s.download());
    QVERIFY(s.installed() == s.pak);
    QCOMPARE(s.package_answers("200"), 1);
    QCOMPARE(s.package_answers("206"), 0);
    QVERIFY(!s.announced());
}

// A torrent that never comes costs a second, then HTTP as before.
void TestSwarmDownload::a_swarm_that_never_starts() {
    Swarmed s;
    Unanswered silent;
    QVERIFY(s.publish([&](nlohmann::json& document) {
        document["mods"][0]["swarm"]["torrent"] = silent.url("/m1.pak.torrent").toStdString();
    }));
    QVERIFY(s.download(1000));
    QVERIFY(s.installed() == s.pak);
    QCOMPARE(s.package_answers("200"), 1);
    QVERIFY(
        read_file("tarrow.log").contains("swarm: m1.pak: over HTTP instead: 1 秒内没有收到数据"));
}

// A player whose copy is damaged sends bad pieces: libtorrent's piece hashes turn them
// away, and they count for nothing. Another player then sends them again, and the
// package is exact.
void TestSwarmDownload::a_player_sends_bad_pieces() {
#ifdef Q_OS_WIN
    QSKIP("aria2c is a Linux program here");
#endif
    SKIP_WITHOUT_ARIA2();
    Swarmed s;
    QVERIFY(s.publish());
    const QString torrent = s.torrent_only();
    QVERIFY(!torrent.isEmpty());
    QByteArray damaged = s.pak;
    for (qint64 at = 1000; at < damaged.size(); at += 100'000)
        damaged[at] = char(damaged[at] ^ 0x5a);
    write_file(s.dir.path("bad/m1.pak"), damaged);
    write_file(s.dir.path("good/m1.pak"), s.pak);
    std::unique_ptr<QProcess> bad(
        aria2(torrent, s.dir.path("bad"),
              {"--seed-ratio=0.0", "--check-integrity=false", "--bt-seed-unverified=true"}));
    std::unique_ptr<QProcess> good;
    const auto stop = qScopeGuard([&] {
        for (QProcess* seeder : {bad.get(), good.get()})
            if (seeder) {
                seeder->kill();
                seeder->waitForFinished(5000);
            }
    });
    QTRY_COMPARE_WITH_TIMEOUT(s.announces("started"), 1, 30000);

    QVERIFY(s.open(30000));
    s.w->tarrow.download_btn->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        read_file("tarrow.log").contains("swarm: m1.pak: a piece from a player failed its check"),
        15000);
    good.reset(aria2_seeder(torrent, s.dir.path("good"))); // it finds this launcher itself
    QVERIFY(s.w->wait_idle(60000));
    QVERIFY2(s.installed() == s.pak, read_file("tarrow.log").constData());
    const QString shown = QStringList(s.bar_texts.begin(), s.bar_texts.end()).join(" | ");
    QVERIFY2(shown.contains(u"来自玩家 100%"), qPrintable(shown));
    for (auto shares = QRegularExpression("来自玩家 (\\d+)%").globalMatch(shown); shares.hasNext();)
        QVERIFY2(shares.next().captured(1).toInt() <= 100, qPrintable(shown));
}

// What the launcher placed, it shares: another player fetches it from this launcher
// alone, and the file stays as it was placed, bytes and time.
void TestSwarmDownload::shares_what_it_placed() {
#ifdef Q_OS_WIN
    QSKIP("aria2c is a Linux program here");
#endif
    SKIP_WITHOUT_ARIA2();
    Swarmed s;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    QVERIFY(SwarmSession::program().port() > 0);
    const Untouched placed{s.placed_path()};
    const QString torrent = s.torrent_only();
    QVERIFY(!torrent.isEmpty());

    std::unique_ptr<QProcess> leecher(aria2(torrent, s.dir.path("leecher"), {"--seed-time=0"}));
    QTRY_VERIFY_WITH_TIMEOUT(leecher->state() == QProcess::NotRunning, 60000);
    QVERIFY2(leecher->exitCode() == 0, leecher->readAll().constData());
    QVERIFY(read_file(s.dir.path("leecher/m1.pak")) == s.pak);
    QVERIFY(SwarmSession::program().uploaded() >= s.pak.size());
    QVERIFY(placed.still());

    // Closed, the launcher stops at once, and tells the tracker.
    const int stopped = s.announces("stopped");
    s.w.reset();
    QCOMPARE(SwarmSession::program().shared(), 0);
    QCOMPARE(SwarmSession::program().port(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(s.announces("stopped"), stopped + 1, 2000);
    QVERIFY(placed.still());
}

// Another client, Transmission, takes the package from this launcher alone: what it
// shares is plain BitTorrent. Transmission ignores peers on loopback, so it runs in a
// network namespace of its own, the launcher and the owner's host on its link's far end.
void TestSwarmDownload::shares_with_transmission() {
#ifdef Q_OS_WIN
    QSKIP("transmission-cli is a Linux program here");
#else
    if (QStandardPaths::findExecutable("transmission-cli").isEmpty())
        QSKIP("transmission-cli is not installed (Debian package transmission-cli)");
    const int id = int(QCoreApplication::applicationPid() % 250);
    const QString ns = QStringLiteral("tarrow-tr%1").arg(id);
    const QString near = QStringLiteral("10.78.%1.1").arg(id);
    const auto ip = [](const QString& command) {
        return QProcess::execute("sh", {"-c", command}) == 0;
    };
    if (!ip(QStringLiteral("ip netns add %1 && ip link add trh%2 type veth peer name trn%2 && "
                           "ip link set trn%2 netns %1 && ip addr add %3/30 dev trh%2 && "
                           "ip link set trh%2 up && ip -n %1 addr add 10.78.%2.2/30 dev trn%2 && "
                           "ip -n %1 link set trn%2 up && ip -n %1 link set lo up")
                .arg(ns)
                .arg(id)
                .arg(near)))
        QSKIP("no network namespace here (ip netns needs root)");
    const auto gone = qScopeGuard([&] { ip(QStringLiteral("ip netns del %1").arg(ns)); });
    Swarmed s;
    s.host = near;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    const QString torrent = s.torrent_only();
    QVERIFY(!torrent.isEmpty());
    const QString config = s.dir.path("transmission");
    write_file(QDir(config).filePath("settings.json"),
               R"({"utp-enabled": false, "dht-enabled": false, "lpd-enabled": false,
                   "pex-enabled": false, "port-forwarding-enabled": false})");
    const QString done = s.dir.path("transmission-done");
    write_file(s.dir.path("finish.sh"),
               QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(done).toUtf8());
    QFile(s.dir.path("finish.sh")).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start("ip", {"netns", "exec", ns, "transmission-cli", "-g", config, "-w",
                        s.dir.path("client"), "-p", QString::number(free_port()), "-M", "-f",
                        s.dir.path("finish.sh"), torrent});
    const auto stop = qScopeGuard([&] {
        client.kill();
        client.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done) || client.state() == QProcess::NotRunning, 120000);
    QVERIFY2(QFile::exists(done), client.readAll().right(2000).constData());
    QVERIFY(read_file(s.dir.path("client/m1.pak")) == s.pak);
#endif
}

// An owner without serve runs Debian's opentracker, which tracks the catalogue's
// info-hashes alone: another client finds the sharing launcher through it.
void TestSwarmDownload::shares_through_opentracker() {
#ifdef Q_OS_WIN
    QSKIP("opentracker and aria2c are Linux programs here");
#else
    if (QStandardPaths::findExecutable("opentracker").isEmpty())
        QSKIP("opentracker is not installed (Debian package opentracker)");
    SKIP_WITHOUT_ARIA2();
    Swarmed s;
    const int port = free_port();
    s.trackers = {QStringLiteral("http://127.0.0.1:%1/announce").arg(port)};
    QVERIFY(s.publish());
    const nlohmann::json document =
        nlohmann::json::parse(read_file(QDir(s.pub).filePath("catalogue.json")).toStdString());
    const std::string hash = document["mods"][0]["swarm"]["info_hash"];
    write_file(s.dir.path("tracker/whitelist.txt"), QByteArray::fromStdString(hash + "\n"));
    // It chroots to its folder and runs as nobody, who must read in there.
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                          QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QFile(s.dir.path("tracker/whitelist.txt")).setPermissions(readable);
    QFile(s.dir.path("tracker"))
        .setPermissions(readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                        QFileDevice::ExeOther);
    QProcess tracker;
    tracker.setProcessChannelMode(QProcess::MergedChannels);
    tracker.setWorkingDirectory(s.dir.path("tracker"));
    tracker.start("opentracker",
                  {"-i", "127.0.0.1", "-p", QString::number(port), "-P", QString::number(port),
                   "-d", s.dir.path("tracker"), "-w", "whitelist.txt"});
    const auto stop = qScopeGuard([&] {
        tracker.kill();
        tracker.waitForFinished(5000);
    });
    QVERIFY(tracker.waitForStarted());
    QVERIFY(s.download());
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    QCOMPARE(s.announces(""), 0); // serve's tracker is not this catalogue's
    const QString torrent = s.torrent_only();
    QVERIFY(!torrent.isEmpty());

    std::unique_ptr<QProcess> leecher(aria2(torrent, s.dir.path("leecher"), {"--seed-time=0"}));
    QTRY_VERIFY_WITH_TIMEOUT(leecher->state() == QProcess::NotRunning, 60000);
    QVERIFY2(leecher->exitCode() == 0, leecher->readAll().constData());
    QVERIFY(read_file(s.dir.path("leecher/m1.pak")) == s.pak);
    QVERIFY2(tracker.state() == QProcess::Running, tracker.readAll().constData());
#endif
}

void TestSwarmDownload::sharing_setting_data() {
    QTest::addColumn<bool>("on");
    QTest::addColumn<double>("upload_limit");
    QTest::newRow("on, its upload limit chosen") << true << 2.0;
    QTest::newRow("off") << false << 0.5;
}

// Off, the launcher shares nothing after its download and listens nowhere; the
// choice and the upload limit are kept for the next start.
void TestSwarmDownload::sharing_setting() {
    QFETCH(bool, on);
    QFETCH(double, upload_limit);
    Swarmed s;
    QVERIFY(s.publish());
    {
        Window first(Window::test_config());
        QCOMPARE(first.tarrow.sharing_on(), true);
        QCOMPARE(first.tarrow.upload_limit(), Tarrow::DEFAULT_UPLOAD_LIMIT);
        QMenu* menu = first.tarrow.sync_menu();
        QAction* share = nullptr;
        QMenu* limits = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text() == "🤝 分享给其他玩家")
                share = action;
            if (action->menu() && action->text() == "⏫ 上传限速：0.5 MiB/s")
                limits = action->menu();
        }
        QVERIFY(share && share->isCheckable() && share->isChecked());
        QVERIFY(limits);
        if (upload_limit != Tarrow::DEFAULT_UPLOAD_LIMIT)
            for (QAction* choice : limits->actions())
                if (choice->text() == QStringLiteral("%1 MiB/s").arg(upload_limit))
                    choice->trigger();
        if (!on)
            share->trigger();
        delete menu;
        QCOMPARE(first.tarrow.sharing_on(), on);
        QCOMPARE(first.tarrow.upload_limit(), upload_limit);
        QCOMPARE(SwarmSession::program().upload_limit(), qint64(upload_limit * (1 << 20)));
    }
    QVERIFY(s.download());
    QCOMPARE(s.w->tarrow.sharing_on(), on);
    QCOMPARE(s.w->tarrow.upload_limit(), upload_limit);
    QVERIFY(s.w->tarrow.sync_btn->toolTip().contains(
        on ? QStringLiteral("🤝 分享给其他玩家，上传限速 %1 MiB/s").arg(upload_limit)
           : QStringLiteral("🤝 不分享给其他玩家")));
    const int started = s.announces("started"); // the download's
    if (on) {
        QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
        QVERIFY(SwarmSession::program().port() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(s.announces("started") > started, 5000);
    } else {
        QTest::qWait(1000); // time for a share that should not come
        QCOMPARE(s.w->tarrow.packages_shared(), 0);
        QCOMPARE(SwarmSession::program().port(), 0);
        QCOMPARE(s.announces("started"), started);
    }
}

// An owner who published no swarm: nothing listens and nothing is announced.
void TestSwarmDownload::nothing_without_a_swarm() {
    Swarmed s;
    QVERIFY(s.publish({}, false));
    QVERIFY(s.download());
    QVERIFY(s.installed() == s.pak);
    QTest::qWait(500);
    QCOMPARE(s.w->tarrow.packages_shared(), 0);
    QCOMPARE(SwarmSession::program().port(), 0);
    QVERIFY(!s.announced());
}

// While the game runs, nothing is shared; after it, sharing goes on by itself.
void TestSwarmDownload::paused_while_the_game_runs() {
    Swarmed s;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    {
        RunningGame game(s.lib);
        QVERIFY(game.running());
        QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(SwarmSession::program().port(), 0, 2000);
        QTest::qWait(4000); // past the next look for the game
        QCOMPARE(s.w->tarrow.packages_shared(), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
}

// Another program changes a shared package: its share ends with the next check, which
// shows it to repair, and the log says the file changed while it was shared.
void TestSwarmDownload::a_shared_file_that_changes() {
    Swarmed s;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    QFile file(s.placed_path());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                             QFileDevice::FileModificationTime));
    file.close();
    const int checks = s.w->checks_done;
    s.w->tarrow.check_cloud_config_async();
    QVERIFY(s.w->wait_checks(checks + 1));
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 0, 5000);
    QVERIFY(read_file("tarrow.log").contains("swarm: m1.pak changed while shared"));
    QCOMPARE(s.w->rows().at(0).at(3), QStringLiteral("需修复"));
}

// Sharing again, a player listens on the port it had, where the peers and trackers
// that knew it look; where another program took that port meanwhile, on another.
void TestSwarmDownload::shares_on_its_port_again() {
    Swarmed s;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    SwarmSession& session = SwarmSession::program();
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    const int port = session.port();
    QVERIFY(port > 0);
    const auto share_again = [&] {
        s.w->tarrow.set_sharing(false);
        QTRY_COMPARE_WITH_TIMEOUT(session.port(), 0, 5000);
        s.w->tarrow.set_sharing(true);
        QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
    };
    share_again();
    QCOMPARE(session.port(), port);

    QTcpServer other;
    s.w->tarrow.set_sharing(false);
    QTRY_COMPARE_WITH_TIMEOUT(session.port(), 0, 5000);
    QVERIFY2(other.listen(QHostAddress::AnyIPv4, quint16(port)), qPrintable(other.errorString()));
    s.w->tarrow.set_sharing(true);
    QTRY_VERIFY_WITH_TIMEOUT(session.port() > 0 && session.port() != port, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(s.w->tarrow.packages_shared(), 1, 10000);
}

// Two launchers trade over the swarm: the other player's launcher placed the package
// and shares it; the owner's host no longer has it, and this launcher takes it from
// them. The other launcher is this program again, running the next test function.
void TestSwarmDownload::another_launcher_shares() {
    Swarmed s;
    QVERIFY(s.publish());
    const QString other = s.dir.path("other");
    QVERIFY(QDir().mkpath(other));
    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.setWorkingDirectory(other);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TARROW_SEED_FOR", s.base());
    launcher.setProcessEnvironment(environment);
    launcher.start(QCoreApplication::applicationFilePath(), {"seed_for_another_launcher"});
    const auto end = qScopeGuard([&] {
        write_file(QDir(other).filePath("done"), {});
        if (!launcher.waitForFinished(30000))
            launcher.kill();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QDir(other).filePath("sharing")) ||
                                 launcher.state() == QProcess::NotRunning,
                             90000);
    QVERIFY2(launcher.state() == QProcess::Running, launcher.readAll().constData());
    QVERIFY(QFile::remove(QDir(s.pub).filePath("m1.pak")));
    const int served = s.package_answers("206") + s.package_answers("200"); // to the other

    QVERIFY(s.download(20000));
    QVERIFY(s.installed() == s.pak);
    QVERIFY2(std::any_of(s.bar_texts.begin(), s.bar_texts.end(),
                         [](const QString& text) { return text.contains(u"来自玩家 100%"); }),
             qPrintable(QStringList(s.bar_texts.begin(), s.bar_texts.end()).join(" | ")));
    QCOMPARE(s.package_answers("206") + s.package_answers("200"), served);
    write_file(QDir(other).filePath("done"), {});
    QByteArray said;
    const bool finished = QTest::qWaitFor(
        [&] {
            said += launcher.readAll();
            return launcher.state() == QProcess::NotRunning;
        },
        30000);
    said += launcher.readAll();
#ifdef Q_OS_WIN
    // Under Wine a process may hang in its own end, inside Wine (docs/development.md):
    // there the other launcher's verdict is the one it printed.
    if (!finished && said.contains("Finished testing")) {
        launcher.kill();
        QVERIFY2(said.contains(", 0 failed,"), said.constData());
        return;
    }
#endif
    QVERIFY2(finished && launcher.exitCode() == 0, said.constData());
}

// The other player of another_launcher_shares, in its working directory: installs
// the package from the owner's host, says when it shares it, and waits to be done.
void TestSwarmDownload::seed_for_another_launcher() {
    const QString base = qEnvironmentVariable("TARROW_SEED_FOR");
    if (base.isEmpty())
        QSKIP("the other launcher of another_launcher_shares");
    const QString lib = make_library(QDir::current().filePath("lib"));
    TarrowConfig config = Window::test_config();
    config.version_check_url = base + "/catalogue.json";
    Window w(config);
    QVERIFY(w.open_on(lib, "m1"));
    w.tarrow.download_btn->click();
    QVERIFY(w.wait_idle(60000));
    QTRY_COMPARE_WITH_TIMEOUT(w.tarrow.packages_shared(), 1, 10000);
    const Untouched placed{QDir(game_library::mods_path(lib)).filePath("m1.pak")};
    write_file("sharing", {});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists("done"), 120000);
    QVERIFY(SwarmSession::program().uploaded() > 0);
    QVERIFY(placed.still());
}

TARROW_TEST_MAIN(TestSwarmDownload)
#include "test_swarm_download.moc"
