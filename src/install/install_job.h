#pragma once

#include "../catalogue/catalogue.h"
#include "../common/worker.h"

#include "package_download.h"

class ModRecords;

struct InstallSettings {
    QString temp_dir = QStringLiteral("temp_mod_downloads");
    // A package transfer that receives nothing for 30 seconds has stalled, so a
    // silent server cannot hold the job and the busy state for ever; after the
    // last retry it fails as a network failure.
    int stall_timeout_ms = 30000;
    // Fewer than slow_bytes in slow_window_ms is a stall too.
    qint64 slow_bytes = 1024;
    int slow_window_ms = 60000;
    std::vector<int> retry_delays_ms = {1000, 3000, 9000};
};

// Fetches one package and places it in the mods folder, then records it: the
// steps that the download of one mod and the sync of all share, one package at a time.
class PackageJob : public Worker {
    Q_OBJECT
protected:
    // `cancel`, if given, stops a transfer; a package that has arrived whole is
    // placed all the same.
    PackageJob(QString mods_path, ModRecords& records, InstallSettings settings, UiPort* ui,
               QObject* ui_context, const CancelSwitch* cancel);

    enum class Ending { Installed, Failed, Cancelled };
    struct Failure {
        bool network = false;
        QString text;
        // What the player is told.
        QString message() const;
    };

    // Downloads `mod` and places it under `file_name`, posting the status texts on
    // the way; then package_ended() with the outcome.
    void fetch(const StatusEntry& mod, const QString& file_name);
    // Posts the ending's status text (none for a cancel) and calls package_ended().
    void end_package(const StatusEntry& mod, Ending ending, const Failure& failure);
    virtual void package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) = 0;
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

private:
    QString temp_file_path() const;
    QString download_text() const;
    void downloaded(PackageDownload::Outcome outcome, const QString& description);
    void install();

    QString mods_path_;
    ModRecords& records_;
    InstallSettings settings_;
    const CancelSwitch* cancel_;
    StatusEntry mod_; // the package under way
    QString file_name_;
    QNetworkAccessManager* network_ = nullptr; // made on the job's thread
    PackageDownload* download_ = nullptr;
    bool file_created_ = false; // by any download of the job
    bool swept_ = false;        // the mods folder, of staged files
};

// The download button: installs or updates one mod.
class InstallJob : public PackageJob {
    Q_OBJECT
public:
    InstallJob(StatusEntry mod, QString mods_path, ModRecords& records, InstallSettings settings,
               UiPort* ui, QObject* ui_context, const CancelSwitch* cancel = nullptr);

protected:
    void run() override;
    void package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) override;

private:
    StatusEntry entry_;
};

// Puts the downloaded file at the destination in one step: the old file stays
// until the new one is complete beside it, under a temporary name in the same folder.
// Returns an error description, empty on success.
// The staged copy is flushed to disk before it takes the real name.
QString place_file(const QString& source, const QString& destination);

// What a package is staged as beside its destination.
inline constexpr char STAGED_SUFFIX[] = ".tarrow-part";
// Removes staged files that a crash left in the folder; nothing else is touched.
void remove_staged_files(const QString& folder);
