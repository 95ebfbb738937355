// Time from process start to the first painted frame of an idle window: Tarrow
// against a bare Qt window, alternating, in one run.
//
//   bench_startup [runs, default 15]
#include "bench_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

namespace {
double start_to_idle_ms(const QString& program, const QString& work) {
    QProcess process;
    process.setWorkingDirectory(work);
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    while (process.waitForReadyRead(10000))
        if (process.readAll().contains("idle"))
            break;
    const double ms = clock.nsecsElapsed() / 1e6;
    process.waitForFinished();
    return ms;
}
} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 15;
    const QString dir = QCoreApplication::applicationDirPath();
    QTemporaryDir work; // the launcher keeps its files in its working directory
    std::vector<double> tarrow, bare;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(start_to_idle_ms(dir + "/bench_startup_bare", work.path()));
        tarrow.push_back(start_to_idle_ms(dir + "/bench_startup_tarrow", work.path()));
    }
    std::printf("start to first painted frame, idle, %d runs each (platform %s)\n", runs,
                qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
                    ? "xcb"
                    : qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("  median  tarrow %.1f ms, bare Qt window %.1f ms, ratio %.2f\n", median(tarrow),
                median(bare), median(tarrow) / median(bare));
    return 0;
}
