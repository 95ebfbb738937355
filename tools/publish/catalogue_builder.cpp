/*
 * Turns a folder of .pak files and their JSON sidecar into a catalogue document, with the chunk
 * indexes and optional torrents that belong beside the packages. prepare_catalogue does the
 * reading and checking and keeps the resulting files in memory; build_catalogue runs it and writes
 * those files to disk, while the document itself is only returned. Checks on the way throw
 * Failure, which prepare_catalogue turns into the error text of its result. same_version_warnings
 * stands apart: it compares the texts of two catalogues and reads no files.
 */
#include "catalogue_builder.h"

#include "common/file_name.h"

#include "catalogue/version_key.h"
#include "common/brand_slots.h"
#include "common/chunks.h"
#include "common/files.h"
#include "common/fine_index.h"
#include "common/http.h"
#include "common/release_zip.h"
#include "package_torrent.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

using nlohmann::ordered_json;

namespace {

// Carries a message for the user from any depth to the catch at the end of prepare_catalogue.
// Helpers that throw it must therefore be called from inside that try block.
struct Failure {
    QString what;
};

QByteArray read_sidecar(const QDir& folder) {
    QFile file(folder.filePath(SIDECAR_FILE));
    if (!file.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("无法读取 (cannot read) %1: %2")
                          .arg(file.fileName(), file.errorString())};
    return file.readAll();
}

// A required string of a sidecar entry: absent, of another type and empty are all refused alike.
// `index` counts from 0 and serves only the message. The entry must already be known to be an
// object.
std::string member(const ordered_json& entry, const char* key, size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string() || it->get<std::string>().empty())
        throw Failure{
            QStringLiteral("%1: 第 %2 项缺少非空字符串 (entry %2 needs a non-empty string) \"%3\"")
                .arg(SIDECAR_FILE)
                .arg(index)
                .arg(key)};
    return it->get<std::string>();
}

// Reads the package once: its SHA-256 and size for the entry, and its chunk
// index, to be written beside it for updates that fetch only the chunks that changed.
struct Package {
    // Hex digits, as they go into the catalogue. read_package fills this struct by position, so
    // the order of the fields must match the order of its values.
    std::string sha256;
    qint64 size;
    QString index_name;
    QByteArray index;
    QString fine_name;
    QByteArray fine;
    qint64 fine_head;
};

// The launcher zip's version, read from the version slot of its program.
QString launcher_version_of(const QByteArray& zip) {
    const auto read = release_zip::read(zip);
    if (const QString* error = std::get_if<QString>(&read))
        throw Failure{*error};
    const auto& archive = std::get<release_zip::Archive>(read);
    const auto entry = release_zip::program_entry(archive);
    if (const QString* error = std::get_if<QString>(&entry))
        throw Failure{*error};
    // The limit is 512 << 20 = 536870912 bytes (512 MiB). The shift is done on a qint64, which
    // keeps a larger limit from overflowing an int.
    const auto program =
        release_zip::extract(zip, archive.entries[std::get<size_t>(entry)], qint64(512) << 20);
    if (const QString* error = std::get_if<QString>(&program))
        throw Failure{*error};
    // What Windows runs: an MZ header whose e_lfanew points at "PE\0\0".
    const QByteArray& exe = std::get<QByteArray>(program);
    // Reads four bytes, lowest first: 80 00 00 00 (hex) gives 128. The quint8 casts keep a byte of
    // 0x80 or more from being sign-extended over the others. The caller must make sure that at + 3
    // lies inside the program.
    const auto u32 = [&](qsizetype at) {
        return quint32(quint8(exe[at])) | quint32(quint8(exe[at + 1])) << 8 |
               quint32(quint8(exe[at + 2])) << 16 | quint32(quint8(exe[at + 3])) << 24;
    };
    // The order of the tests matters: 0x40 bytes must be there before u32(0x3c) may read bytes
    // 0x3c to 0x3f, and that size also keeps size - 4 from going negative. In a program of 64
    // bytes the offset may be at most 60, which leaves room for the four signature bytes. The
    // signature is built with its length, since a plain C string would end at the first zero.
    if (exe.size() < 0x40 || !exe.startsWith("MZ") || u32(0x3c) > quint32(exe.size() - 4) ||
        exe.mid(qsizetype(u32(0x3c)), 4) != QByteArray("PE\0\0", 4))
        throw Failure{
            QStringLiteral("zip 中的 %1 不是 Windows 程序（MZ/PE 头损坏），玩家的启动器无法运行它 "
                           "(is not a Windows program: its MZ/PE header is broken)")
                .arg(QString::fromUtf8(archive.entries[std::get<size_t>(entry)].name))};
    const auto found = brand::find_slots(exe);
    if (const QString* error = std::get_if<QString>(&found))
        throw Failure{*error};
    const auto& by_name = std::get<brand::Slots>(found);
    const auto version = by_name.find(brand::VERSION);
    // A slot that is there but holds nothing is refused like a missing one, so the version
    // returned is not empty.
    if (version == by_name.end() || version->second.value.isEmpty())
        throw Failure{QStringLiteral("程序中没有版本槽位，请使用 1.2.0 或更新的发布 (the program "
                                     "has no version slot: a release before 1.2.0)")};
    return QString::fromUtf8(version->second.value);
}

