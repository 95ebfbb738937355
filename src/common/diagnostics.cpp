/*
 * Sends a line to standard output at once, then appends it with a local time stamp to the log,
 * moving a full log aside first.
 */
#include "diagnostics.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <mutex>

void print_diagnostic(const QString& line) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
    static std::mutex log_lock;
    const std::lock_guard lock(log_lock);
    const QString log = QString::fromLatin1(DIAGNOSTIC_LOG);
    if (QFileInfo(log).size() >= DIAGNOSTIC_LOG_BYTES) {
        // QFile::rename does not overwrite an existing file, so the older log has to go first.
        QFile::remove(log + QStringLiteral(".1"));
        QFile::rename(log, log + QStringLiteral(".1"));
    }
    QFile file(log);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + ' ' +
                   line.toUtf8() + '\n');
}
