#pragma once

// Small helpers shared by the benchmark programs.

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

// Peak resident memory of a process (this one unless named) since the last
// reset_peak_rss(), in MiB.
inline double peak_rss_mib(const QString& process = QStringLiteral("self")) {
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

// Bytes this process has read through system calls (files and sockets alike).
inline qint64 bytes_read() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

inline void reset_peak_rss() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Measures how late a 10 ms timer on this thread fires: the longest stall of
// the event loop while it runs.
class StallMeter : public QObject {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            worst_ms_ = std::max(worst_ms_, clock_.elapsed() - 10);
            clock_.restart();
        });
    }
    void start() {
        worst_ms_ = 0;
        clock_.start();
        timer_.start(10);
    }
    qint64 stop() {
        timer_.stop();
        return worst_ms_;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ms_ = 0;
};

// Wall time of a shell command.
inline double seconds_of(const QString& command) {
    QElapsedTimer clock;
    clock.start();
    if (QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) != 0)
        std::fprintf(stderr, "failed: %s\n", qPrintable(command));
    return clock.nsecsElapsed() / 1e9;
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

// A package of pseudo-random bytes (xorshift), different for each seed.
inline void make_package(const QString& path, qint64 bytes, quint64 seed = 0) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray block(1 << 20, Qt::Uninitialized);
    quint64 x = 88172645463325252ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (qint64 written = 0; written < bytes; written += block.size()) {
        for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        file.write(block.constData(), std::min<qint64>(block.size(), bytes - written));
    }
}
