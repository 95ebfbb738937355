// Several servers on one game: two servers of 50 packages each that share 80 % of
// them (60 packages in all, 5 GiB by default), on the disk of the working folder.
//   - switching the mods folder from one server's set to the other's through the
//     store, with hard links and with renames (a drive without links), beside
//     delete-and-copy of the packages that differ and of the whole set;
//   - the disk both sets take, against one set;
//   - the bytes read by the store's part of a sync with nothing to do (the index,
//     the switch that keeps everything, the clean-up's look).
//
//   bench_store [MiB in all, default 5120] [runs, default 5]
#include "bench_util.h"
#include "install/mod_store.h"
#include "install/placement.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Bytes on disk below the folders, each file once however many names it has.
qint64 disk_bytes(const QStringList& folders) {
    std::set<std::pair<dev_t, ino_t>> seen;
    qint64 bytes = 0;
    for (const QString& folder : folders)
        for (const auto& entry : fs::recursive_directory_iterator(folder.toStdString())) {
            struct stat info;
            if (entry.is_regular_file() && ::stat(entry.path().c_str(), &info) == 0 &&
                seen.insert({info.st_dev, info.st_ino}).second)
                bytes += qint64(info.st_blocks) * 512;
        }
    return bytes;
}

struct Package {
    QString name;
    QByteArray sha256;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const qint64 total_mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 5120;
    const int runs = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 5;
    constexpr int SHARED = 40, OWN = 10;
    const qint64 package_bytes = (total_mib << 20) / (SHARED + 2 * OWN);

    QTemporaryDir dir(QDir::current().filePath("bench-store-XXXXXX"));
    const QString mods = QDir(dir.path()).filePath("SCUM/Content/Paks/~Mods");
    const QString store = QDir(dir.path()).filePath("TarrowStore");
    const QString library = QDir(dir.path()).filePath("library"); // for delete-and-copy
    QDir().mkpath(mods);
    QDir().mkpath(library);
    const auto server = [&](const char* name) {
        return ModStore::server_of(QStringLiteral("http://%1/catalogue.json").arg(name), {},
                                   QDir(dir.path()).filePath(name));
    };
    for (const char* name : {"a", "b"})
        QFile(QDir(dir.path()).filePath(name)).open(QIODevice::WriteOnly);

