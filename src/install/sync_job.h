#pragma once

#include "install_job.h"

// The sync button: brings every mod of the catalogue in line. A mod that is not
// installed or older is fetched, and so is one whose package is gone from the mods
// folder or differs from the size or hash the catalogue gives; an entry that
// cannot be fetched is a failure without any transfer.
class SyncJob : public PackageJob {
    Q_OBJECT
public:
    // `entries` in the list's order.
    SyncJob(std::vector<StatusEntry> entries, QString mods_path, ModRecords& records,
            InstallSettings settings, UiPort* ui, QObject* ui_context,
            const CancelSwitch* cancel = nullptr);

protected:
    void run() override;
    void package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) override;

private:
    struct Step {
        StatusEntry mod;
        QString file_name;
        InstallKind kind = InstallKind::UpToDate; // a repair
        QString failure;                          // why it was not brought in line
    };

    // Decides what each entry needs; hashes the installed packages whose hash
    // the catalogue gives, with the bytes counted on the progress bar.
    void plan();
    void next();
    void summarise();
    void cancelled();

    std::vector<StatusEntry> entries_;
    std::vector<Step> steps_; // entries with something to do, in list order
    size_t current_ = 0;
    int fetches_ = 0;  // steps to fetch
    int position_ = 0; // of the fetch under way, from 1
    int succeeded_ = 0;
};
