/*
 * Compares the placement records with a mods folder and the catalogue's entries, then deletes,
 * renames or records files accordingly. An entry's URL, id and version give its file name,
 * file_key() makes names comparable, and stands_as_placed() decides whether a recorded file still
 * counts. Cleaning up and removing a mod each take two steps: find_stale() or removal_of() judges
 * without deleting a file, and remove_stale() or remove_mod_file() acts on that result. Switching
 * servers goes through the store first, and the records then follow what it linked in.
 */
#include "mods_folder.h"

#include "../common/diagnostics.h"
#include "../common/file_name.h"
#include "../common/sha256.h"
#include "mod_file_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <filesystem>

// Goes from the cheapest test to the dearest: a stat settles most outcomes, and the whole file is
// hashed only when its size matches but its stamp does not. With `may_read` false, a file whose
// time alone changed therefore counts as not standing.
bool stands_as_placed(const PlacedPackages::Package& package, const QString& path, bool may_read,
                      const std::atomic<bool>* stop) {
    if (!QFileInfo(path).isFile())
        return false;
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp || stamp->size != package.stamp.size)
        return false;
    if (*stamp == package.stamp)
        return true;
    // A record without a hash cannot vouch for a file whose time has changed, so the answer is
    // false without reading it.
    return may_read && !package.sha256.isEmpty() && hash_file(path, {}, stop) == package.sha256;
}

QStringList StaleFiles::names() const {
    QStringList names;
    for (const File& file : files)
        names << file.file_name;
    return names;
}

StaleFiles find_stale(const QString& folder, const std::vector<StatusEntry>& entries,
                      PlacedPackages& placed, const std::atomic<bool>* stop) {
    StaleFiles stale{folder, {}, 0};
    const QDir mods(folder);
    // Names still claimed by an entry. A package under one of them is skipped, whichever mod it
    // was recorded for.
    QSet<QString> named;
    QHash<QString, QString> file_of; // mod id -> the file its entry names
    for (const StatusEntry& entry : entries) {
        const ModFileName file =
            mod_file_name(entry.url, entry.id.value_or(QString()), entry.cloud_version);
        if (file.error.isEmpty())
            named.insert(file_key(file.name));
        // Filled even when the entry has no usable file name, so its mod still counts as being in
        // the catalogue and its old package is not taken for one whose mod left.
        if (entry.id)
            file_of.insert(*entry.id, file.name);
    }
    // Whether the entry's own package is placed: only then has it replaced the old one.
    const auto in_line = [&](const QString& file_name) {
        // Judged by stat alone. If the replacement's time has changed, it does not count as in
        // place and the old package is kept, which errs towards deleting less.
        const auto package = file_name.isEmpty() ? std::nullopt : placed.find(folder, file_name);
        return package && stands_as_placed(*package, mods.filePath(package->file_name), false);
    };
    QStringList not_ours; // records that no longer describe their files
    for (const PlacedPackages::Package& package : placed.all(folder)) {
        if (stop && *stop)
            break;
        if (named.contains(file_key(package.file_name)))
            continue;
        const QString path = mods.filePath(package.file_name);
        if (!stands_as_placed(package, path, true, stop)) {
            not_ours << package.file_name;
            continue;
        }
        // A record with no mod id cannot be matched to a replacement, so it is treated as if its
        // mod had left. Otherwise, when an entry moves its mod from old.pak to new.pak, old.pak
        // becomes stale only once new.pak is recorded and stands.
        const bool mod_left = package.mod_id.isEmpty() || !file_of.contains(package.mod_id);
        if (!mod_left && !in_line(file_of.value(package.mod_id)))
            continue; // its replacement is not there yet: still the player's only copy
        // The stamp is taken afresh because a file accepted by its hash can have another time than
        // its record. remove_stale() compares with this stamp, and the recorded one would make it
        // pass over such a file.
        const std::optional<FileStamp> stamp = file_stamp(path);
        if (!stamp)
            continue;
        stale.files.push_back({package.file_name, package.mod_id, *stamp, mod_left});
        stale.bytes += stamp->size;
    }
    // After a stop the records stay: a hash cut short may have made a standing file look changed,
    // and dropping its record would disown it.
    if (!not_ours.isEmpty() && !(stop && *stop))
        placed.remove(folder, not_ours);
    return stale;
}