Package read_package(const QDir& folder, const QString& file) {
    // One call yields the digest, the coarse chunks and the fine ones, so that all three describe
    // the same reading of the file.
    const std::optional<chunks::FileChunks> cut =
        chunks::file_chunks(folder.filePath(file), &fine_index::FINE);
    if (!cut)
        throw Failure{QStringLiteral("无法读取 (cannot read) %1").arg(folder.filePath(file))};
    // The digest is kept as hex for the JSON, but handed to the fine index as raw bytes, hence
    // fromHex. Both index names are the package's name with a suffix added, which places them
    // beside it.
    return {cut->sha256.toStdString(),
            cut->size,
            file + QLatin1String(CHUNK_INDEX_SUFFIX),
            chunks::write_index(cut->chunks),
            file + QLatin1String(FINE_INDEX_SUFFIX),
            fine_index::write(cut->fine, cut->size, QByteArray::fromHex(cut->sha256)),
            fine_index::head_bytes(cut->chunks.size())};
}

} // namespace

// When preparing fails, the result has no files, so the loop does nothing and the error passes
// through. When a write fails, the document is withheld and only the error returned; files written
// before that one stay.
BuildResult build_catalogue(const BuildOptions& options) {
    BuildResult result = prepare_catalogue(options);
    for (const BuildResult::File& index : result.indexes)
        if (const QString error = write_file_atomically(index.path, index.bytes); !error.isEmpty())
            return {{}, QStringLiteral("无法写入 (cannot write) %1: %2").arg(index.path, error)};
    return result;
}

