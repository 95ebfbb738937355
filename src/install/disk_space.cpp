#include "disk_space.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <algorithm>

namespace {
// A hundredth of the drive, and no more than a GiB, is kept free.
qint64 margin(const QStorageInfo& drive) {
    return std::min<qint64>(drive.bytesTotal() / 100, qint64(1) << 30);
}

// The drive of a folder that may not exist yet: that of its nearest existing parent.
QStorageInfo drive_of(const QString& folder) {
    QFileInfo at(QDir(folder).absolutePath());
    while (!at.exists() && !at.isRoot() && at.absolutePath() != at.absoluteFilePath())
        at.setFile(at.absolutePath());
    return QStorageInfo(at.absoluteFilePath());
}

QString size_text(qint64 bytes) {
    return bytes >= (qint64(1) << 30)
               ? QStringLiteral("%1 GiB").arg(double(bytes) / double(qint64(1) << 30), 0, 'f', 2)
               : QStringLiteral("%1 MiB").arg(double(bytes) / (1 << 20), 0, 'f', 1);
}

QString line(const QStorageInfo& drive, qint64 needed) {
    return QStringLiteral("磁盘空间不足: %1 需要 %2，可用 %3")
        .arg(QDir::toNativeSeparators(drive.rootPath()), size_text(needed),
             size_text(std::max<qint64>(0, drive.bytesAvailable())));
}
} // namespace

QStringList space_shortfalls(const std::vector<SpaceNeed>& needs) {
    // By drive, in the order the needs name them.
    std::vector<std::pair<QStorageInfo, qint64>> drives;
    for (const SpaceNeed& need : needs) {
        const QStorageInfo drive = drive_of(need.folder);
        if (!drive.isValid())
            continue;
        const auto same = std::find_if(drives.begin(), drives.end(), [&](const auto& entry) {
            return entry.first.rootPath() == drive.rootPath();
        });
        if (same == drives.end())
            drives.emplace_back(drive, need.bytes);
        else
            same->second += need.bytes;
    }
    QStringList lines;
    for (const auto& [drive, bytes] : drives)
        if (bytes > 0 && bytes + margin(drive) > drive.bytesAvailable())
            lines << line(drive, bytes);
    return lines;
}

bool same_drive(const QString& folder, const QString& other) {
    return drive_of(folder).rootPath() == drive_of(other).rootPath();
}