StaleRemoval remove_stale(const StaleFiles& stale, PlacedPackages& placed) {
    StaleRemoval removal;
    QStringList changed;
    const QDir mods(stale.folder);
    for (const StaleFiles::File& file : stale.files) {
        const QString path = mods.filePath(file.file_name);
        // A file that has vanished has no stamp, so it differs as well and its record is dropped
        // like that of a replaced one.
        if (file_stamp(path) != file.stamp) {
            changed << file.file_name; // replaced since it was found: the player's now
            continue;
        }
        QFile on_disk(path);
        // A file that cannot be deleted keeps its record, so a later find_stale() can offer it
        // again.
        if (!on_disk.remove()) {
            removal.failures << QStringLiteral("%1: %2").arg(file.file_name, on_disk.errorString());
            continue;
        }
        removal.removed << file.file_name;
        if (file.mod_left && !file.mod_id.isEmpty())
            removal.left_mods << file.mod_id;
    }
    if (!removal.removed.isEmpty() || !changed.isEmpty())
        placed.remove(stale.folder, removal.removed + changed);
    return removal;
}

bool placed_package_changed(const PlacedPackages& placed, const QString& folder,
                            const StatusEntry& entry) {
    const ModFileName file =
        mod_file_name(entry.url, entry.id.value_or(QString()), entry.cloud_version);
    // The lookup is by name, so the mod id is compared too: another mod's package under the same
    // name gives false.
    const auto package = file.error.isEmpty() ? placed.find(folder, file.name) : std::nullopt;
    if (!package || !entry.id || package->mod_id != *entry.id)
        return false; // not Tarrow's to judge: the records alone say
    const QString path = QDir(folder).filePath(package->file_name);
    // A missing file is tested first; a stamp that cannot be read also differs from the recorded
    // one and counts as a change.
    return !QFileInfo(path).isFile() || file_stamp(path) != package->stamp;
}

bool placed_package_republished(const PlacedPackages& placed, const QString& folder,
                                const StatusEntry& entry) {
    // Compares only the record with the entry and never looks at the disk. Without a hash on both
    // sides nothing can be told, and the answer is false.
    if (!entry.id || !entry.sha256)
        return false;
    const ModFileName file = mod_file_name(entry.url, *entry.id, entry.cloud_version);
    const auto package = file.error.isEmpty() ? placed.find(folder, file.name) : std::nullopt;
    return package && package->mod_id == *entry.id && !package->sha256.isEmpty() &&
           package->sha256 != *entry.sha256;
}

ModRemoval removal_of(const PlacedPackages& placed, const QString& folder, const StatusEntry& entry,
                      const QString& same_file_as) {
    const QString id = entry.id.value_or(QString());
    const ModFileName file = mod_file_name(entry.url, id, entry.cloud_version);
    if (!file.error.isEmpty())
        return {ModRemoval::Refused, {}, {}, file.error};
    // The package under this name is an earlier entry's: removing it would take that one's.
    if (!same_file_as.isEmpty())
        return {
            ModRemoval::Refused, {}, {}, QStringLiteral("与 [%1] 的文件名相同").arg(same_file_as)};
    const QString path = QDir(folder).filePath(file.name);
    if (!QFileInfo::exists(path))
        return {ModRemoval::NotThere, file.name, path, {}};
    // Another mod's record protects the file only while the file stands by stat. Once it was
    // replaced, that record says nothing about it, and the file is taken as this mod's.
    const auto package = placed.find(folder, file.name);
    if (package && package->mod_id != id &&
        stands_as_placed(*package, QDir(folder).filePath(package->file_name), false))
        return {ModRemoval::Others, file.name, path, {}};
    return {ModRemoval::Take, file.name, path, {}};
}

QString remove_mod_file(const ModRemoval& removal, const QString& folder, PlacedPackages& placed) {
    if (removal.kind != ModRemoval::Take)
        return {};
    QFile file(removal.path);
    if (!file.remove())
        return file.errorString();
    // Only after the deletion succeeded: a file that could not be deleted, for instance because it
    // is in use, keeps its record.
    placed.remove(folder, {removal.file_name});
    return {};
}

