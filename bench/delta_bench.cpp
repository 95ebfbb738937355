// An update that fetches only the chunks that changed, against zsync 0.6.2 on the
// same old and new packages from the same nginx, over the same simulated line
// (by default a 50 ms round trip at 50 Mbit/s), in the same run; and the local cut
// of the old package against sha256sum of it.
//
//   bench_delta [MiB=48] [changes=12] [runs=3] [round_trip_ms=50] [mbit=50]
//               [replace=0|pak|zeros|repeat|new] [one_range=0] [fine|coarse]
//
// With `one_range` 1 nginx answers a request for several ranges with the whole file
// (`max_ranges 1`), as object stores and many CDNs do.
//
// The changes are spread evenly. With `replace` 0 a third of them insert 10 KiB and
// the others replace 64 KiB; else each replaces that many bytes (a rebuilt archive
// often looks like many small changes). With `replace` "pak" the package is built
// like an Unreal .pak: some hundreds of separately zlib-compressed assets, then a
// table of their names, offsets and sizes; the new one rebuilds `changes` assets
// (the first grows by half, the second shrinks by half), so that every asset after
// each shifts, and the table changes. With "zeros", "repeat" or "new" the middle
// `changes` MiB are replaced by zeros, by one 64 KiB block repeated, or by new bytes.
#include "bench_util.h"
#include "catalogue/mod_records.h"
#include "catalogue_builder.h"
#include "common/chunks.h"
#include "common/sha256.h"
#include "headless_ui.h"
#include "install/install_job.h"
#include "link_simulator.h"
#include "nginx.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

namespace {

int ONE_WAY_MS = 25;
double LINE_BYTES_PER_S = 50e6 / 8;

// The new package: the old one with `changes` edits spread over it.
void write_new_package(const QString& old_path, const QString& new_path, qint64 size, int changes,
                       qint64 replace) {
    QFile from(old_path), to(new_path);
    from.open(QIODevice::ReadOnly);
    to.open(QIODevice::WriteOnly | QIODevice::Truncate);
    quint64 x = 0x2545F4914F6CDD1Dull;
    const auto noise = [&x](qint64 length) {
        QByteArray bytes(length, Qt::Uninitialized);
        for (qsizetype i = 0; i + 8 <= length; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(bytes.data() + i, &x, 8);
        }
        return bytes;
    };
    const auto copy = [&](qint64 length) {
        for (qint64 left = length; left > 0;) {
            const QByteArray piece = from.read(std::min<qint64>(left, 1 << 20));
            to.write(piece);
            left -= piece.size();
        }
    };
    for (int k = 0; k < changes; ++k) {
        const qint64 at = (2 * k + 1) * size / (2 * changes);
        copy(at - from.pos());
        const bool insert = replace == 0 && k % 3 == 2;
        const qint64 length = replace > 0 ? replace : 64 * 1024;
        to.write(noise(insert ? 10 * 1024 : length));
        if (!insert)
            from.seek(from.pos() + length);
    }
    copy(size - from.pos());
}

// The new package: the old one with its middle `mib` MiB replaced, by `kind`.
void write_block_package(const QString& old_path, const QString& new_path, qint64 size, qint64 mib,
                         const QByteArray& kind) {
    QFile old_file(old_path);
    old_file.open(QIODevice::ReadOnly);
    QByteArray bytes = old_file.readAll();
    const qint64 length = std::min(size, mib << 20), at = (size - length) / 2;
    if (kind == "zeros") {
        std::memset(bytes.data() + at, 0, size_t(length));
    } else {
        quint64 x = kind == "repeat" ? 0x9E3779B97F4A7C15ull : 0xD1B54A32D192ED03ull;
        const qint64 period = kind == "repeat" ? 64 * 1024 : length;
        for (qint64 i = 0; i + 8 <= period; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(bytes.data() + at + i, &x, 8);
        }
        for (qint64 i = period; i < length; i += period)
            std::memcpy(bytes.data() + at + i, bytes.constData() + at, size_t(period));
    }
    write_file(new_path, bytes);
}

// Words of a small vocabulary, so that an asset compresses about as game data does.
QByteArray asset_content(quint64 seed, qint64 size) {
    static const char* const words[] = {"mesh",   "bone",      "texture", "material", "vertex",
                                        "normal", "uv",        "sound",   "cue",      "blueprint",
                                        "actor",  "component", "socket",  "LOD",      "0.25",
                                        "1024",   "true",      "false",   "Scale",    "Rotation"};
    quint64 x = seed * 0x9E3779B97F4A7C15ull + 1;
    QByteArray bytes;
    bytes.reserve(size + 16);
    while (bytes.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        bytes += words[x % std::size(words)];
        bytes += (x >> 8) % 7 == 0 ? '\n' : ' ';
        if ((x >> 16) % 5 == 0) // some entropy: numbers no dictionary holds
            bytes += QByteArray::number(quint32(x >> 24));
    }
    bytes.truncate(size);
    return bytes;
}

// A .pak-like archive of `mib` MiB or a little more: assets, each compressed on its
// own, then the table. `changed` assets are rebuilt from other seeds; the first of
// them grows by half and the second shrinks by half.
// Returns how many assets it holds.
int write_pak(const QString& path, qint64 mib, const std::vector<int>& changed) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("PAK-LIKE");
    QByteArray table;
    quint64 x = 0x51ED2701ull;
    int asset = 0;
    for (; file.pos() < (mib << 20); ++asset) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        qint64 size = 64 * 1024 + qint64(x % (448 * 1024));
        quint64 seed = quint64(asset) + 1;
        const auto at = std::find(changed.begin(), changed.end(), asset);
        if (at != changed.end()) {
            seed += 1'000'000;
            if (at == changed.begin())
                size += size / 2;
            else if (at == changed.begin() + 1)
                size /= 2;
        }
        const QByteArray packed = qCompress(asset_content(seed, size), 6);
        table += QStringLiteral("Content/SCUM/Assets/asset_%1.uasset %2 %3 %4\n")
                     .arg(asset, 5, 10, QLatin1Char('0'))
                     .arg(file.pos())
                     .arg(packed.size())
                     .arg(size)
                     .toLatin1();
        file.write(packed);
    }
    const qint64 table_at = file.pos();
    file.write(table);
    file.write(QByteArray::number(table_at).rightJustified(16, '0'));
    return asset;
}