// Writes nothing to disk: the files to place are returned with the document, so a caller can
// inspect them or drop them. A single bad entry fails the whole catalogue.
BuildResult prepare_catalogue(const BuildOptions& options) {
    std::vector<BuildResult::File> indexes;
    int torrents = 0;
    try {
        const QDir folder(options.folder);
        if (!folder.exists())
            throw Failure{QStringLiteral("文件夹不存在 (no such folder): %1").arg(options.folder)};
        ordered_json sidecar;
        const QByteArray sidecar_bytes = read_sidecar(folder);
        // Notepad's "ANSI" (GBK on a Chinese Windows) would reach the parser as bytes
        // that are no UTF-8, and its message would show them mangled.
        QStringDecoder utf8(QStringConverter::Utf8);
        // The decoder works only when its result is converted to a QString, so hasError() means
        // something only after `decoded` is initialised. The text itself is not used further; the
        // parser gets the original bytes.
        if (const QString decoded = utf8(sidecar_bytes); utf8.hasError())
            throw Failure{
                QStringLiteral("%1 不是 UTF-8 文本：请用记事本“另存为”，编码选 UTF-8 后保存 "
                               "(is not UTF-8 text: save it as UTF-8)")
                    .arg(SIDECAR_FILE)};
        try {
            sidecar = ordered_json::parse(sidecar_bytes.toStdString());
        } catch (const nlohmann::json::exception& e) {
            throw Failure{QStringLiteral("%1 不是有效的 JSON (is not valid JSON): %2")
                              .arg(SIDECAR_FILE, e.what())};
        }
        if (!sidecar.is_array())
            throw Failure{QStringLiteral("%1 必须是条目数组 (must hold an array of entries)")
                              .arg(SIDECAR_FILE)};

        ordered_json mods = ordered_json::array();
        // The package names that entries mention, compared at the end with the .pak files in the
        // folder.
        std::set<QString> described;
        std::set<std::string> ids;
        const auto trimmed = [](QString base) {
            while (base.endsWith(u'/'))
                base.chop(1);
            return base;
        };
        // An address as launchers will read it: http(s), a host, and encoded (a
        // space or Chinese typed into the path becomes %XX).
        const auto web_base = [&](const char* option, const QString& text) {
            const QUrl url(text.trimmed());
            if (!http::is_web_url(url) || !url.isValid() || url.host().isEmpty())
                throw Failure{QStringLiteral("%1 %2 不是 http(s) 地址 (is not an http(s) address)")
                                  .arg(QLatin1String(option), text)};
            return trimmed(url.toString(QUrl::FullyEncoded));
        };
        const QString base = web_base("--base-url", options.base_url);
        std::vector<QString> mirrors;
        for (const QString& mirror : options.mirrors)
            mirrors.push_back(web_base("--mirror", mirror));
        // Trackers are checked even when no torrents are asked for, so a mistyped one fails the
        // run either way. Unlike the bases, they keep a slash at their end, since nothing is
        // appended to them.
        std::vector<std::string> trackers;
        for (const QString& tracker : options.trackers) {
            const QUrl url(tracker.trimmed());
            if (!(http::is_web_url(url) || url.scheme() == u"udp") || !url.isValid() ||
                url.host().isEmpty())
                throw Failure{QStringLiteral(
                                  "--tracker %1 不是 http(s) 或 udp 地址 (is not an http(s) or udp "
                                  "address)")
                                  .arg(tracker)};
            trackers.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        }
        // With no tracker given, the announce address under the base URL is used, so the torrents
        // have at least one.
        if (trackers.empty())
            trackers.push_back((base + QLatin1String(ANNOUNCE_PATH)).toStdString());
        // Each address names the bytes it serves (of the package, for its indexes),
        // so that a cache on the way never answers a republish with what it kept. The
        // file placed keeps the path's name; the bare address still works at the origin.
        const auto url = [](const QString& under, const QString& name, const std::string& sha256) {
            return (under + u'/' + QString::fromUtf8(QUrl::toPercentEncoding(name))).toStdString() +
                   "?v=" + sha256.substr(0, VERSION_DIGITS);
        };
        for (size_t i = 0; i < sidecar.size(); ++i) {
            const ordered_json& entry = sidecar[i];
            if (!entry.is_object())
                throw Failure{QStringLiteral("%1: 第 %2 项不是对象 (entry %2 is not an object)")
                                  .arg(SIDECAR_FILE)
                                  .arg(i)};
            const QString file = QString::fromStdString(member(entry, "file", i));
            // Returns the Failure instead of throwing it, so that each use reads as a throw and
            // the switch below visibly leaves there.
            const auto bad_name = [&](const char* why) {
                return Failure{QStringLiteral("%1: 第 %2 项: \"%3\" %4")
                                   .arg(SIDECAR_FILE)
                                   .arg(i)
                                   .arg(file, QString::fromUtf8(why))};
            };
            // The name is checked before it is joined to the folder, so that a separator in it is
            // refused before any file is looked up.
            switch (file_name_problem(file)) {
            case FileNameProblem::Device:
                throw bad_name("是 Windows 保留的设备名，请改名 (is a name Windows keeps for a "
                               "device: rename it)");
            case FileNameProblem::Character:
                throw bad_name("含有 Windows 文件名不允许的字符 \\ / : * ? \" < > | (holds a "
                               "character Windows does not allow in file names)");
            case FileNameProblem::Empty:
                throw bad_name("不是文件名 (is not a file name)");
            case FileNameProblem::None:
                break;
            }
            if (!file.endsWith(u".pak", Qt::CaseInsensitive))
                throw bad_name("不是 .pak 文件名 (is not a .pak file name)");
            const std::string id = member(entry, "id", i);
            // insert() reports false in `second` for an id already seen. Ids must be unique, since
            // same_version_warnings matches the entries of two catalogues by them.
            if (!ids.insert(id).second)
                throw Failure{QStringLiteral("%1: id \"%2\" 重复 (appears twice)")
                                  .arg(SIDECAR_FILE, QString::fromStdString(id))};
            if (!folder.exists(file))
                throw Failure{
                    QStringLiteral("%1: 文件夹中没有 MOD 包 %2 (package %2 is not in the folder)")
                        .arg(SIDECAR_FILE, file)};
            described.insert(file);
            // Only the index bytes are moved out of `package` below; its digest, size and names
            // are still needed for the entry.
            Package package = read_package(folder, file);
            indexes.push_back({folder.filePath(package.index_name), std::move(package.index)});
            indexes.push_back({folder.filePath(package.fine_name), std::move(package.fine)});
            ordered_json mod = {{"id", id},
                                {"name", member(entry, "name", i)},
                                {"version", member(entry, "version", i)},
                                {"url", url(base, file, package.sha256)},
                                {"sha256", package.sha256},
                                {"size", package.size},
                                {"chunks", url(base, package.index_name, package.sha256)},
                                {"fine_chunks",
                                 {{"url", url(base, package.fine_name, package.sha256)},
                                  {"head", package.fine_head}}}};
            if (!mirrors.empty()) {
                // Each mirror holds the package's chunk index beside it, as here.
                mod["mirrors"] = ordered_json::array();
                for (const QString& mirror : mirrors)
                    mod["mirrors"].push_back(url(mirror, file, package.sha256));
            }
            // Must come after the mirrors are set, because the seeds are read back from the entry:
            // first its url, then its mirrors, if it has any.
            if (options.swarm) {
                // The web seeds are the package's own addresses: a swarm without
                // players is the download from the owner's hosts.
                std::vector<std::string> seeds{mod["url"].get<std::string>()};
                for (const auto& mirror : mod.value("mirrors", ordered_json::array()))
                    seeds.push_back(mirror.get<std::string>());
                const auto made = make_package_torrent(folder.filePath(file), seeds, trackers);
                if (const QString* error = std::get_if<QString>(&made))
                    throw Failure{QStringLiteral("无法为 %1 生成种子 (cannot make its torrent): %2")
                                      .arg(file, *error)};
                const PackageTorrent& torrent = std::get<PackageTorrent>(made);
                const QString name = file + QLatin1String(TORRENT_SUFFIX);
                // The torrent's address takes the torrent's own digest, unlike those of the chunk
                // indexes. It is made from the seeds and trackers too, and these can change while
                // the package stays the same.
                const QByteArray torrent_sha256 =
                    QCryptographicHash::hash(torrent.bytes, QCryptographicHash::Sha256).toHex();
                mod["swarm"] = {{"torrent", url(base, name, torrent_sha256.toStdString())},
                                {"info_hash", torrent.info_hash}};
                // Travels with the chunk indexes, so build_catalogue writes it in the same loop.
                indexes.push_back({folder.filePath(name), torrent.bytes});
                ++torrents;
            }
            mods.push_back(std::move(mod));
        }
        // The reverse check: a package left out of the sidecar stops the run instead of silently
        // missing from the catalogue. Names are compared exactly, upper and lower case included.
        for (const QString& file : folder.entryList({"*.pak"}, QDir::Files, QDir::Name))
            if (!described.count(file))
                throw Failure{
                    QStringLiteral("MOD 包 %1 在 %2 中没有条目 (package %1 has no entry in %2)")
                        .arg(file, SIDECAR_FILE)};

        ordered_json document = ordered_json::object();
        std::optional<QString> launcher_version = options.launcher_version;
        ordered_json launcher_package;
        if (options.launcher_package) {
            // Only the last part of the path counts: "/tmp/launcher.zip" is looked for as
            // launcher.zip in the folder, beside the packages, since its address is built from the
            // base URL and that name. A refused name is not opened, as || stops at the first true
            // test.
            const QString name = QFileInfo(*options.launcher_package).fileName();
            QFile zip(folder.filePath(name));
            if (!file_name_refusal(name).isEmpty() || !zip.open(QIODevice::ReadOnly))
                throw Failure{QStringLiteral("文件夹中没有启动器 zip (no such launcher zip in the "
                                             "folder): %1")
                                  .arg(*options.launcher_package)};
            const QByteArray bytes = zip.readAll();
            const QString version = launcher_version_of(bytes);
            // The version in the zip's program is what the catalogue offers. A version given as an
            // option as well serves as a cross-check and must be the same text.
            if (launcher_version && *launcher_version != version)
                throw Failure{QStringLiteral("--launcher-version %1 与 zip 中程序的版本 %2 不符 "
                                             "(differs from the zip's program)")
                                  .arg(*launcher_version, version)};
            launcher_version = version;
            const std::string sha256 =
                QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
            launcher_package = {
                {"url", url(base, name, sha256)}, {"size", bytes.size()}, {"sha256", sha256}};
            if (!mirrors.empty()) {
                launcher_package["mirrors"] = ordered_json::array();
                for (const QString& mirror : mirrors)
                    launcher_package["mirrors"].push_back(url(mirror, name, sha256));
            }
        }
        // Each launcher key is written only when there is a value for it; a launcher_package never
        // assigned is still null. ordered_json keeps the order of insertion, so these keys stand
        // before "mods" in the text.
        if (launcher_version)
            document["launcher_version"] = launcher_version->toStdString();
        if (!launcher_package.is_null())
            document["launcher_package"] = std::move(launcher_package);
        if (options.launcher_update_url)
            document["launcher_update_url"] = options.launcher_update_url->toStdString();
        document["mods"] = std::move(mods);
        return {document.dump(2) + "\n", {}, std::move(indexes), torrents};
    } catch (const Failure& failure) {
        // Files gathered before the failure are dropped with `indexes`, so an error never comes
        // with part of the output.
        return {{}, failure.what};
    }
}

