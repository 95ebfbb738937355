#pragma once

#include "../catalogue/catalogue.h"
#include "../common/worker.h"

#include <QElapsedTimer>
#include <QFile>

class ModRecords;
class QNetworkReply;

struct InstallSettings {
    QString temp_dir = QStringLiteral("temp_mod_downloads");
    // A package transfer that receives nothing for this long fails as a network
    // failure, so a stalled server cannot hold the job and the busy state for ever.
    int stall_timeout_ms = 30000;
};

// Downloads one mod package and places it in the mods folder, then records it.
// Works on its own copy of the status entry and the mods folder path.
class InstallJob : public Worker {
    Q_OBJECT
public:
    InstallJob(StatusEntry mod, QString mods_path, ModRecords& records, InstallSettings settings,
               UiPort* ui, QObject* ui_context);

protected:
    void run() override;

private:
    struct Failure {
        bool network;
        QString text;
    };

    QString temp_file_path() const;
    bool open_temp_file();
    void download();
    void on_data();
    void on_finished();
    void install();
    void fail(const Failure& failure);
    // Removes the temporary download, lifts the busy state and starts a new check.
    void clean_up();
    void post_status(const QString& text);

    StatusEntry mod_;
    QString mods_path_;
    ModRecords& records_;
    InstallSettings settings_;
    QString file_name_;
    QFile temp_file_;
    QNetworkReply* reply_ = nullptr;
    QString write_error_;
    bool temp_created_ = false;
    qint64 received_ = 0;
    QElapsedTimer since_progress_;
};

// Puts the downloaded file at the destination in one step: the old file stays
// until the new one is complete beside it, under a temporary name in the same folder.
// Returns an error description, empty on success.
QString place_file(const QString& source, const QString& destination);
