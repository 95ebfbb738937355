// How closely the speed limit holds: one transfer through Tarrow's request core
// over a simulated 100 Mbit/s line with a 50 ms round trip, the rate measured over
// 20 s (after 2 s to settle) for each limit, beside curl --limit-rate and the
// line's own rate with no limit, in the same run.
//
//   bench_limit [seconds=20] [limits in MB/s of 2^20 bytes=2 5 10]
#include "bench_util.h"
#include "link_simulator.h"
#include "package_server.h"
#include "transfer/request.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <thread>

namespace {

constexpr int ONE_WAY_MS = 25;
constexpr double LINE_BYTES_PER_S = 100e6 / 8;
constexpr int SETTLE_MS = 2000;

// Bytes as they come, and those of the measured window.
struct Counter : transfer::Sink {
    QElapsedTimer clock;
    qint64 measured = 0;
    int window_ms = 0;
    bool write(qint64, const char*, qint64 size) override {
        const qint64 at = clock.elapsed();
        if (at >= SETTLE_MS && at < SETTLE_MS + window_ms)
            measured += size;
        return true;
    }
};

// MiB/s through the request core under `limit` (0: none).
double tarrow_rate(const QUrl& url, double limit, int seconds) {
    QNetworkAccessManager network;
    TransferLimits limits;
    limits.slow_bytes = 0;
    if (limit > 0) {
        limits.rate = std::make_shared<transfer::RateLimit>();
        limits.rate->set_bytes_per_second(qint64(limit * (1 << 20)));
    }
    transfer::Version version;
    Counter counter;
    counter.window_ms = seconds * 1000;
    transfer::Ask ask;
    ask.url = url;
    transfer::Request request(ask, version, counter, limits, &network);
    QEventLoop loop;
    QObject::connect(&request, &transfer::Request::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(SETTLE_MS + seconds * 1000, &request, &transfer::Request::cancel);
    counter.clock.start();
    request.start();
    loop.exec();
    return double(counter.measured) / seconds / (1 << 20);
}

// MiB/s of curl over the same line, as curl reports its average after the same time.
double curl_rate(const QUrl& url, double limit, int seconds) {
    QStringList arguments{"-s",
                          "-o",
                          "/dev/null",
                          "--max-time",
                          QString::number(SETTLE_MS / 1000 + seconds),
                          "-w",
                          "%{size_download}"};
    if (limit > 0)
        arguments << "--limit-rate" << QString::number(qint64(limit * (1 << 20)));
    QProcess curl;
    curl.start("curl", arguments << url.toString());
    curl.waitForFinished(-1);
    return curl.readAllStandardOutput().toDouble() / (SETTLE_MS / 1000.0 + seconds) / (1 << 20);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    std::vector<double> limits;
    for (int i = 2; i < argc; ++i)
        limits.push_back(QByteArray(argv[i]).toDouble());
    if (limits.empty())
        limits = {2, 5, 10};

    // Larger than the line moves in the whole window, so that no transfer ends early.
    const qint64 bytes = qint64(LINE_BYTES_PER_S * (seconds + 4));
    QTemporaryDir served;
    make_package(QDir(served.path()).filePath("package.pak"), bytes);
    PackageServer server(served.path(), [](const std::string&) {});
    if (const QString error = server.bind("127.0.0.1", 0); !error.isEmpty())
        return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
    std::thread serving([&] { server.run(); });
    LinkSimulator line(server.port(), ONE_WAY_MS, LINE_BYTES_PER_S);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/down/package.pak").arg(line.port()));

    std::printf("line: %.0f Mbit/s, %d ms round trip; rate over %d s after %d s\n",
                LINE_BYTES_PER_S * 8 / 1e6, 2 * ONE_WAY_MS, seconds, SETTLE_MS / 1000);
    std::printf("%-10s %14s %10s %18s\n", "limit", "Tarrow MiB/s", "of limit", "curl avg MiB/s");
    for (const double limit : limits) {
        const double tarrow = tarrow_rate(url, limit, seconds);
        const double curl = curl_rate(url, limit, seconds);
        std::printf("%-10.1f %14.3f %9.1f%% %18.3f\n", limit, tarrow, 100 * tarrow / limit, curl);
    }
    const double tarrow = tarrow_rate(url, 0, seconds);
    const double curl = curl_rate(url, 0, seconds);
    std::printf("%-10s %14.3f %9.1f%% %18.3f   (of the line: %.3f MiB/s)\n", "none", tarrow,
                100 * tarrow / (LINE_BYTES_PER_S / (1 << 20)), curl, LINE_BYTES_PER_S / (1 << 20));
    server.stop();
    serving.join();
}
