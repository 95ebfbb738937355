// The sync and cancel buttons in the real (offscreen) window, against packages
// served from 127.0.0.1:
//   - sync of many 1 MiB packages, against one curl process fetching the same URLs
//     in sequence;
//   - the full check of installed packages whose hashes the catalogue publishes
//     (nothing to fetch), against sha256sum over the same files; then the sync with
//     nothing to do over the same packages, recorded as placed: its time and the
//     bytes it read;
//   - cancel latency: from the click on "⏹ 取消" during a full-speed transfer to the
//     busy state lifted, and the same for closing the window.
//   - over a simulated internet link (50 ms round trip, 50 Mbit/s shared; Linux):
//     100 packages of 256 KiB and 20 of 8 MiB, against one curl process in
//     sequence, curl --parallel --parallel-max 4, and the link's limit (bytes at
//     the link's rate plus one round trip), with Tarrow's peak memory over idle.
// Times run from the click to the busy state lifted; the check that follows is not counted.
//
//   bench_sync [packages, default 200] [MiB to check, default 2048] [runs, default 3]
//              [link: 0 to leave the simulated link out]
//   bench_sync mirrors [runs, default 3]   (the sync from two hosts alone)
#include "app/tarrow.h"
#include "bench_util.h"
#include "catalogue_builder.h"
#include "common/files.h"
#include "library/game_library.h"
#include "nginx.h"
#include "package_server.h"
#include "quiet_ports.h"
#ifdef TARROW_LINK_SIMULATOR
#include "link_simulator.h"
#endif

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace {

// Runs the event loop until `done` holds.
void spin_until(const std::function<bool()>& done) {
    QTimer tick; // wakes the loop now and then, whatever else happens
    tick.start(5);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double seconds_of(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
    return clock.nsecsElapsed() / 1e9;
}

// The simulated line between the player and the server.
struct Line {
    int one_way_delay_ms = 25;
    double bytes_per_second = 50e6 / 8;
};

// A folder of packages with its catalogue, served on a port of its own, straight
// or through a simulated line.
class Served {
public:
    // With `mirrored`, a second line of the same kind to the same folder is a second
    // host: "catalogue.json" names it as every package's mirror, "one-host.json" not.
    explicit Served(const std::vector<std::pair<QString, qint64>>& packages,
                    std::optional<Line> line = std::nullopt, bool mirrored = false) {
        Sidecar sidecar;
        quint64 seed = 1;
        for (const auto& [name, bytes] : packages) {
            make_package(dir_.filePath(name), bytes, seed++);
            sidecar.add(name);
        }
        write_file(dir_.filePath(SIDECAR_FILE), sidecar.bytes());
        server_.bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.run(); });
        port_ = server_.port();
#ifdef TARROW_LINK_SIMULATOR
        if (line) {
            link_ = std::make_unique<LinkSimulator>(server_.port(), line->one_way_delay_ms,
                                                    line->bytes_per_second);
            port_ = link_->port();
            if (mirrored)
                mirror_link_ = std::make_unique<LinkSimulator>(
                    server_.port(), line->one_way_delay_ms, line->bytes_per_second);
        }
#else
        (void)line;
        (void)mirrored;
#endif
        BuildOptions options{dir_.path(), url({}), {}, {}};
        const BuildResult one = build_catalogue(options);
#ifdef TARROW_LINK_SIMULATOR
        if (mirror_link_)
            options.mirrors = {
                QStringLiteral("http://127.0.0.1:%1/down").arg(mirror_link_->port())};
#endif
        const BuildResult built = build_catalogue(options);
        if (!built.error.isEmpty())
            qFatal("%s", qPrintable(built.error));
        write_file(dir_.filePath("catalogue.json"), QByteArray::fromStdString(built.document));
        write_file(dir_.filePath("one-host.json"), QByteArray::fromStdString(one.document));
    }
    ~Served() {
#ifdef TARROW_LINK_SIMULATOR
        link_.reset();
        mirror_link_.reset();
#endif
        server_.stop();
        thread_.join();
    }
    QString url(const QString& name) const {
        return QStringLiteral("http://127.0.0.1:%1/down").arg(port_) +
               (name.isEmpty() ? QString() : "/" + name);
    }
    QString path(const QString& name) const {
        return dir_.filePath(name);
    }

private:
    struct Sidecar {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        void add(const QString& file) {
            const std::string id = QFileInfo(file).completeBaseName().toStdString();
            list.push_back(
                {{"file", file.toStdString()}, {"id", id}, {"name", id}, {"version", "1"}});
        }
        QByteArray bytes() const { return QByteArray::fromStdString(list.dump()); }
    };
    QTemporaryDir temp_;
    QDir dir_{temp_.path()};
    PackageServer server_{dir_.path(), [](const std::string&) {}};
    std::thread thread_;
    int port_ = 0;
#ifdef TARROW_LINK_SIMULATOR
    std::unique_ptr<LinkSimulator> link_, mirror_link_;
#endif
};

