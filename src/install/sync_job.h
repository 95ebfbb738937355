#pragma once

#include "install_job.h"

// The sync button: brings every mod of the catalogue in line. A mod that is not
// installed or older is fetched, and so is one whose package is gone from the mods
// folder or differs from the size or hash the catalogue gives; an entry that
// cannot be fetched is a failure without any transfer.
class SyncJob : public PackageJob {
    Q_OBJECT
public:
    // `entries` in the list's order. Where the settings say where the catalogue is,
    // it is read first and its entries are used instead; one that cannot be read
    // stops the sync before anything is done.
    SyncJob(std::vector<StatusEntry> entries, QString mods_path, ModRecords& records,
            PlacedPackages& placed, InstallSettings settings, UiPort* ui, QObject* ui_context,
            const CancelSwitch* cancel = nullptr);
    // Reads every installed package whose hash the catalogue gives, even those whose
    // size and modification time are as Tarrow placed them.
    void set_full_check(bool full) { full_check_ = full; }
    // The file-name collisions of the entries, as the last check worked them out
    // (same_file_owners); worked out here when not given.
    void set_same_file_owners(std::vector<QString> owners) { owners_ = std::move(owners); }
    // Whether the catalogue lists its mods: only then can it make a package stale.
    void set_catalogue_names_mods(bool names) { catalogue_names_mods_ = names; }

protected:
    void run() override;
    void sync(); // with the entries as they now stand
    void package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) override;

private:
    // Packages in flight at once: enough to keep a link of tens of ms busy
    // between the end of one package and the start of the next.
    static constexpr int MAX_TRANSFERS = 4;

    struct Step {
        StatusEntry mod;
        QString file_name;
        InstallKind kind = InstallKind::UpToDate; // a repair
        QString failure;                          // why it was not brought in line
        int slot = 0;                             // its temporary file, from 1; 0: not fetched
        qint64 received = 0, total = -1;          // of its transfer
        qint64 reused = 0;                        // bytes taken from the old package
        qint64 from_peers = 0;                    // bytes from other players
        bool ended = false;
    };

    // Decides what each entry needs; hashes the installed packages whose hash
    // the catalogue gives, with the bytes counted on the progress bar.
    void plan();
    // Starts transfers while there is room and work, and ends the sync after the last.
    void pump();
    void transfer_progress(const StatusEntry& mod, qint64 received, qint64 total) override;
    void transfer_planned(const StatusEntry& mod, qint64 reused, qint64 size) override;
    void transfer_from_peers(const StatusEntry& mod, qint64 bytes, qint64 size) override;
    void post_caption();
    // What a step adds to the bar: the bytes that came, and its size (-1: unknown).
    struct Share {
        qint64 received, size;
    };
    static Share share(const Step& step);
    // Adds (+1) or takes away (-1) the step's share of the sums below, so that each
    // transfer's progress costs the same however many packages the sync has.
    void tally(const Step& step, int sign);
    void summarise();
    // Offers the packages the catalogue no longer uses for deletion.
    void offer_stale();
    void cancelled();

    std::vector<StatusEntry> entries_;
    std::vector<Step> steps_;        // entries with something to do, in list order
    QHash<QString, size_t> step_of_; // by mod id, for the steps to fetch
    std::vector<int> free_slots_;
    size_t next_ = 0; // the next step to start
    int fetches_ = 0; // steps to fetch
    int done_ = 0;    // fetches ended, placed or failed
    int succeeded_ = 0;
    qint64 received_ = 0, known_size_ = 0; // of the steps fetched
    int unknown_sizes_ = 0;
    // A share of the transfers under way: their bytes of one kind, of their sizes.
    struct Figure {
        qint64 bytes = 0, of = 0;
        // The step's bytes of this kind are now `value`, of a package of `size`.
        void set(qint64& step, qint64 value, qint64 size);
    };
    Figure reused_;     // taken from the old packages of the updates from chunks
    Figure peers_;      // from players, of the packages through a swarm
    bool over_ = false; // summarised or cancelled
    bool full_check_ = false;
    bool catalogue_names_mods_ = false;
    // The newer launcher the catalogue offers, offered once the job is over: a sync
    // with nothing to do ends without the check that would offer it.
    std::optional<LauncherPackage> launcher_;
    std::optional<QString> launcher_url_;
    std::vector<QString> owners_;
};
