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

// Downloads one mod package and places it in the mods folder, then records it.
// Works on its own copy of the status entry and the mods folder path.
class InstallJob : public Worker {
    Q_OBJECT
public:
    // `cancel`, if given, stops the transfer; a package that has arrived whole is
    // placed all the same.
    InstallJob(StatusEntry mod, QString mods_path, ModRecords& records, InstallSettings settings,
               UiPort* ui, QObject* ui_context, const CancelSwitch* cancel = nullptr);

protected:
    void run() override;

private:
    struct Failure {
        bool network;
        QString text;
    };

    QString temp_file_path() const;
    QString download_text() const;
    void download();
    void downloaded(PackageDownload::Outcome outcome, const QString& description);
    void install();
    void fail(const Failure& failure);
    void cancelled();
    // Removes the temporary download, lifts the busy state and starts a new check.
    void clean_up();
    void post_status(const QString& text);

    StatusEntry mod_;
    QString mods_path_;
    ModRecords& records_;
    InstallSettings settings_;
    QString file_name_;
    PackageDownload* download_ = nullptr;
    const CancelSwitch* cancel_;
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