// A working directory with a Steam library and the window on it.
class Player {
public:
    explicit Player(const Served& served) : Player(served.url("catalogue.json")) {}
    explicit Player(const QString& catalogue_url) {
        QDir::setCurrent(work_.path());
        const QString exe = library() + "/common/SCUM/SCUM/Binaries/Win64/SCUM.EXE";
        QDir().mkpath(QFileInfo(exe).absolutePath());
        write_file(exe, "game");
        QDir().mkpath(mods());
        write_file(Tarrow::SETTINGS_FILE, library().toUtf8());
        config_.version_check_url = catalogue_url;
    }
    QString library() const { return QDir(work_.path()).filePath("lib"); }
    void use_catalogue(const QString& url) { config_.version_check_url = url; }
    QString mods() const { return library() + "/common/SCUM/SCUM/Content/Paks/~Mods"; }

    // A new window, once its first check has ended.
    Tarrow& open() {
        tarrow_.reset();
        root_ = std::make_unique<QWidget>();
        tarrow_ = std::make_unique<Tarrow>(root_.get(), dialogs_, browser_, config_);
        bool checked = false;
        // Gone with this call: later checks must not write to it.
        const QMetaObject::Connection watch =
            QObject::connect(tarrow_.get(), &Tarrow::catalogue_checked, [&] { checked = true; });
        spin_until([&] { return checked; });
        QObject::disconnect(watch);
        return *tarrow_;
    }
    // Clicks the button, returns the seconds until the busy state is lifted, then
    // waits for the check that follows.
    double time_click(QPushButton* button) {
        QElapsedTimer clock;
        clock.start();
        button->click();
        spin_until([&] { return !tarrow_->is_busy.get(); });
        const double seconds = clock.nsecsElapsed() / 1e9;
        spin_until([&] { return tarrow_->checks_running() == 0; });
        return seconds;
    }

private:
    QTemporaryDir work_;
    std::unique_ptr<QWidget> root_;
    QuietDialogs dialogs_;
    QuietBrowser browser_;
    TarrowConfig config_;
    std::unique_ptr<Tarrow> tarrow_; // before its root goes
};

// Times Tarrow and the baseline `runs` times each, a row a run, then the medians.
void compare(int runs, const char* baseline, double goal, const std::function<double()>& tarrow,
             const std::function<double()>& other) {
    std::printf("  run  tarrow_s  %s_s  ratio\n", baseline);
    std::vector<double> ours, theirs;
    for (int run = 1; run <= runs; ++run) {
        ours.push_back(tarrow());
        theirs.push_back(other());
        std::printf("  %3d  %8.3f  %*.3f  %5.2f\n", run, ours.back(),
                    int(std::strlen(baseline)) + 2, theirs.back(), ours.back() / theirs.back());
    }
    std::printf("  median  tarrow %.3f s, %s %.3f s, ratio %.2f (goal <= %.1f)\n\n", median(ours),
                baseline, median(theirs), median(ours) / median(theirs), goal);
}

