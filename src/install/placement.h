#pragma once

// Where packages go in the mods folder, and Tarrow's own record of what it placed
// there: what makes a sync's quick check, the clean-up of stale packages and a
// removal that takes only its own file possible.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <vector>

// Puts the downloaded file at the destination in one step: the old file stays
// until the new one is complete beside it, under a temporary name in the same folder.
// Returns an error description, empty on success.
// The staged copy is flushed to disk before it takes the real name; the new name is
// durable after sync_folder() of the destination's folder.
QString place_file(const QString& source, const QString& destination);

// What a package is staged as beside its destination.
inline constexpr char STAGED_SUFFIX[] = ".tarrow-part";
// Removes staged files that a crash left in the folder; nothing else is touched.
void remove_staged_files(const QString& folder);

// A file's size and modification time, as precisely as its file system keeps them.
struct FileStamp {
    qint64 size = -1;
    qint64 modified = 0; // in the file system's own ticks
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const QString& path);

// The packages Tarrow placed in the mods folder, mirrored in a JSON file of its
// own beside the records file. A missing, damaged or foreign file means nothing is
// known: every package is then checked in full once. Shared by the UI thread and
// the jobs; one lock guards each whole operation, file access included.
class PlacedPackages {
public:
    explicit PlacedPackages(QString file_path);

    struct Package {
        QString file_name, mod_id, version;
        FileStamp stamp;
        QByteArray sha256; // lower-case hex; empty when unknown
    };
    void load();
    // By file name, ignoring case as Windows does.
    std::optional<Package> find(const QString& file_name) const;
    std::vector<Package> all() const;
    // Records the packages, replacing those of the same file names, and rewrites the
    // file once; a write failure is reported on stdout.
    void put(const std::vector<Package>& packages);
    void remove(const QStringList& file_names);

    // Stale files the player chose to keep, and the catalogue they were asked under:
    // not asked about again until the catalogue changes.
    struct Declined {
        QByteArray catalogue;
        QStringList files;
    };
    Declined declined() const;
    void decline(const Declined& declined);

private:
    QString write_locked() const;
    QString path_;
    mutable std::mutex mutex_;
    QHash<QString, Package> packages_; // by case-folded file name
    Declined declined_;
};
