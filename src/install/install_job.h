#pragma once

#include "../catalogue/catalogue.h"
#include "../catalogue/catalogue_check.h"
#include "../common/worker.h"

#include "../transfer/package_fetch.h"
#include "mod_file_name.h"
#include "mods_folder.h"

#include "../catalogue/mod_records.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

// A transfer that still stalls after its last retry fails as a network failure.
struct InstallSettings : TransferLimits {
    QString temp_dir = QStringLiteral("temp_mod_downloads");
    // Set when the catalogue is signed: its size and SHA-256 are then what makes a
    // package authentic, so an entry without them is not fetched.
    bool require_published_hash = false;
    // Where the catalogue is read again: before a sync, and once when the main host
    // serves other bytes than it names. Not read again when absent.
    std::optional<CheckSettings> catalogue;
    // The game's program: while it runs it holds its packages open, and what has
    // arrived waits for it to exit. Empty: never waited for.
    QString game_exe = {};
    // How long a package that another program holds open is waited for.
    int held_open_wait_ms = 60'000;
    // The store every launcher of the game shares, and this launcher's server in it.
    // Empty: packages live in the mods folder alone.
    QString store_folder = {};
    ModStore::Server server = {};
    // False: as on a drive that cannot link files (tests).
    bool hard_links = true;
    // The program's swarm, for packages whose catalogue entry names one; none: HTTP only.
    SwarmSession* swarm = nullptr;
    // How long a package's swarm may take to deliver before HTTP takes over.
    SwarmDownload::Timing swarm_timing = {};
};

// What the download button does with a mod, and so what the sync does with it.
enum class InstallKind { Fresh, Update, UpToDate };
// Unlike the list's status, "not installed" comes first: such a mod is always fetched.
InstallKind install_kind(const StatusEntry& mod);
// The status text that announces a fetch of the kind.
QString install_text(InstallKind kind, const QString& name);

// For each entry, the name of an earlier one whose package has the same file name
// (ignoring case, as Windows does), empty where there is none: two such entries
// would overwrite each other's package.
std::vector<QString> same_file_owners(const std::vector<StatusEntry>& entries);

// Fetches one package and places it in the mods folder, then records it: the
// steps that the download of one mod and the sync of all share, one package at a time.
class PackageJob : public Worker {
    Q_OBJECT
protected:
    // `cancel`, if given, stops a transfer; a package that has arrived whole is
    // placed all the same.
    PackageJob(QString mods_path, ModRecords& records, PlacedPackages& placed,
               InstallSettings settings, UiPort* ui, QObject* ui_context,
               const CancelSwitch* cancel);
    ~PackageJob() override;

    enum class Ending { Installed, Failed, Cancelled };
    struct Failure {
        bool network = false;
        QString text;
        QString details = {}; // how the other hosts failed, a line each
        // What the player is told.
        QString message() const;
    };
    // Why `mod` cannot be fetched under `file` at all, if it cannot.
    std::optional<Failure> unfetchable(const StatusEntry& mod, const ModFileName& file,
                                       const QString& same_file_as) const;

    // Downloads `mod` into the temporary file `temp_name` and places it under
    // `file_name`, posting the status texts on the way; then package_ended() with the
    // outcome. Transfers into different temporary files may run at once; the packages
    // that arrive whole are placed in the order they arrive, off the job's thread, so
    // that the transfers go on meanwhile; those that arrived during a placement are
    // placed together after it, with one flush of the folder and one records write.
    void fetch(const StatusEntry& mod, const QString& file_name, const QString& temp_name);
    // Posts the ending's status text (none for a cancel) and calls package_ended().
    void end_package(const StatusEntry& mod, Ending ending, const Failure& failure);
    virtual void package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) = 0;
    // A transfer's progress; shown on the bar as it stands unless overridden.
    virtual void transfer_progress(const StatusEntry& mod, qint64 received, qint64 total);
    // An update that takes `reused` bytes of the package from the old file; shown in
    // the bar's caption unless overridden.
    virtual void transfer_planned(const StatusEntry& mod, qint64 reused, qint64 size);
    static QString reused_text(qint64 reused, qint64 size);
    // Of a package coming through its swarm, `bytes` came from other players so far.
    virtual void transfer_from_peers(const StatusEntry& mod, qint64 bytes, qint64 size);
    static QString peers_text(qint64 bytes, qint64 size);
    int transfers() const { return int(transfers_.size()); }
    // Whether a package is being placed or waits to be.
    bool placing() const { return !placing_.empty() || !arrived_.empty(); }
    // How often a running game is looked for while packages wait for it.
    static constexpr int GAME_POLL_MS = 500;
    // How often a package held open by another program is tried again, and how
    // soon a cancel ends that wait.
    static constexpr int HELD_POLL_MS = 500;
    static constexpr int CANCEL_POLL_MS = 50;
    const QString& mods_path() const { return mods_path_; }
    // Set once the player has cancelled, for work that does not wait on events.
    const std::atomic<bool>* cancel_flag() const {
        return cancel_ ? &cancel_->requested() : nullptr;
    }
    bool cancel_requested() const {
        const std::atomic<bool>* flag = cancel_flag();
        return flag && *flag;
    }
    // Removes what is left of the downloads, lifts the busy state, starts a new check.
    void clean_up();
    // Takes the store, waiting while another launcher holds it, and makes the mods
    // folder this server's set, `entries` naming what the catalogue wants. False
    // when the job is to stop: cancelled while waiting (cancel_requested()), the
    // game runs with another server's set, or the folder could not be switched
    // (said so). Without a store, true.
    bool enter_store(const std::vector<StatusEntry>& entries);
    // Whether the mod's package stands in the mods folder under `file_name` as it was
    // placed with the hash the catalogue gives (by this launcher, or linked in from the
    // store for another server's): whole without a read or a fetch.
    bool placed_as_wanted(const StatusEntry& mod, const QString& file_name) const;
    // Packages found whole in the mods folder by their hash: recorded as placed, and
    // this server's set in the store from now on, so that another server's switch
    // takes them out as it does those fetched.
    void found_whole(const std::vector<PlacedPackages::Package>& packages);
    // The store while the job holds it; null without one.
    ModStore* store() { return store_.get(); }
    // The placement has ended first: its last records go into the index.
    void leave_store() {
        stop_placing();
        store_.reset();
    }
    // The status that announced the switch; empty when nothing changed.
    const QString& switched() const { return switched_; }
    // Whether the drives have room to fetch and place packages of `bytes` in all: when not,
    // says so in a dialog, a line a drive, and nothing is asked of any server.
    bool room_for(qint64 bytes);
    const InstallSettings& settings() const { return settings_; }
    ModRecords& records() { return records_; }
    // The job's one network manager, so that its connections are reused.
    QNetworkAccessManager* network();

    // The temporary file of the download button, in the temporary folder.
    static constexpr char TEMP_FILE[] = "temp_file_for_copy.pak";