void bench_sync(int packages, int runs) {
    std::vector<std::pair<QString, qint64>> files;
    for (int i = 0; i < packages; ++i)
        files.push_back({QStringLiteral("pkg%1.pak").arg(i, 3, 10, QChar('0')), 1 << 20});
    Served served(files);
    Player player(served);
    QStringList curl_arguments{"-s"};
    QTemporaryDir curl_dir;
    for (const auto& [name, bytes] : files)
        curl_arguments << "-o" << QDir(curl_dir.path()).filePath(name) << served.url(name);

    std::printf("sync of %d packages of 1 MiB, %d runs\n", packages, runs);
    compare(
        runs, "curl", 1.5,
        [&] {
            QDir(player.mods()).removeRecursively();
            QFile::remove(Tarrow::MOD_VERSION_FILE);
            Tarrow& window = player.open();
            const double seconds = player.time_click(window.sync_btn);
            if (QDir(player.mods()).entryList(QDir::Files).size() != packages)
                std::fprintf(stderr, "the sync did not install every package\n");
            return seconds;
        },
        [&] { return seconds_of("curl", curl_arguments); });
}

// The first sync of `count` packages of 4 KiB from nginx on loopback, against
// curl --parallel 4 of the same addresses and against writing the same files
// durably (write, flush, rename, flush of the folder): what the bytes and the
// flushes cost, which the sync should not pass by a share that grows.
void bench_small(int count, int runs) {
    constexpr qint64 size = 4 << 10;
    QTemporaryDir served;
    const QDir srv(served.path());
    nlohmann::ordered_json sidecar = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("p%1.pak").arg(i, 5, 10, QChar('0'));
        make_package(srv.filePath(name), size, quint64(i + 1));
        const std::string id = name.chopped(4).toStdString();
        sidecar.push_back(
            {{"file", name.toStdString()}, {"id", id}, {"name", id}, {"version", "1"}});
    }
    write_file(srv.filePath(SIDECAR_FILE), QByteArray::fromStdString(sidecar.dump()));
    Nginx nginx(srv.path(), free_port(), 64);
    const QString base = QStringLiteral("http://127.0.0.1:%1/down").arg(nginx.port());
    const BuildResult built = build_catalogue({srv.path(), base, {}, {}});
    if (!built.error.isEmpty())
        qFatal("%s", qPrintable(built.error));
    write_file(srv.filePath("catalogue.json"), QByteArray::fromStdString(built.document));
    Player player(base + "/catalogue.json");

    QTemporaryDir curl_dir;
    const QString curl_config = QDir(curl_dir.path()).filePath("urls.txt");
    QByteArray urls;
    for (const auto& entry : sidecar) {
        const QString name = QString::fromStdString(entry["file"].get<std::string>());
        urls += "url = \"" + (base + "/" + name).toUtf8() + "\"\noutput = \"" +
                QDir(curl_dir.path()).filePath(name).toUtf8() + "\"\n";
    }
    write_file(curl_config, urls);
    const auto durably = [&] {
        QTemporaryDir target(QDir(player.library()).filePath("durable-XXXXXX"));
        const QByteArray bytes(size, 'd');
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < count; ++i) {
            const QString path = QDir(target.path()).filePath(QStringLiteral("p%1.pak").arg(i));
            const QString part = path + ".part";
            QFile file(part);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size)
                qFatal("cannot write %s", qPrintable(part));
            file.flush();
            sync_to_disk(part);
            file.close();
            replace_file(part, path);
            sync_folder(target.path());
        }
        return clock.nsecsElapsed() / 1e9;
    };

    std::printf("first sync of %d packages of 4 KiB from nginx on 127.0.0.1, %d runs\n", count,
                runs);
    std::printf("  run  tarrow_s  curl_parallel_4_s  durable_s  tarrow/larger\n");
    std::vector<double> ours, curl, durable;
    for (int run = 1; run <= runs; ++run) {
        QDir(player.mods()).removeRecursively();
        // Else the store beside the game holds every package from the run before.
        QDir(game_library::store_path(player.library())).removeRecursively();
        QFile::remove(Tarrow::MOD_VERSION_FILE);
        QFile::remove(Tarrow::PLACED_FILE);
        Tarrow& window = player.open();
        ours.push_back(player.time_click(window.sync_btn));
        if (QDir(player.mods()).entryList(QDir::Files).size() != count)
            std::fprintf(stderr, "the sync did not install every package\n");
        QDir(curl_dir.path()).removeRecursively();
        QDir().mkpath(curl_dir.path());
        write_file(curl_config, urls);
        curl.push_back(seconds_of("curl", {"-s", "--no-progress-meter", "--parallel",
                                           "--parallel-max", "4", "-K", curl_config}));
        durable.push_back(durably());
        std::printf("  %3d  %8.3f  %17.3f  %9.3f  %13.2f\n", run, ours.back(), curl.back(),
                    durable.back(), ours.back() / std::max(curl.back(), durable.back()));
    }
    std::printf("  median  tarrow %.3f s, curl --parallel 4 %.3f s, durable %.3f s, ratio %.2f "
                "(goal <= 1.5)\n\n",
                median(ours), median(curl), median(durable),
                median(ours) / std::max(median(curl), median(durable)));
}

