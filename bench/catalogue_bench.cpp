// A catalogue of 10,000 mods against 5,000 records: the time from the reply's
// arrival to the list filled in the (offscreen) window, the parse-and-evaluate
// part alone, the longest UI-thread stall and peak memory.
//
//   bench_catalogue [mods, default 10000] [runs, default 5]
#include "app/tarrow.h"
#include "bench_util.h"
#include "package_server.h"
#include "quiet_ports.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
// Ticks of Clock since its epoch, stored by the server's callback and read after a refill. The
// server runs on its own thread, hence the atomic.
std::atomic<Clock::rep> reply_sent{0};

// The real window, timing the moment the list has been refilled.
class TimedTarrow : public Tarrow {
public:
    using Tarrow::Tarrow;
    // One entry per refill, in order; main indexes both by run number, so they need at least
    // `runs` entries.
    std::vector<double> fill_ms, populate_ms;
    // Wraps the base class's refill between two clock readings: populate_ms is the call alone,
    // fill_ms runs from the stamp in reply_sent to the end of the call. With the stamp at 100 ms
    // and the call from 130 to 150 ms, they get 20 and 50.
    void apply_catalogue(std::shared_ptr<const CatalogueOutcome> outcome) override {
        const auto start = Clock::now();
        Tarrow::apply_catalogue(std::move(outcome));
        const auto end = Clock::now();
        populate_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        fill_ms.push_back(std::chrono::duration<double, std::milli>(
                              end.time_since_epoch() - Clock::duration(reply_sent.load()))
                              .count());
    }
};

// The version parts cycle with periods 7 and 13, so mod_20 gets 1.6.7.
QByteArray make_catalogue(int mods) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < mods; ++i)
        list.push_back({{"id", "mod_" + std::to_string(i)},
                        {"name", "模组 " + std::to_string(i) + " 载具与武器扩展"},
                        {"version", "1." + std::to_string(i % 7) + "." + std::to_string(i % 13)},
                        {"url", "http://127.0.0.1:8328/down/mod_" + std::to_string(i) + ".pak"}});
    return QByteArray::fromStdString(
        nlohmann::ordered_json{{"launcher_version", "1.1.0"}, {"mods", list}}.dump());
}

// Only even ids get a record, so a count of mods / 2 covers every second mod. Versions agree for
// some and differ for others: mod_0 is 1.0.0 on both sides, mod_2 is 1.2.2 in the catalogue and
// 1.0.1 here.
QByteArray make_records(int count) {
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i)
        records["mod_" + std::to_string(i * 2)] = {{"version", "1.0." + std::to_string(i % 5)},
                                                   {"name", "模组 " + std::to_string(i * 2)}};
    return records_file_bytes(records);
}

} // namespace

