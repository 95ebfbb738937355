/*
 * Keeps a table of placed packages in memory and mirrors it in one JSON file. load() refills the
 * table from disk, lookups answer from memory, and a change rewrites the whole file, at once or,
 * after set(), with the next write. Entries are keyed by a normalised folder and file name, so
 * lookups, replacements and removals have to build their keys with the same helpers. The mutex is
 * not recursive: a method that holds it must not call another that locks, and write_locked()
 * relies on its caller's lock.
 */
#include "placed_packages.h"

#include "../catalogue/json_text.h"
#include "../common/diagnostics.h"
#include "../common/file_name.h"
#include "../common/files.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace {
// Marks the file as this launcher's, in this shape; the first had no folders.
constexpr char FORMAT_KEY[] = "tarrow_placed_packages";
constexpr int FORMAT_VERSION = 2;
constexpr int LEGACY_VERSION = 1;

// One spelling of a folder, so that one folder is one key.
QString folder_key(const QString& folder) {
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(QDir(folder).absolutePath()));
#ifdef Q_OS_WIN
    return path.toCaseFolded();
#else
    return path;
#endif
}

// The line break keeps the two parts apart: joined directly, folder /a with file bc and folder /ab
// with file c would both give /abc.
QString key_of(const QString& folder, const QString& file_name) {
    return folder_key(folder) + u'\n' + file_key(file_name);
}

void report(const QString& error) {
    if (!error.isEmpty())
        print_diagnostic(QStringLiteral("无法保存已安装文件记录: ") + error);
}
} // namespace

PlacedPackages::PlacedPackages(QString file_path) : path_(std::move(file_path)) {}

void PlacedPackages::load(const QString& legacy_folder) {
    const std::lock_guard lock(mutex_);
    // State is emptied before the file is opened, so each early return below leaves an empty
    // record, not the one of an earlier load.
    packages_.clear();
    declined_ = {};
    dirty_ = false;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    try {
        const auto data = nlohmann::json::parse(file.readAll().toStdString());
        if (!data.is_object())
            return;
        // A missing key gives 0, which matches neither version, so a foreign JSON object is
        // ignored. A value that is not a number throws and ends in the catch below.
        const int version = data.value(FORMAT_KEY, 0);
        if (version != FORMAT_VERSION && (version != LEGACY_VERSION || legacy_folder.isEmpty()))
            return;
        for (const auto& entry : data.at("packages")) {
            // Filled by position: the order must follow the members of Package. Several neighbours
            // are strings, so a swap would still compile.
            Package package{version == LEGACY_VERSION ? legacy_folder
                                                      : string_member(entry, "folder"),
                            string_member(entry, "file"),
                            string_member(entry, "id"),
                            string_member(entry, "version"),
                            {integer_member(entry, "size"), integer_member(entry, "modified")},
                            string_member(entry, "sha256").toLatin1()};
            // A bare name in a mods folder, nothing that could reach outside it.
            if (!package.folder.isEmpty() && file_name_refusal(package.file_name).isEmpty() &&
                package.stamp.size >= 0)
                packages_.insert(key_of(package.folder, package.file_name), std::move(package));
        }
        // Optional, unlike "packages", whose absence throws: a file without it still loads its
        // packages.
        if (const auto it = data.find("declined"); it != data.end() && it->is_object()) {
            declined_.catalogue = string_member(*it, "catalogue").toLatin1();
            for (const auto& name : it->value("files", nlohmann::json::array()))
                if (name.is_string())
                    declined_.files << QString::fromStdString(name.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        // The exception may come after some entries were already inserted, or from the declined
        // part once all packages were read; both are dropped together.
        packages_.clear(); // nothing known, rather than a part of it
        declined_ = {};
    }
}

std::optional<PlacedPackages::Package> PlacedPackages::find(const QString& folder,
                                                            const QString& file_name) const {
    const std::lock_guard lock(mutex_);
    const auto it = packages_.constFind(key_of(folder, file_name));
    // Handed out as a copy, since another thread may change the table as soon as the lock is
    // released.
    return it == packages_.constEnd() ? std::nullopt : std::optional<Package>(*it);
}

std::vector<PlacedPackages::Package> PlacedPackages::all(const QString& folder) const {
    const std::lock_guard lock(mutex_);
    const QString key = folder_key(folder);
    std::vector<Package> packages;
    for (const Package& package : packages_)
        if (folder_key(package.folder) == key)
            packages.push_back(package);
    // QHash iterates in no defined order; sorting gives callers a stable list.
    std::sort(packages.begin(), packages.end(),
              [](const Package& a, const Package& b) { return a.file_name < b.file_name; });
    return packages;
}

// Each step takes the lock for itself. If another thread writes between the two, that write
// already carries these packages and flush() finds nothing left to do.
void PlacedPackages::put(const std::vector<Package>& packages) {
    set(packages);
    flush();
}

void PlacedPackages::set(const std::vector<Package>& packages) {
    const std::lock_guard lock(mutex_);
    for (const Package& package : packages)
        packages_.insert(key_of(package.folder, package.file_name), package);
    dirty_ = true;
}

void PlacedPackages::flush() {
    const std::lock_guard lock(mutex_);
    if (dirty_)
        report(write_locked());
}

// Names without a record are passed over. The file is rewritten even then, together with whatever
// set() left pending.
void PlacedPackages::remove(const QString& folder, const QStringList& file_names) {
    const std::lock_guard lock(mutex_);
    for (const QString& name : file_names)
        packages_.remove(key_of(folder, name));
    report(write_locked());
}

PlacedPackages::Declined PlacedPackages::declined() const {
    const std::lock_guard lock(mutex_);
    return declined_;
}

void PlacedPackages::decline(const Declined& declined) {
    const std::lock_guard lock(mutex_);
    declined_ = declined;
    report(write_locked());
}

QString PlacedPackages::write_locked() {
    // The whole table goes out below, including what set() added, so a later flush() has nothing
    // of its own to write.
    dirty_ = false;
    nlohmann::json packages = nlohmann::json::array();
    for (const Package& package : packages_)
        packages.push_back({{"folder", package.folder.toStdString()},
                            {"file", package.file_name.toStdString()},
                            {"id", package.mod_id.toStdString()},
                            {"version", package.version.toStdString()},
                            {"size", package.stamp.size},
                            {"modified", package.stamp.modified},
                            {"sha256", package.sha256.toStdString()}});
    nlohmann::json files = nlohmann::json::array();
    for (const QString& name : declined_.files)
        files.push_back(name.toStdString());
    const nlohmann::json data = {
        {FORMAT_KEY, FORMAT_VERSION},
        {"packages", std::move(packages)},
        {"declined",
         {{"catalogue", declined_.catalogue.toStdString()}, {"files", std::move(files)}}}};
    return write_file_atomically(path_, QByteArray::fromStdString(data.dump(1)));
}