#ifdef TARROW_LINK_SIMULATOR
// A sync of `count` packages of `bytes` from two hosts, each behind a line of its
// own (50 ms round trip, 25 Mbit/s), the player's own line being faster than both
// together: against the same sync from the main host alone, and the limit of the
// two hosts together.
void bench_mirrors(int count, qint64 bytes, int runs) {
    const Line host{25, 25e6 / 8};
    std::vector<std::pair<QString, qint64>> files;
    for (int i = 0; i < count; ++i)
        files.push_back({QStringLiteral("pkg%1.pak").arg(i, 3, 10, QChar('0')), bytes});
    Served served(files, host, true);
    Player player(served);
    const double limit = double(count) * double(bytes) / (2 * host.bytes_per_second) +
                         2 * host.one_way_delay_ms / 1e3;
    std::printf("sync of %d packages of %lld KiB from two hosts, each %d ms round trip and "
                "%.0f Mbit/s; %d runs\n",
                count, bytes >> 10, 2 * host.one_way_delay_ms, host.bytes_per_second * 8 / 1e6,
                runs);
    std::printf("  run  two_hosts_s  one_host_s  limit_s  two/limit  one/two\n");
    std::vector<double> ours, single;
    for (int run = 1; run <= runs; ++run) {
        for (const bool mirrored : {true, false}) {
            player.use_catalogue(served.url(mirrored ? "catalogue.json" : "one-host.json"));
            QDir(player.mods()).removeRecursively();
            QFile::remove(Tarrow::MOD_VERSION_FILE);
            Tarrow& window = player.open();
            (mirrored ? ours : single).push_back(player.time_click(window.sync_btn));
            if (QDir(player.mods()).entryList(QDir::Files).size() != count)
                std::fprintf(stderr, "the sync did not install every package\n");
        }
        std::printf("  %3d  %11.3f  %10.3f  %7.3f  %9.2f  %7.2f\n", run, ours.back(), single.back(),
                    limit, ours.back() / limit, single.back() / ours.back());
    }
    std::printf("  median  two hosts %.3f s, one host %.3f s, limit %.3f s: %.2f x the limit "
                "(goal <= 1.15)\n\n",
                median(ours), median(single), limit, median(ours) / limit);
}
#endif