struct Result {
    double seconds = 0;
    qint64 bytes = 0;
    int requests = 0;
    bool exact = false;
    double peak_mib = 0;
    QString caption;
};

Result tarrow_update(const QString& work, const QString& old_path, const StatusEntry& mod,
                     Nginx& nginx) {
    const QString mods = QDir(work).filePath("~Mods");
    QDir(mods).removeRecursively();
    QDir().mkpath(mods);
    QFile::copy(old_path, QDir(mods).filePath("m1.pak"));
    QDir::setCurrent(work);
    ModRecords records(QDir(work).filePath("mod_version.json"));
    PlacedPackages placed(QDir(work).filePath("placed_packages.json"));
    records.save("m1", "1", "m1");
    nginx.take_log();
    HeadlessUi ui;
    const double idle = (reset_peak_rss(), peak_rss_mib());
    QElapsedTimer clock;
    clock.start();
    Worker::start_detached(
        new InstallJob(mod, {}, mods, records, placed, InstallSettings{}, &ui, &ui));
    ui.loop.exec();
    Result result;
    result.seconds = clock.nsecsElapsed() / 1e9;
    result.peak_mib = peak_rss_mib() - idle;
    std::tie(result.bytes, result.requests) = nginx.take_log();
    result.exact = !ui.failed && hash_file(QDir(mods).filePath("m1.pak")) == *mod.sha256;
    result.caption = ui.caption;
    return result;
}