QString case_variant(const PlacedPackages& placed, const QString& folder,
                     const QString& file_name) {
    const auto package = placed.find(folder, file_name);
    // The lookup can return a record spelled differently from `file_name`, such as Map.pak for
    // map.pak. An identical spelling needs no clean-up, and a file that no longer stands is not
    // reported, so it is not removed later.
    if (!package || package->file_name == file_name ||
        !stands_as_placed(*package, QDir(folder).filePath(package->file_name), false))
        return {};
    return package->file_name;
}

// Call it with what case_variant() returned before the placement, since the new record may replace
// the old spelling.
void drop_case_variant(const QString& folder, const QString& variant, const QString& file_name) {
    if (variant.isEmpty())
        return;
    const QDir mods(folder);
    const QString old_path = mods.filePath(variant), new_path = mods.filePath(file_name);
    std::error_code error;
    if (!std::filesystem::exists(native_path(old_path), error))
        return;
    // One file under both spellings (a disk that ignores case, as Windows' does): it
    // keeps the old spelling through the replacement, so it takes the new one.
    if (std::filesystem::equivalent(native_path(old_path), native_path(new_path), error))
        std::filesystem::rename(native_path(old_path), native_path(new_path), error);
    else if (!error)
        QFile::remove(old_path);
}

std::vector<ModStore::Package> store_packages(const std::vector<PlacedPackages::Package>& placed) {
    std::vector<ModStore::Package> packages;
    packages.reserve(placed.size());
    for (const PlacedPackages::Package& package : placed)
        packages.push_back({package.file_name, package.sha256, package.stamp});
    return packages;
}

ModStore::Switched switch_mods(ModStore& store, PlacedPackages& placed, const QString& folder,
                               const std::vector<StatusEntry>& entries,
                               const std::atomic<bool>* stop, ModStore::Reads reads) {
    std::vector<ModStore::Wanted> wanted;
    // Points into `entries`, which must stay unchanged until the linked packages have been matched
    // below.
    QHash<QString, const StatusEntry*> entry_of; // by case-folded file name
    for (const StatusEntry& entry : entries) {
        const ModFileName file =
            mod_file_name(entry.url, entry.id.value_or(QString()), entry.cloud_version);
        // The first entry with a given file name wins; later ones are neither wanted nor recorded
        // under it.
        if (!file.error.isEmpty() || entry_of.contains(file_key(file.name)))
            continue;
        entry_of.insert(file_key(file.name), &entry);
        // An entry without a hash names no object, so the store falls back on the server's last
        // set for that file.
        if (entry.sha256)
            wanted.push_back({file.name, *entry.sha256});
    }
    ModStore::Switched switched =
        store.switch_to(store_packages(placed.all(folder)), &wanted, stop, reads);
    for (const QString& failure : switched.failures)
        print_diagnostic(QStringLiteral("切换 MOD 失败: ") + failure);
    std::vector<PlacedPackages::Package> linked;
    for (const ModStore::Package& package : switched.linked) {
        const StatusEntry* entry = entry_of.value(file_key(package.file_name));
        const auto known = placed.find(folder, package.file_name);
        // Matching hashes prove that the linked file is the entry's version. If the server's last
        // set brought in older content, recording it with the entry's `cloud_version` would make
        // an outdated file pass for the current one. A record that already has this stamp is not
        // written again.
        if (entry && entry->id && entry->sha256 == package.sha256 &&
            !(known && known->stamp == package.stamp))
            linked.push_back({folder, package.file_name, *entry->id, entry->cloud_version,
                              package.stamp, package.sha256});
    }
    if (!linked.empty())
        placed.put(linked);
    return switched;
}

QString switched_text(int packages) {
    return QStringLiteral("🔀 已切换到本服务器的 MOD（%1 个）").arg(packages);
}

QString after_switch(const QString& switched, const QString& status) {
    return switched.isEmpty() ? status : switched + QStringLiteral("  ·  ") + status;
}