// A sync of `count` packages of `bytes` over the simulated line, against curl in
// sequence and in parallel over the same line, and the line's own limit.
void bench_line(int count, qint64 bytes, int runs) {
    const Line line;
    std::vector<std::pair<QString, qint64>> files;
    for (int i = 0; i < count; ++i)
        files.push_back({QStringLiteral("pkg%1.pak").arg(i, 3, 10, QChar('0')), bytes});
    Served served(files, line);
    Player player(served);
    QTemporaryDir curl_dir;
    QStringList outputs;
    for (const auto& [name, size] : files)
        outputs << "-o" << QDir(curl_dir.path()).filePath(name) << served.url(name);
    const double limit =
        double(count) * double(bytes) / line.bytes_per_second + 2 * line.one_way_delay_ms / 1e3;

    std::printf("sync of %d packages of %lld KiB over %d ms round trip, %.0f Mbit/s; %d runs\n",
                count, bytes >> 10, 2 * line.one_way_delay_ms, line.bytes_per_second * 8 / 1e6,
                runs);
    std::printf("  run  tarrow_s  curl_s  curl_par4_s  limit_s  tarrow/limit  tarrow/par4  "
                "peak_over_idle_MiB\n");
    std::vector<double> ours, sequence, parallel, memory;
    for (int run = 1; run <= runs; ++run) {
        QDir(player.mods()).removeRecursively();
        // Else the store beside the game holds every package from the run before.
        QDir(game_library::store_path(player.library())).removeRecursively();
        QFile::remove(Tarrow::MOD_VERSION_FILE);
        Tarrow& window = player.open();
        reset_peak_rss();
        const double idle = peak_rss_mib();
        ours.push_back(player.time_click(window.sync_btn));
        memory.push_back(peak_rss_mib() - idle);
        if (QDir(player.mods()).entryList(QDir::Files).size() != count)
            std::fprintf(stderr, "the sync did not install every package\n");
        sequence.push_back(seconds_of("curl", QStringList{"-s"} + outputs));
        parallel.push_back(seconds_of(
            "curl", QStringList{"-s", "--no-progress-meter", "--parallel", "--parallel-max", "4"} +
                        outputs));
        std::printf("  %3d  %8.3f  %6.3f  %11.3f  %7.3f  %12.2f  %11.2f  %18.1f\n", run,
                    ours.back(), sequence.back(), parallel.back(), limit, ours.back() / limit,
                    ours.back() / parallel.back(), memory.back());
    }
    std::printf("  median  tarrow %.3f s, curl %.3f s, curl --parallel-max 4 %.3f s, limit %.3f s: "
                "%.2f x the limit, %.2f x curl --parallel-max 4, peak %.1f MiB over idle\n\n",
                median(ours), median(sequence), median(parallel), limit, median(ours) / limit,
                median(ours) / median(parallel), median(memory));
}

void bench_verify(qint64 mib, int runs) {
    const qint64 package_mib = std::max<qint64>(256, mib / 8); // eight packages, or more
    std::vector<std::pair<QString, qint64>> files;
    for (qint64 done = 0; done < mib; done += package_mib)
        files.push_back({QStringLiteral("big%1.pak").arg(files.size()),
                         std::min(package_mib, mib - done) << 20});
    Served served(files);
    Player player(served);
    QStringList paths;
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const auto& [name, bytes] : files) {
        const QString installed = QDir(player.mods()).filePath(name);
        QFile::copy(served.path(name), installed);
        paths << installed;
        const std::string id = QFileInfo(name).completeBaseName().toStdString();
        records[id] = {{"version", "1"}, {"name", id}};
    }
    write_file(Tarrow::MOD_VERSION_FILE, records_file_bytes(records));
    Tarrow& window = player.open();
    seconds_of("sha256sum", paths); // both read from the page cache from here on

    // The full check ("🔍 完整校验") reads every package, as every sync did before
    // Tarrow kept its record of what it placed.
    std::printf("full check of %lld MiB in %zu packages, %d runs\n", mib, files.size(), runs);
    compare(
        runs, "sha256sum", 1.2,
        [&] {
            QElapsedTimer clock;
            clock.start();
            window.full_check_mods();
            spin_until([&] { return !window.is_busy.get(); });
            const double seconds = clock.nsecsElapsed() / 1e9;
            spin_until([&] { return window.checks_running() == 0; });
            if (window.status_var.get() != u"🟢 所有 MOD 已是最新且文件完好。")
                std::fprintf(stderr, "the check found something to do\n");
            return seconds;
        },
        [&] { return seconds_of("sha256sum", paths); });

    // The sync with nothing to do, once the packages are known: a stat of each.
    std::printf("sync with nothing to do over the same %lld MiB, recorded as placed, %d runs\n",
                mib, runs);
    std::printf("  run  tarrow_ms  bytes_read\n");
    std::vector<double> quick;
    for (int run = 1; run <= runs; ++run) {
        const qint64 read_before = bytes_read();
        const double seconds = player.time_click(window.sync_btn);
        const qint64 read = bytes_read() - read_before;
        quick.push_back(seconds * 1000);
        std::printf("  %3d  %9.1f  %10lld\n", run, quick.back(), read);
    }
    std::printf("  median  %.1f ms (goal <= 50 ms plus a catalogue round trip; < 1 MiB read)\n\n",
                median(quick));
}