int main(int argc, char* argv[]) {
    // QApplication picks its platform while it is constructed, so the default must be set before
    // that. A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int mods = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    QTemporaryDir served, work;
    const QByteArray document = make_catalogue(mods);
    write_file(QDir(served.path()).filePath("catalogue.json"), document);
    QDir::setCurrent(work.path());
    write_file(Tarrow::MOD_VERSION_FILE, make_records(mods / 2));

    PackageServer server(served.path(), [](const std::string&) {
        reply_sent = Clock::now().time_since_epoch().count();
    });
    // Port 0 lets the system choose a free port; binding before the thread starts means
    // server.port() is known when the URLs are built.
    if (const QString error = server.bind("127.0.0.1", 0); !error.isEmpty())
        return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
    std::thread serving([&] { server.run(); });

    // The parse-and-evaluate part alone, on this thread.
    ModRecords records(Tarrow::MOD_VERSION_FILE);
    records.load();
    std::vector<double> evaluate_ms;
    // The document is already in memory and the records are loaded, so no network or window work
    // enters these times. The clock is read before the size check.
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const CatalogueOutcome outcome =
            evaluate_catalogue(document, records, nlohmann::ordered_json::array(), "1.1.0");
        evaluate_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (int(outcome.table.entries().size()) != mods)
            std::fprintf(stderr, "unexpected table size\n");
    }

    // Lowers the peak mark to what is resident now, so the evaluation runs above do not set the
    // reported peak, though memory still held counts.
    reset_peak_rss();
    QWidget root;
    QuietDialogs dialogs;
    QuietBrowser browser;
    TarrowConfig config;
    config.version_check_url =
        QStringLiteral("http://127.0.0.1:%1/down/catalogue.json").arg(server.port());
    TimedTarrow tarrow(&root, dialogs, browser, config);
    root.show();
    StallMeter stalls;
    std::vector<double> stall_ms;
    int done = 0;
    // Each finished check closes its stall window and asks for the next, so checks never overlap
    // and reply_sent belongs to the refill that follows it. Main asks for no first check itself:
    // with 5 runs this handler asks for 4 more, then quits the event loop.
    QObject::connect(&tarrow, &Tarrow::catalogue_checked, [&] {
        stall_ms.push_back(double(stalls.stop()));
        if (++done < runs) {
            stalls.start();
            tarrow.check_cloud_config_async();
        } else {
            app.quit();
        }
    });
    stalls.start();
    app.exec();
    if (tarrow.mod_list_tree->topLevelItemCount() != mods)
        std::fprintf(stderr, "the list has %d rows\n", tarrow.mod_list_tree->topLevelItemCount());

    std::printf("catalogue of %d mods (%lld KiB), %d records, %d runs\n", mods,
                qint64(document.size() / 1024), mods / 2, runs);
    std::printf("  run  reply->filled_ms  populate_ms  stall_ms\n");
    for (int i = 0; i < runs; ++i)
        std::printf("  %3d  %16.1f  %11.1f  %8.0f\n", i + 1, tarrow.fill_ms[size_t(i)],
                    tarrow.populate_ms[size_t(i)], stall_ms[size_t(i)]);
    std::printf("  median  reply to list filled %.1f ms, list refill on the UI thread %.1f ms, "
                "parse and evaluate alone %.1f ms, longest UI stall %.0f ms, peak %.1f MiB\n",
                median(tarrow.fill_ms), median(tarrow.populate_ms), median(evaluate_ms),
                median(stall_ms), peak_rss_mib());

    // A server that streams far more than any catalogue (1.5 GiB, a sparse file):
    // the check stops at its cap, and memory stays bounded.
    {
        // 3 << 29 is 1,610,612,736 bytes, too large for a 32-bit int, hence the cast. Growing the
        // file by resize writes no data, and the block closes it before it is served.
        QFile huge(QDir(served.path()).filePath("huge.json"));
        if (!huge.open(QIODevice::WriteOnly) || !huge.resize(qint64(3) << 29))
            return std::fprintf(stderr, "cannot make huge.json\n"), 1;
    }
    QTcpServer probe; // a free port for the other process
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    // peak_rss_mib() looks at this process alone, so serving from another one keeps the server's
    // memory out of the figure.
    QProcess other;
    other.start(QStringLiteral(TARROW_PUBLISH),
                {"serve", served.path(), "--port", QString::number(port)});
    // A refused connection returns at once, so the sleep is what spaces the attempts. After the
    // last one the benchmark goes on regardless.
    for (int i = 0; i < 200; ++i) { // up to 2 s for it to listen
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(10))
            break;
        QThread::msleep(10);
    }
    config.version_check_url = QStringLiteral("http://127.0.0.1:%1/down/huge.json").arg(port);
    // Started before the window is built, so the reported time includes its construction.
    const auto start = Clock::now();
    QWidget oversized_root;
    Tarrow oversized(&oversized_root, dialogs, browser, config);
    // Idle is the window that stands; the check's bytes arrive after this.
    reset_peak_rss();
    // Straight after the reset the peak equals the current resident size, which makes it the
    // baseline subtracted below: a peak of 200 over an idle 180 prints as 20.
    const double idle = peak_rss_mib();
    QObject::connect(&oversized, &Tarrow::catalogue_checked, &app, &QCoreApplication::quit);
    app.exec();
    std::printf("oversized catalogue (1.5 GiB served): check ended after %.0f ms with \"%s\", "
                "peak %.1f MiB over idle (goal <= 64)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                qPrintable(oversized.status_var.get()), peak_rss_mib() - idle);
    other.kill();
    other.waitForFinished();
    // run() has to return before the thread can be joined, so the stop comes first.
    server.stop();
    serving.join();
    // _Exit runs no destructors and flushes no streams; without this flush, output buffered for a
    // pipe or file would be lost.
    std::fflush(stdout);
    std::_Exit(0);
}