// Compares the catalogue about to be replaced with the next one and returns one line for each
// thing players would miss. An empty list means there is nothing to warn about.
QStringList same_version_warnings(const std::string& previous, const std::string& next) {
    // Entries by id: version and SHA-256. A document that is not a catalogue has none.
    const auto entries = [](const std::string& text) {
        std::map<std::string, std::pair<std::string, std::string>> by_id;
        // With exceptions turned off, text that does not parse gives a discarded value, which is
        // not an object. An empty or broken previous catalogue therefore has no entries and causes
        // no warnings.
        const auto document = ordered_json::parse(text, nullptr, false);
        if (!document.is_object() || !document.contains("mods") || !document["mods"].is_array())
            return by_id;
        for (const auto& mod : document["mods"])
            if (mod.is_object() && mod.value("id", ordered_json()).is_string())
                by_id[mod["id"].get<std::string>()] = {mod.value("version", ""),
                                                       mod.value("sha256", "")};
        return by_id;
    };
    const auto before = entries(previous);
    QStringList lines;
    const auto document = ordered_json::parse(next, nullptr, false);
    if (!document.is_object() || !document.contains("mods"))
        return lines;
    // A launcher older than the one the catalogue offered: no launcher takes it.
    if (const auto old = ordered_json::parse(previous, nullptr, false);
        old.is_object() && old.value("launcher_version", ordered_json()).is_string() &&
        document.value("launcher_version", ordered_json()).is_string()) {
        const QString was = QString::fromStdString(old["launcher_version"].get<std::string>());
        const QString now = QString::fromStdString(document["launcher_version"].get<std::string>());
        // Warns only when the old version is strictly greater; offering the same launcher version
        // again is silent.
        if (version_greater(version_key(was), version_key(now)))
            lines << QStringLiteral("⚠️ 启动器 v%1 比被替换的目录中的 v%2 "
                                    "旧，玩家不会更新到它 "
                                    "(older than the catalogue it replaces offered: no launcher "
                                    "will take it)")
                         .arg(now, was);
    }
    for (const auto& mod : document["mods"]) {
        const auto old = before.find(mod.value("id", ""));
        // Three cases are passed over: an id the old catalogue lacks, a changed version, and the
        // same digest. With version "1.0" in both and digests that differ, the line is added.
        if (old == before.end() || old->second.first != mod.value("version", "") ||
            old->second.second == mod.value("sha256", ""))
            continue;
        // The file's name is taken from the address: fileName() leaves out the "?v=" query and
        // decodes the escapes, so ".../a%20b.pak?v=12ab" is shown as "a b.pak".
        lines << QStringLiteral(
                     "⚠️ %1 的内容变了，但版本号仍是 %2 (its bytes changed, its "
                     "version did not: older launchers keep the old file)")
                     .arg(QUrl(QString::fromStdString(mod.value("url", ""))).fileName(),
                          QString::fromStdString(mod.value("version", "")));
    }
    return lines;
}