Result zsync_update(const QString& work, const QString& old_path, const QString& url,
                    const QByteArray& sha256, Nginx& nginx) {
    const QString out = QDir(work).filePath("zsync-out.pak");
    QFile::remove(out);
    nginx.take_log();
    Result result;
    result.seconds =
        seconds_of(QStringLiteral("cd '%1' && zsync -q -i '%2' -o '%3' '%4' >/dev/null 2>&1")
                       .arg(work, old_path, out, url));
    std::tie(result.bytes, result.requests) = nginx.take_log();
    result.exact = hash_file(out) == sha256;
    QFile::remove(out);
    QFile::remove(out + ".zs-old");
    return result;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 48;
    const int changes = argc > 2 ? QByteArray(argv[2]).toInt() : 12;
    const int runs = argc > 3 ? QByteArray(argv[3]).toInt() : 3;
    if (argc > 4)
        ONE_WAY_MS = QByteArray(argv[4]).toInt() / 2;
    if (argc > 5)
        LINE_BYTES_PER_S = QByteArray(argv[5]).toDouble() * 1e6 / 8;
    const QByteArray kind = argc > 6 ? QByteArray(argv[6]) : QByteArray();
    const bool pak = kind == "pak";
    const bool block = kind == "zeros" || kind == "repeat" || kind == "new";
    const qint64 replace = argc > 6 && !pak && !block ? kind.toLongLong() : 0;
    const bool one_range = argc > 7 && QByteArray(argv[7]).toInt() != 0;
    // As a launcher that knows only the chunk index updates.
    const bool fine_off = argc > 8 && QByteArray(argv[8]) == "coarse";
    const qint64 size = mib << 20;

    QTemporaryDir root;
    const QDir dir(root.path());
    dir.mkpath("srv");
    dir.mkpath("work");
    const QString old_path = dir.filePath("old.pak");
    const QString new_path = dir.filePath("srv/m1.pak");
    if (pak) {
        const int assets = write_pak(old_path, mib, {});
        std::vector<int> changed; // spread over the archive
        for (int k = 0; k < changes; ++k)
            changed.push_back((2 * k + 1) * assets / (2 * changes));
        write_pak(new_path, mib, changed);
        std::printf("%d assets\n", assets);
    } else if (block) {
        make_package(old_path, size, 1);
        write_block_package(old_path, new_path, size, changes, kind);
    } else {
        make_package(old_path, size, 1);
        write_new_package(old_path, new_path, size, changes, replace);
    }
    write_file(dir.filePath("srv/tarrow-mods.json"),
               R"([{"file":"m1.pak","id":"m1","name":"m1","version":"2"}])");

    const int nginx_port = free_port();
    Nginx nginx(dir.filePath("srv"), nginx_port, 64, one_range ? "max_ranges 1;" : "");
    LinkSimulator line(nginx_port, ONE_WAY_MS, LINE_BYTES_PER_S);
    const QString base = QStringLiteral("http://127.0.0.1:%1/down").arg(line.port());
    const BuildResult built = build_catalogue({dir.filePath("srv"), base, {}, {}});
    if (!built.error.isEmpty())
        return std::fprintf(stderr, "%s\n", qPrintable(built.error)), 1;
    const auto document = nlohmann::ordered_json::parse(built.document)["mods"][0];
    StatusEntry mod;
    mod.id = "m1";
    mod.name = "m1";
    mod.cloud_version = "2";
    mod.local_version = "1";
    mod.url = QString::fromStdString(document["url"]);
    mod.sha256 = QByteArray::fromStdString(document["sha256"]);
    mod.size = document["size"].get<qint64>();
    mod.chunks = QString::fromStdString(document["chunks"]);
    if (!fine_off)
        mod.fine_chunks = {QString::fromStdString(document["fine_chunks"]["url"]),
                           document["fine_chunks"]["head"].get<qint64>()};
    const qint64 new_size = *mod.size;
    const qint64 index_size = QFileInfo(dir.filePath("srv/m1.pak.chunks")).size();
    const qint64 fine_size = QFileInfo(dir.filePath("srv/m1.pak.fine")).size();
    seconds_of(QStringLiteral("cd '%1' && zsyncmake -o m1.pak.zsync m1.pak >/dev/null 2>&1")
                   .arg(dir.filePath("srv")));
    const qint64 control_size = QFileInfo(dir.filePath("srv/m1.pak.zsync")).size();

    std::printf("line: %d ms round trip, %.0f Mbit/s\n", 2 * ONE_WAY_MS,
                LINE_BYTES_PER_S * 8 / 1e6);
    if (pak)
        std::printf("a .pak-like package of %lld MiB, %d assets rebuilt (one grown, one shrunk, "
                    "everything after each shifted, the table changed); ",
                    mib, changes);
    else if (block)
        std::printf("package %lld MiB, its middle %d MiB replaced by %s; ", mib, changes,
                    kind == "zeros"    ? "zeros"
                    : kind == "repeat" ? "one 64 KiB block repeated"
                                       : "new bytes");
    else if (replace > 0)
        std::printf("package %lld MiB, %d changes of %lld bytes replaced; ", mib, changes, replace);
    else
        std::printf("package %lld MiB, %d changes (%d × 64 KiB replaced, %d × 10 KiB inserted); ",
                    mib, changes, changes - changes / 3, changes / 3);
    std::printf("chunk index %lld bytes, fine index %lld bytes%s, zsync control file %lld bytes\n",
                index_size, fine_size, fine_off ? " (not used)" : "", control_size);
    const double whole_limit = new_size / LINE_BYTES_PER_S + 2 * ONE_WAY_MS / 1000.0;
    std::printf("whole download over the line: at least %.2f s (the line's limit)\n\n",
                whole_limit);
    std::printf("  run  tarrow_s  tarrow_bytes  req  zsync_s  zsync_bytes  req  bytes_ratio  "
                "time_ratio  vs_whole  peak_MiB  exact\n");
    std::vector<double> t_s, z_s, t_b, z_b, peak;
    QString caption;
    for (int i = 0; i < runs; ++i) {
        const Result t = tarrow_update(dir.filePath("work"), old_path, mod, nginx);
        const Result z = zsync_update(dir.filePath("work"), old_path, base + "/m1.pak.zsync",
                                      *mod.sha256, nginx);
        std::printf("  %3d  %8.2f  %12lld  %3d  %7.2f  %11lld  %3d  %11.3f  %10.3f  %8.3f  %8.1f  "
                    "%s/%s\n",
                    i + 1, t.seconds, t.bytes, t.requests, z.seconds, z.bytes, z.requests,
                    double(t.bytes) / double(z.bytes), t.seconds / z.seconds,
                    t.seconds / whole_limit, t.peak_mib, t.exact ? "yes" : "NO",
                    z.exact ? "yes" : "NO");
        t_s.push_back(t.seconds), z_s.push_back(z.seconds), peak.push_back(t.peak_mib);
        t_b.push_back(double(t.bytes)), z_b.push_back(double(z.bytes));
        caption = t.caption;
    }
    std::printf("  median  tarrow %.2f s, %.0f bytes (%.2f %% of the package; caption \"%s\"); "
                "zsync %.2f s, %.0f bytes; bytes %.3f ×, time %.3f × zsync, %.3f × the whole "
                "download; peak %.1f MiB over idle\n",
                median(t_s), median(t_b), 100 * median(t_b) / double(new_size), qPrintable(caption),
                median(z_s), median(z_b), median(t_b) / median(z_b), median(t_s) / median(z_s),
                median(t_s) / whole_limit, median(peak));

    // The local cut on its own, from the page cache: one pass over the old package,
    // in slices on all processors.
    seconds_of(QStringLiteral("cat '%1' >/dev/null").arg(old_path));
    std::vector<double> cut, sum;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        chunks::cut_file(old_path);
        cut.push_back(clock.nsecsElapsed() / 1e9);
        sum.push_back(seconds_of(QStringLiteral("sha256sum '%1' >/dev/null").arg(old_path)));
    }
    std::printf("\nlocal cut of %lld MiB: %.3f s, sha256sum %.3f s: %.3f ×\n", mib, median(cut),
                median(sum), median(cut) / median(sum));
    return 0;
}