void bench_cancel(int runs) {
    Served served({{"huge.pak", qint64(2) << 30}});
    Player player(served);
    std::printf("cancel during a full-speed transfer, %d runs\n  run  button_ms  closing_ms\n",
                runs);
    std::vector<double> button, closing;
    for (int run = 1; run <= runs; ++run) {
        double latency[2];
        for (int close = 0; close < 2; ++close) {
            Tarrow& window = player.open();
            window.mod_list_tree->setCurrentItem(window.mod_list_tree->topLevelItem(0));
            window.download_btn->click();
            spin_until([&] { return !window.cancel_btn->isHidden(); });
            QElapsedTimer settle; // let the transfer reach full speed
            settle.start();
            spin_until([&] { return settle.elapsed() >= 300; });
            QElapsedTimer clock;
            clock.start();
            if (close) {
                window.shut_down();
            } else {
                window.cancel_btn->click();
                spin_until([&] { return !window.is_busy.get(); });
            }
            latency[close] = clock.nsecsElapsed() / 1e6;
            spin_until([&] { return window.checks_running() == 0; });
            if (!QDir(player.mods()).isEmpty())
                std::fprintf(stderr, "a cancelled package reached the mods folder\n");
        }
        std::printf("  %3d  %9.1f  %10.1f\n", run, latency[0], latency[1]);
        button.push_back(latency[0]), closing.push_back(latency[1]);
    }
    std::printf("  median  cancel button %.1f ms, closing the window %.1f ms (goal <= 100 ms)\n",
                median(button), median(closing));
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#ifdef TARROW_LINK_SIMULATOR
    // "bench_sync mirrors [runs]": the sync over two hosts alone.
    if (argc > 1 && QByteArray(argv[1]) == "mirrors") {
        bench_mirrors(20, 8 << 20, argc > 2 ? QByteArray(argv[2]).toInt() : 3);
        std::fflush(stdout);
        std::_Exit(0);
    }
#endif
    // "bench_sync small [counts...]": many small packages, default 500, 4000, 10000.
    if (argc > 1 && QByteArray(argv[1]) == "small") {
        std::vector<int> counts;
        for (int i = 2; i < argc; ++i)
            counts.push_back(QByteArray(argv[i]).toInt());
        if (counts.empty())
            counts = {500, 4000, 10000};
        for (const int count : counts)
            bench_small(count, 3);
        std::fflush(stdout);
        std::_Exit(0);
    }
    const int packages = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const qint64 verify_mib = argc > 2 ? QByteArray(argv[2]).toLongLong() : 2048;
    const int runs = argc > 3 ? QByteArray(argv[3]).toInt() : 3;
    const bool over_line = argc > 4 ? QByteArray(argv[4]).toInt() != 0 : true;
    bench_sync(packages, runs);
#ifdef TARROW_LINK_SIMULATOR
    if (over_line) {
        bench_line(100, 256 << 10, runs);
        bench_line(20, 8 << 20, runs);
    }
#else
    (void)over_line;
#endif
#ifdef TARROW_LINK_SIMULATOR
    if (over_line)
        bench_mirrors(20, 8 << 20, runs);
#endif
    bench_verify(verify_mib, runs);
    bench_cancel(runs);
    std::fflush(stdout);
    std::_Exit(0);
}
