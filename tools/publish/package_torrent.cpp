/*
 * Builds a single-file BitTorrent v1 torrent in memory with libtorrent, hashing the package from
 * disk and returning the bencoded bytes with their info-hash, or the error text.
 */
#include "package_torrent.h"

#include <QFileInfo>
#include <bit>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

// Rounds size / 2048 up to a power of two, then clamps: 3 GiB gives 1.5 MiB, hence 2 MiB and 1,536
// pieces. An empty file counts as one byte and gets the minimum.
int torrent_piece_length(qint64 size) {
    constexpr qint64 MIN = 256 << 10, MAX = 16 << 20;
    return int(std::clamp(qint64(std::bit_ceil(quint64((std::max<qint64>(size, 1) + 2047) / 2048))),
                          MIN, MAX));
}

std::variant<PackageTorrent, QString>
make_package_torrent(const QString& path, const std::vector<std::string>& web_seeds,
                     const std::vector<std::string>& trackers) {
    const QFileInfo file(path);
    try {
        lt::file_storage files;
        files.add_file(file.fileName().toStdString(), file.size());
        lt::create_torrent torrent(files, torrent_piece_length(file.size()),
                                   lt::create_torrent::v1_only);
        for (const std::string& seed : web_seeds)
            torrent.add_url_seed(seed);
        // Each tracker gets its own tier, so list order is the order of preference.
        for (size_t i = 0; i < trackers.size(); ++i)
            torrent.add_tracker(trackers[i], int(i));
        // The same package and addresses give the same bytes, so that its address
        // ("?v=" its hash) stays the same.
        torrent.set_creation_date(0);
        lt::error_code error;
        // Takes the folder, since the storage holds only the bare file name.
        lt::set_piece_hashes(torrent, file.absolutePath().toStdString(), error);
        if (error)
            return QString::fromStdString(error.message());
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), torrent.generate());
        const lt::torrent_info read(bytes, lt::from_span);
        return PackageTorrent{QByteArray(bytes.data(), qsizetype(bytes.size())),
                              lt::aux::to_hex(read.info_hashes().v1)};
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
}
