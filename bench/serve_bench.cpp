// A full server's update: `clients` players fetch one package at once, from
// `tarrow-publish serve` and from nginx on the same machine, in the same run.
// One curl process drives all transfers at once (--parallel), each on its own
// connection, as that many players would; it reports each transfer's first byte.
//
//   bench_serve [clients=128] [MiB=8] [runs=3]
#include "bench_util.h"
#include "nginx.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// One batch of transfers: wall time for all of them, the slowest first byte in seconds, and how
// many arrived whole.
struct Result {
    double seconds = 0;
    double latest_first_byte = 0;
    int complete = 0;
};

// Runs curl once for the whole batch and reads its one line per transfer from standard output. The
// time includes starting curl, equally for both servers.
Result fetch_all(int port, int clients, qint64 size, const QString& out_dir) {
    QStringList arguments = {"--parallel",
                             "--parallel-immediate",
                             "--parallel-max",
                             QString::number(clients),
                             "-s",
                             "--no-keepalive",
                             "-w",
                             "%{http_code} %{size_download} %{time_starttransfer}\\n"};
    // Each URL is paired with its own output file, numbered from 0, so parallel transfers don't
    // write over one another.
    for (int i = 0; i < clients; ++i)
        arguments << QStringLiteral("http://127.0.0.1:%1/down/package.pak").arg(port) << "-o"
                  << QDir(out_dir).filePath(QString::number(i));
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start("curl", arguments);
    // Gives up waiting after ten minutes; transfers without a report line then don't count as
    // complete.
    curl.waitForFinished(600000);
    Result result;
    result.seconds = clock.nsecsElapsed() / 1e9;
    for (const QByteArray& line : curl.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Skips the empty piece after the last newline and anything else that isn't a three-field
        // report.
        if (fields.size() != 3)
            continue;
        // Whole means status 200 and the exact size, 8,388,608 bytes for 8 MiB; the contents
        // aren't compared.
        if (fields[0] == "200" && fields[1].toLongLong() == size)
            ++result.complete;
        // Taken from every report line, including transfers that didn't count as whole.
        result.latest_first_byte = std::max(result.latest_first_byte, fields[2].toDouble());
    }
    return result;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int clients = argc > 1 ? std::atoi(argv[1]) : 128;
    const qint64 mib = argc > 2 ? std::atoll(argv[2]) : 8;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("srv"));
    QDir().mkpath(dir.filePath("out"));
    make_package(dir.filePath("srv/package.pak"), mib << 20);

    // Four connections per client, 512 for the default 128, so that nginx's own limit doesn't hold
    // the transfers back.
    Nginx nginx(dir.filePath("srv"), free_port(), 4 * clients);
    // Chosen after nginx has been started and given time to bind, so the system shouldn't hand out
    // the same port again.
    const int port = free_port();
    QProcess serve;
    // Discarded so that this process doesn't have to collect the server's output while it is
    // timing.
    serve.setStandardOutputFile(QProcess::nullDevice());
    serve.start(TARROW_PUBLISH, {"serve", dir.filePath("srv"), "--port", QString::number(port)});
    serve.waitForStarted();
    QThread::msleep(500);
    const int nginx_port = nginx.port();

    std::printf("%d clients at once, one %lld MiB package each, %d runs\n", clients, mib, runs);
    std::vector<double> serve_s, nginx_s, serve_first, nginx_first;
    // The servers take turns within each run, so a slow drift of the machine affects both. Each
    // batch overwrites the files of the one before.
    for (int run = 0; run < runs; ++run) {
        const Result s = fetch_all(port, clients, mib << 20, dir.filePath("out"));
        const Result n = fetch_all(nginx_port, clients, mib << 20, dir.filePath("out"));
        std::printf("run %d: serve %.2f s (latest first byte %.2f s, %d/%d whole); "
                    "nginx %.2f s (latest first byte %.2f s, %d/%d whole)\n",
                    run + 1, s.seconds, s.latest_first_byte, s.complete, clients, n.seconds,
                    n.latest_first_byte, n.complete, clients);
        serve_s.push_back(s.seconds);
        nginx_s.push_back(n.seconds);
        serve_first.push_back(s.latest_first_byte);
        nginx_first.push_back(n.latest_first_byte);
    }
    // The peak memory has to be read while the server still runs, because its process id is gone
    // after it ends. A ratio above 1 means that serve took longer than nginx.
    std::printf("median: serve %.2f s, nginx %.2f s (%.2f x); latest first byte serve %.2f s, "
                "nginx %.2f s; serve's peak memory %.1f MiB\n",
                median(serve_s), median(nginx_s), median(serve_s) / median(nginx_s),
                median(serve_first), median(nginx_first),
                peak_rss_mib(QString::number(serve.processId())));
    serve.terminate();
    serve.waitForFinished(5000);
    return 0;
}
