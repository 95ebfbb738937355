#pragma once

// Several servers on one game: the packages Tarrow places live once in a store on
// the game's drive, outside every folder the game mounts, named by content; the
// mods folder holds hard links of the active server's set (or, where the drive
// cannot link, the files themselves, moved between the store and the folder).
//
// The store's index says which files in the mods folder are links Tarrow made and
// which objects each server's set uses. Every launcher on the game shares it: one
// holds it at a time (a lock file), and it is replaced in one step. A damaged
// index means nothing is known: objects are then taken again only once they are
// read and found whole, and nothing is ever deleted on its word.

#include "../common/file_name.h"
#include "placement.h"

#include <QByteArray>
#include <QHash>
#include <QLockFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class ModStore {
public:
    // A launcher's server: the catalogue it reads, and its key when it has one.
    struct Server {
        QString id;
        QString catalogue;
        // A file of the launcher's own: when it is gone, so is the launcher.
        QString launcher;
    };
    static Server server_of(const QString& catalogue_url, const QString& key,
                            const QString& launcher_file);

    // What the index is named, in the store.
    static constexpr char INDEX_FILE[] = "store.json";
    // Objects no server has used this long are offered for deletion.
    static constexpr qint64 UNUSED_SECONDS = 30 * 24 * 3600;
    // Or a week after their last use, when their launcher is no longer where it was:
    // a folder the player only moved is back in use before then, and says where.
    static constexpr qint64 GONE_SECONDS = 7 * 24 * 3600;

    ModStore(QString mods_folder, QString store_folder, Server server);
    ~ModStore();
    ModStore(const ModStore&) = delete;
    ModStore& operator=(const ModStore&) = delete;

    // Takes the store for this launcher until it is destroyed: while another holds
    // it, `waiting` is called about every `poll_ms` and ends the wait by returning
    // false. False when the wait ended or the store cannot be made; error() says why.
    bool open(const std::function<bool()>& waiting = {}, int poll_ms = 200);
    const QString& error() const { return error_; }
    // Whether open() failed because another launcher holds the store.
    bool held_elsewhere() const { return held_elsewhere_; }
    // For tests: a drive that refuses hard links, as FAT drives do.
    void refuse_links(bool refuse) { refuse_links_ = refuse; }

    // A package as it stands in the mods folder.
    struct Package {
        QString file_name;
        QByteArray sha256; // lower-case hex; empty when the catalogue gives none
        FileStamp stamp;
    };
    // What a server wants in the mods folder under a file name.
    struct Wanted {
        QString file_name;
        QByteArray sha256;
    };
    struct Switched {
        int taken_out = 0;           // other servers' links taken out of the mods folder
        std::vector<Package> linked; // this server's packages linked in
        int active = 0;              // this server's packages in the mods folder now
        QStringList failures;        // "name: reason"
        bool changed() const { return taken_out > 0 || !linked.empty(); }
    };
    // Makes the mods folder this server's set plus the player's own files. First
    // `placed`, what this launcher placed and still stands, is taken into the store
    // (a mods folder of a launcher that had no store). The set is the server's last
    // one; where `catalogue` names a file, the object with its hash is taken instead
    // when the store holds it, so a package another server brought is not fetched
    // again. A file in the mods folder that is not a standing link is never touched.
    // An object the index does not vouch for is read first, unless `reads` is None
    // (the window's thread): it is then left to a sync.
    enum class Reads { Allowed, None };
    Switched switch_to(const std::vector<Package>& placed,
                       const std::vector<Wanted>* catalogue = nullptr,
                       const std::atomic<bool>* stop = nullptr, Reads reads = Reads::Allowed);
    // Packages just placed in the mods folder join the store and this server's set;
    // why the index could not be saved, if it could not.
    QString adopt(const std::vector<Package>& placed);
    // The same, the index saved only at the next flush(): many batches of a sync
    // one write, at the rhythm of the records of placed packages. A kill before the
    // flush loses nothing: the next switch takes what those records name.
    void adopt_unsaved(const std::vector<Package>& placed);
    QString flush();
    // Files taken from the mods folder (a stale package, a removed mod) leave this
    // server's set; their objects go too when no other server uses them. Why the
    // index could not be saved, if it could not.
    QString release(const QStringList& file_names);

    // Objects of the store that no server counts on: none of the servers of a
    // launcher still there used them in the last 30 days, and none is in the mods
    // folder.
    struct Unused {
        struct Object {
            QString id, name; // `name`: the file name it was last known under
            qint64 bytes = 0;
            FileStamp stamp;
        };
        std::vector<Object> objects;
        qint64 bytes = 0;       // of the objects above
        qint64 store_bytes = 0; // of all the store's objects
        QStringList names() const;
    };
    Unused unused(qint64 now_seconds) const;
    // Deletes those of `unused` that are still unused and as they were found:
    // the names of those deleted, and "name: reason" for those that would not go.
    QStringList remove(const Unused& unused, qint64 now_seconds, QStringList* failures);

    // Whether the mods folder holds links of another server's set: a switch would
    // take them out.
    bool others_active() const;
    // The files of `server`'s set (case-folded) that lie in the store, not in the
    // mods folder: parked while another server's set is active. Read from the index
    // as it stands, without taking the store.
    static QSet<QString> parked(const QString& mods_folder, const QString& store_folder,
                                const Server& server);
    // How the store names a file: the same for any case.
    static QString key_of(const QString& file_name) { return file_key(file_name); }

    // How many of the mods folder's files are links of this store (for tests and
    // the benchmark).
    int links() const;

private:
    struct Object {
        FileStamp stamp; // of its file in the store, its size the object's
        QString name;
    };
    struct Link {
        QString file_name, object;
        FileStamp stamp;
    };
    struct Member {
        QString file_name, object;
    };
    struct ServerRecord {
        QString catalogue, launcher;
        qint64 used = 0;
        QHash<QString, Member> set; // by case-folded file name
    };

    void load();
    // Why the index could not be read, if it could not: nothing is known then.
    QString read_index();
    QString save();
    QString object_id(const Package& package) const;
    QString object_path(const QString& id) const;
    QString mods_file(const QString& file_name) const;
    // Whether the mods folder's file is as it was when it was stamped.
    bool stands(const QString& file_name, const FileStamp& stamp) const;
    bool link_stands(const Link& link) const { return stands(link.file_name, link.stamp); }
    // The object's file in the store, whole: recorded as it is (unless `read_anyway`),
    // or (reads allowed) read and found to hold its name's hash.
    bool object_present(const QString& id, const std::atomic<bool>* stop, Reads reads,
                        bool read_anyway = false);
    QString take_out(const Link& link);
    QString link_in(const QString& object, const QString& file_name, FileStamp* stamp);
    QString store_link(const QString& file_name, const QString& object);
    void adopt_locked(const std::vector<Package>& placed);
    QSet<QString> in_use(qint64 now_seconds) const;
    // Deletes the objects' files where no server counts on them any more.
    void drop_unused(const QSet<QString>& ids);
    // This server's set: the links in the mods folder but `others`, other servers'
    // links that could not be taken out.
    void record_set(const QSet<QString>& others = {});
    // This server's record, marked as used now.
    ServerRecord& my_record();

    QString mods_, store_;
    Server server_;
    std::unique_ptr<QLockFile> lock_;
    QString error_;
    bool refuse_links_ = false;
    bool held_elsewhere_ = false;
    mutable std::mutex mutex_; // the job's thread and its placement thread
    bool unsaved_ = false;
    QHash<QString, Object> objects_;
    QHash<QString, Link> links_; // by case-folded file name
    QHash<QString, ServerRecord> servers_;
};