    // The packages: written once into the library, with names standing for their hashes.
    std::vector<Package> a_set, b_set;
    QByteArray block(1 << 20, 0);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 2654435761u) >> 13);
    std::printf("writing %d packages of %.1f MiB...\n", SHARED + 2 * OWN,
                package_bytes / 1048576.0);
    for (int i = 0; i < SHARED + 2 * OWN; ++i) {
        const QString name = QStringLiteral("pkg%1.pak").arg(i, 2, 10, QChar('0'));
        QFile file(QDir(library).filePath(name));
        file.open(QIODevice::WriteOnly);
        for (qint64 done = 0; done < package_bytes; done += block.size()) {
            block[0] = char(i); // every package its own bytes
            file.write(block.constData(), std::min<qint64>(block.size(), package_bytes - done));
        }
        file.close();
        const Package package{
            name, QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex()};
        if (i < SHARED + OWN)
            a_set.push_back(package);
        if (i < SHARED || i >= SHARED + OWN)
            b_set.push_back(package);
    }
    const qint64 set_bytes = qint64(a_set.size()) * package_bytes;

    // Each server's sync places its packages once: copied in, then into the store.
    const auto place = [&](ModStore& into, const std::vector<Package>& set) {
        std::vector<ModStore::Package> placed;
        for (const Package& package : set) {
            const QString path = QDir(mods).filePath(package.name);
            if (QFileInfo::exists(path))
                continue;
            fs::copy_file(QDir(library).filePath(package.name).toStdString(), path.toStdString());
            placed.push_back({package.name, package.sha256, *file_stamp(path)});
        }
        into.adopt(placed);
    };
    const auto wanted = [](const std::vector<Package>& set) {
        std::vector<ModStore::Wanted> list;
        for (const Package& package : set)
            list.push_back({package.name, package.sha256});
        return list;
    };
    {
        ModStore a(mods, store, server("a"));
        a.open();
        place(a, a_set);
    }
    {
        ModStore b(mods, store, server("b"));
        b.open();
        const auto catalogue = wanted(b_set);
        b.switch_to({}, &catalogue);
        place(b, b_set);
    }

    std::printf("\nswitching between the two sets (%d packages each, %d shared), %d runs\n",
                SHARED + OWN, SHARED, runs);
    std::printf("  run  links_ms  renames_ms  delete+copy_ms  delete+copy_all_ms\n");
    std::vector<double> linked, renamed, copied, copied_all;
    const auto switch_time = [&](const char* name, bool links) {
        QElapsedTimer clock;
        clock.start();
        ModStore to(mods, store, server(name));
        to.refuse_links(!links);
        to.open();
        const ModStore::Switched switched = to.switch_to({});
        const double ms = clock.nsecsElapsed() / 1e6;
        if (switched.active != SHARED + OWN || !switched.failures.isEmpty())
            std::fprintf(stderr, "the switch to %s left %d packages: %s\n", name, switched.active,
                         qPrintable(switched.failures.join("; ")));
        return ms;
    };
    // Delete-and-copy: the other set's packages copied in from a folder beside the
    // game, only those that differ, or every one.
    const auto copy_time = [&](const std::vector<Package>& from, const std::vector<Package>& to,
                               bool all) {
        const QString copies = QDir(dir.path()).filePath("copies");
        QDir(copies).removeRecursively();
        QDir().mkpath(copies);
        std::set<QString> keep;
        if (!all)
            for (const Package& package : to)
                keep.insert(package.name);
        for (const Package& package : from)
            if (!keep.count(package.name))
                fs::copy_file((QDir(library).filePath(package.name)).toStdString(),
                              QDir(copies).filePath(package.name).toStdString());
        QElapsedTimer clock;
        clock.start();
        for (const Package& package : from)
            if (!keep.count(package.name))
                QFile::remove(QDir(copies).filePath(package.name));
        for (const Package& package : to)
            if (all || std::none_of(from.begin(), from.end(),
                                    [&](const Package& p) { return p.name == package.name; }))
                fs::copy_file(QDir(library).filePath(package.name).toStdString(),
                              QDir(copies).filePath(package.name).toStdString(),
                              fs::copy_options::overwrite_existing);
        ::sync(); // the copies on disk, as a switch that the game then reads
        const double ms = clock.nsecsElapsed() / 1e6;
        QDir(copies).removeRecursively();
        return ms;
    };
    for (int run = 1; run <= runs; ++run) {
        const double to_a = switch_time("a", true), to_b = switch_time("b", true);
        const double rename_a = switch_time("a", false), rename_b = switch_time("b", false);
        // Back to links for the next run's first switch.
        switch_time("a", true);
        switch_time("b", true);
        linked.push_back((to_a + to_b) / 2);
        renamed.push_back((rename_a + rename_b) / 2);
        copied.push_back(copy_time(a_set, b_set, false));
        copied_all.push_back(copy_time(a_set, b_set, true));
        std::printf("  %3d  %8.1f  %10.1f  %14.1f  %18.1f\n", run, linked.back(), renamed.back(),
                    copied.back(), copied_all.back());
    }
    std::printf("  median  links %.1f ms, renames %.1f ms, delete+copy of the %d that differ "
                "%.1f ms, of the whole set %.1f ms (goal <= 500 ms)\n",
                median(linked), median(renamed), OWN, median(copied), median(copied_all));

    const qint64 both = disk_bytes({mods, store});
    std::printf("\ndisk: both sets %.1f MiB, one set %.1f MiB: %.4f x (goal <= 1.2)\n",
                both / 1048576.0, set_bytes / 1048576.0, double(both) / double(set_bytes));

    // The store's part of a sync with nothing to do: open, the switch that keeps
    // everything, the look for unused objects.
    std::printf(
        "\nthe store's share of a sync with nothing to do, %d runs\n  run  bytes_read  ms\n", runs);
    std::vector<double> reads;
    for (int run = 1; run <= runs; ++run) {
        const qint64 before = bytes_read();
        QElapsedTimer clock;
        clock.start();
        ModStore b(mods, store, server("b"));
        b.open();
        const auto catalogue = wanted(b_set);
        const ModStore::Switched switched = b.switch_to({}, &catalogue);
        b.unused(QDateTime::currentSecsSinceEpoch());
        const double ms = clock.nsecsElapsed() / 1e6;
        const qint64 read = bytes_read() - before;
        if (switched.changed())
            std::fprintf(stderr, "the switch changed the folder\n");
        reads.push_back(double(read));
        std::printf("  %3d  %10lld  %.1f\n", run, read, ms);
    }
    std::printf("  median %.0f bytes read (goal < 1 MiB)\n", median(reads));
    return 0;
}