private:
    struct Transfer {
        StatusEntry mod;
        QString file_name;
        QString temp_path;
        // A PackageFetch, or the catalogue's fetch when read again.
        QObject* download = nullptr;
    };

    // Fetches the package, showing its progress and retries, with the cancel connected.
    void start_fetch(Transfer& transfer);
    Transfer* find_transfer(QObject* download);
    void downloaded(QObject* download, bool file_created, PackageFetch::Outcome outcome,
                    const QString& description, const QString& details = {});
    // What one placement puts in the mods folder: the packages that arrived
    // during the last one, with one flush of the folder.
    struct Batch {
        bool sweep = false;
        std::vector<std::pair<QString, QString>> files; // temporary file, destination
        std::vector<ModRecords::Record> records;
        std::vector<PlacedPackages::Package> packages;
    };
    void place_next();
    // Holds what has arrived until the game exits, or the job is cancelled.
    bool game_running();
    void wait_for_game();
    void game_wait_tick();
    // The placement thread's loop, and one batch on it, a result by file.
    struct Placed {
        QString error; // empty: in place
        bool cancelled = false;
    };
    void place_batches();
    std::vector<Placed> place(Batch& batch);
    // Lets the placement under way end, its records written, and the thread go.
    void stop_placing();
    // Writes what the placement recorded: the records, then the store's index.
    void flush_records();
    void placed(const std::vector<Placed>& results);
    void finish_package(const Transfer& transfer, Ending ending, const Failure& failure);
    // The main host served other bytes: the catalogue, read again, may name them now.
    void read_catalogue_again(Transfer transfer, const Failure& failure);

    QString mods_path_;
    ModRecords& records_;

protected:
    PlacedPackages& placed_;

private:
    InstallSettings settings_;
    const CancelSwitch* cancel_;
    QNetworkAccessManager* network_ = nullptr; // made on the job's thread
    Hosts hosts_;                              // of every transfer of the job
    std::vector<Transfer> transfers_;          // under way
    std::deque<Transfer> arrived_;             // whole, waiting to be placed
    QTimer* game_wait_ = nullptr;              // while the game runs
    QElapsedTimer game_checked_;               // since the last look for it
    std::vector<Transfer> placing_;
    // A Qt thread, not a bare one: Qt's per-thread data for a thread it did not
    // start crashed at the thread's end under Windows. One for the job.
    std::unique_ptr<QThread> placer_;
    std::mutex placer_mutex_;
    std::condition_variable placer_wake_;
    std::optional<Batch> batch_; // for the placement thread to take
    bool placer_stopping_ = false;
    // How often the records are written while packages keep coming.
    static constexpr int RECORDS_INTERVAL_MS = 250;
    QSet<QString> temp_paths_;  // every temporary file of the job
    bool file_created_ = false; // by any download of the job
    bool swept_ = false;        // the mods folder, of staged files
    QSet<QString> read_again_;  // mods whose catalogue entry was read again
    std::unique_ptr<ModStore> store_;
    QString switched_;
};

// The download button: installs or updates one mod.
class InstallJob : public PackageJob {
    Q_OBJECT
public:
    // `same_file_as`: the earlier entry of the catalogue with the same file name, if any.
    InstallJob(StatusEntry mod, QString same_file_as, QString mods_path, ModRecords& records,
               PlacedPackages& placed, InstallSettings settings, UiPort* ui, QObject* ui_context,
               const CancelSwitch* cancel = nullptr);

protected:
    void run() override;
    void package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) override;

private:
    // Whether the mod's package is already whole in the mods folder: as placed, or
    // read and found to hold the catalogue's hash (then recorded as placed).
    bool whole_in_place(const StatusEntry& mod, const QString& file_name);
    StatusEntry entry_;
    QString same_file_as_;
};
