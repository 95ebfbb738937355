#pragma once

#include <QString>
#include <QStringList>
#include <vector>

// Room on a drive before any byte moves: what a transfer and its placement need
// against what each drive has free, less a margin so that no drive is filled to
// its last byte.
struct SpaceNeed {
    QString folder; // on the drive; need not exist yet
    qint64 bytes = 0;
};
// A line for each drive that lacks room, once however many needs fall on it:
// "磁盘空间不足: {drive} 需要 {X}，可用 {Y}". Empty when everything fits.
QStringList space_shortfalls(const std::vector<SpaceNeed>& needs);
bool same_drive(const QString& folder, const QString& other);
