// Time from "download" to a package in the mods folder, through Tarrow's own
// install job, against curl fetching the same file (and curl + cp) in the same run.
//
//   bench_install [size in MiB, default 1024] [runs, default 3]
#include "bench_util.h"
#include "catalogue/mod_records.h"
#include "headless_ui.h"
#include "install/install_job.h"
#include "package_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <thread>

namespace {

// Filled by position in run_once, so the order of the fields matters.
struct Run {
    double tarrow_s, curl_s, curl_cp_s, peak_mib;
    qint64 stall_ms;
};

// Times Tarrow's job into an emptied mods folder, then curl alone, then curl and cp, all from the
// same URL. A failure is printed but the times are still returned.
Run run_once(const QString& url, const QString& work, const QString& mods, qint64 bytes) {
    QDir::setCurrent(work);
    QDir(mods).removeRecursively();
    ModRecords records(QDir(work).filePath("mod_version.json"));
    PlacedPackages placed(QDir(work).filePath("placed_packages.json"));
    HeadlessUi ui;
    // Initialised by position; the five fields after the URL stay empty.
    StatusEntry mod{QStringLiteral("bench"),
                    QStringLiteral("bench"),
                    QStringLiteral("1"),
                    QStringLiteral("未安装"),
                    url,
                    {},
                    {},
                    {},
                    {},
                    {}};
    StallMeter stalls;
    // The reset and both clocks come before the job starts, so its whole run is covered.
    reset_peak_rss();
    QElapsedTimer clock;
    clock.start();
    stalls.start();
    Worker::start_detached(
        new InstallJob(mod, {}, mods, records, placed, InstallSettings{}, &ui, &ui));
    // The job's end quits this loop. Running it here keeps the stall meter's timer firing, and
    // keeps records, placed and ui, all locals, alive while the job works.
    ui.loop.exec();
    const double tarrow_s = clock.nsecsElapsed() / 1e9;
    const qint64 stall_ms = stalls.stop();
    const double peak = peak_rss_mib();
    // Checks the size only, not the content.
    if (ui.failed || QFileInfo(QDir(mods).filePath("package.pak")).size() != bytes)
        std::fprintf(stderr, "the install did not produce the package\n");

    // The download goes to the work folder and the copy to the mods folder, so with mods on tmpfs
    // the cp crosses file systems.
    const QString tmp = QDir(work).filePath("curl.tmp");
    const QString dest = QDir(mods).filePath("curl-copy.pak");
    const double curl_s = seconds_of(QStringLiteral("curl -s -o '%1' '%2'").arg(tmp, url));
    // Downloads the file again rather than adding a cp to the run above, so this time holds a full
    // download of its own. The && skips the copy if curl fails.
    const double curl_cp_s =
        seconds_of(QStringLiteral("curl -s -o '%1' '%2' && cp '%1' '%3'").arg(tmp, url, dest));
    // Frees the space of two packages before the next run; Tarrow's own package stays until
    // run_once empties the folder again.
    QFile::remove(tmp);
    QFile::remove(dest);
    return {tarrow_s, curl_s, curl_cp_s, peak, stall_ms};
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    // The default 1024 MiB is 1,073,741,824 bytes.
    const qint64 bytes = mib << 20;

    QTemporaryDir served, work;
    make_package(QDir(served.path()).filePath("package.pak"), bytes);
    PackageServer server(served.path(), [](const std::string&) {});
    if (const QString error = server.bind("127.0.0.1", 0); !error.isEmpty())
        return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
    std::thread serving([&] { server.run(); });
    const QString url = QStringLiteral("http://127.0.0.1:%1/down/package.pak").arg(server.port());

    struct Placement {
        const char* name;
        QString mods;
    };
    std::vector<Placement> placements{
        {"same file system", QDir(work.path()).filePath("lib/~Mods")}};
    // Declared outside the if so that the folder lasts through all runs. Where it cannot be
    // created, only the first placement is measured.
    QTemporaryDir shm(QStringLiteral("/dev/shm/tarrow-bench-XXXXXX"));
    if (shm.isValid())
        placements.push_back({"mods on tmpfs", QDir(shm.path()).filePath("~Mods")});

    std::printf("package %lld MiB, %d runs per placement\n", mib, runs);
    for (const Placement& placement : placements) {
        std::vector<double> tarrow, curl, curl_cp, peak, stall;
        std::printf("\n%s\n  run  tarrow_s  curl_s  curl+cp_s  tarrow/curl  tarrow/(curl+cp)  MB/s "
                    " peak_MiB  stall_ms\n",
                    placement.name);
        for (int i = 0; i < runs; ++i) {
            const Run r = run_once(url, work.path(), placement.mods, bytes);
            // MB here is 10^6 bytes although the size is given in MiB: 1024 MiB in 2 s prints as
            // 537.
            std::printf("  %3d  %8.3f  %6.3f  %9.3f  %11.3f  %16.3f  %4.0f  %8.1f  %8lld\n", i + 1,
                        r.tarrow_s, r.curl_s, r.curl_cp_s, r.tarrow_s / r.curl_s,
                        r.tarrow_s / r.curl_cp_s, bytes / 1e6 / r.tarrow_s, r.peak_mib, r.stall_ms);
            tarrow.push_back(r.tarrow_s), curl.push_back(r.curl_s), curl_cp.push_back(r.curl_cp_s);
            peak.push_back(r.peak_mib), stall.push_back(double(r.stall_ms));
        }
        // The ratios divide one median by another and are not medians of the per-run ratios: 2.0 s
        // against 1.6 s gives 1.250.
        std::printf("  median  tarrow %.3f s, curl %.3f s, curl+cp %.3f s, tarrow/curl %.3f, "
                    "tarrow/(curl+cp) %.3f, %.0f MB/s, peak %.1f MiB, longest stall %.0f ms\n",
                    median(tarrow), median(curl), median(curl_cp), median(tarrow) / median(curl),
                    median(tarrow) / median(curl_cp), bytes / 1e6 / median(tarrow), median(peak),
                    median(stall));
    }
    // Ends run() so that join() can return; a std::thread destroyed while still joinable
    // terminates the program.
    server.stop();
    serving.join();
    return 0;
}
