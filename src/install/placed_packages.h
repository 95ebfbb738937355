#pragma once

// Tarrow's own record of the packages it placed, in which mods folder: what makes
// a sync's quick check, the clean-up of stale packages and a removal that takes
// only its own file possible.

#include "placement.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <vector>

// Mirrored in a JSON file of its own beside the records file. A missing, damaged
// or foreign file means nothing is known: every package is then checked in full
// once. Shared by the UI thread and the jobs; one lock guards each whole
// operation, file access included.
class PlacedPackages {
public:
    explicit PlacedPackages(QString file_path);

    struct Package {
        QString folder; // the mods folder it was placed in
        QString file_name, mod_id, version;
        FileStamp stamp;
        QByteArray sha256; // lower-case hex; empty when unknown
    };
    // Records of the first format name no folder: they are taken as placed in
    // `legacy_folder`, the mods folder of the time, or dropped when it is empty.
    void load(const QString& legacy_folder = {});
    // By folder and file name, ignoring case as Windows does.
    std::optional<Package> find(const QString& folder, const QString& file_name) const;
    // Those placed in `folder`, by file name.
    std::vector<Package> all(const QString& folder) const;
    // Records the packages, replacing those of the same folder and file names, and
    // rewrites the file once; a write failure is reported on stdout.
    void put(const std::vector<Package>& packages);
    // The same in memory only, for a later flush(): many packages a file. Any write
    // then writes them too.
    void set(const std::vector<Package>& packages);
    void flush();
    void remove(const QString& folder, const QStringList& file_names);

    // Stale files the player chose to keep, and the catalogue they were asked under:
    // not asked about again until the catalogue changes.
    struct Declined {
        QByteArray catalogue;
        QStringList files;
    };
    Declined declined() const;
    void decline(const Declined& declined);

private:
    QString write_locked();
    QString path_;
    mutable std::mutex mutex_;
    QHash<QString, Package> packages_; // by folder and case-folded file name
    Declined declined_;
    bool dirty_ = false; // set() since the last write
};
