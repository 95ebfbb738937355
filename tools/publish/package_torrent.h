#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <variant>
#include <vector>

// A package's torrent for players to fetch it from each other: one file, BitTorrent
// v1 (which every client reads), the package's own addresses as web seeds.
struct PackageTorrent {
    QByteArray bytes;      // the .torrent file
    std::string info_hash; // v1, 40 hex digits
};

// The piece length for a package of `size` bytes: a power of two, about 2,048
// pieces for large packages, between 256 KiB and 16 MiB.
int torrent_piece_length(qint64 size);

// Hashes the package at `path`; an error description when it cannot be read.
std::variant<PackageTorrent, QString>
make_package_torrent(const QString& path, const std::vector<std::string>& web_seeds,
                     const std::vector<std::string>& trackers);
