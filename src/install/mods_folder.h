#pragma once

// What in the mods folder is Tarrow's: a file is only while it stands as Tarrow
// placed it there. Anything else is the player's and is never deleted; a record
// that no longer matches its file goes instead.

#include "../catalogue/catalogue.h"
#include "mod_store.h"
#include "placed_packages.h"

#include <atomic>

// Whether the file at `path` still stands as `package` was placed: the recorded
// size and modification time, or, where only the time changed, the recorded
// SHA-256 (read only when `may_read`).
bool stands_as_placed(const PlacedPackages::Package& package, const QString& path,
                      bool may_read = true, const std::atomic<bool>* stop = nullptr);

// Packages Tarrow placed in a mods folder that the catalogue no longer uses.
struct StaleFiles {
    struct File {
        QString file_name;
        QString mod_id;        // as recorded
        FileStamp stamp;       // as found, so that a file changed since is not taken
        bool mod_left = false; // its mod is no longer in the catalogue
    };
    QString folder;
    std::vector<File> files;
    qint64 bytes = 0;
    QStringList names() const;
    // Objects of the store that no server counts on any more.
    ModStore::Unused store = {};
    bool empty() const { return files.empty() && store.objects.empty(); }
};

// Judges the catalogue's `entries` against what was placed in `folder`. A package
// is stale when no entry names its file and either its mod left the catalogue or
// the entry that replaced it stands placed. Records whose files are gone or no
// longer stand as placed are dropped on the way. Only a catalogue that lists its
// mods can make a package stale: call it for no other.
StaleFiles find_stale(const QString& folder, const std::vector<StatusEntry>& entries,
                      PlacedPackages& placed, const std::atomic<bool>* stop = nullptr);

struct StaleRemoval {
    QStringList removed;
    QStringList failures;  // "name: reason"
    QStringList left_mods; // ids of the removed packages' mods that left the catalogue
};
// Deletes those of `stale` that are still as they were found, with their records.
StaleRemoval remove_stale(const StaleFiles& stale, PlacedPackages& placed);

// Whether the entry's package is one Tarrow placed in `folder` for this mod, and is
// gone or has another size or modification time since: a stat, nothing read.
bool placed_package_changed(const PlacedPackages& placed, const QString& folder,
                            const StatusEntry& entry);
// Whether the catalogue gives the entry's package another SHA-256 than the one this
// launcher placed under its file: republished under the same version.
bool placed_package_republished(const PlacedPackages& placed, const QString& folder,
                                const StatusEntry& entry);

// What removing a mod takes from the mods folder.
struct ModRemoval {
    enum Kind {
        Refused,  // the entry names no file of its own: `error` says why
        Take,     // the file is the mod's: `path` goes with the records
        NotThere, // no file: only the mod's record goes
        Others,   // Tarrow placed the file for another mod: only the record goes
    };
    Kind kind = Refused;
    QString file_name, path, error;
};
// `same_file_as`: the earlier entry whose package has this one's file name, if any.
// A file Tarrow knows nothing of is the mod's, as it always was.
ModRemoval removal_of(const PlacedPackages& placed, const QString& folder, const StatusEntry& entry,
                      const QString& same_file_as);
// Deletes a Take's file and its record of placement: empty, or why it failed.
QString remove_mod_file(const ModRemoval& removal, const QString& folder, PlacedPackages& placed);

// Before a package is placed under `file_name`: the name of a file of Tarrow's in
// `folder` that differs from it in letter case only, which the placement replaces.
// Empty when there is none.
QString case_variant(const PlacedPackages& placed, const QString& folder, const QString& file_name);
// After the placement: takes the old spelling away where the file system keeps
// both (a case-sensitive disk), so that the game does not load both.
void drop_case_variant(const QString& folder, const QString& variant, const QString& file_name);

// Placed packages as the store takes them.
std::vector<ModStore::Package> store_packages(const std::vector<PlacedPackages::Package>& placed);
// Makes `folder` this server's set (ModStore::switch_to), the catalogue's `entries`
// naming the objects it wants. What is linked in with the hash its entry gives is
// recorded as placed, so that it is neither read nor fetched again. Failures are
// reported on stdout: what could not be switched stays as it was.
ModStore::Switched switch_mods(ModStore& store, PlacedPackages& placed, const QString& folder,
                               const std::vector<StatusEntry>& entries,
                               const std::atomic<bool>* stop = nullptr,
                               ModStore::Reads reads = ModStore::Reads::Allowed);
// The status after a switch that changed the folder, and a status that follows it
// (`switched` empty: none came before).
QString switched_text(int packages);
QString after_switch(const QString& switched, const QString& status);
