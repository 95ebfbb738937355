#pragma once

#include "../common/worker.h"

#include <QUrl>

class QNetworkReply;
#include <nlohmann/json.hpp>

class ModRecords;

struct CheckSettings {
    QUrl catalogue_url;
    nlohmann::ordered_json fallback_mods;
    QString local_version;
    int timeout_ms = 8000;
};

// Fetches the catalogue, evaluates it against the records and posts the
// outcome, the summary text, a launcher update and finally a control-state
// evaluation, in that order.
class CatalogueCheck : public Worker {
    Q_OBJECT
public:
    CatalogueCheck(CheckSettings settings, const ModRecords& records, UiPort* ui,
                   QObject* ui_context);

protected:
    void run() override;

private:
    // Takes what has arrived of the body; past the cap, drops it and stops the transfer.
    void take(QNetworkReply* reply);
    void evaluate(const QByteArray& body);
    // Every check ends with a control-state evaluation, whatever happened.
    void conclude();
    void report_unreadable(const QString& error);

    CheckSettings settings_;
    const ModRecords& records_;
    QByteArray body_; // as it arrives
    bool too_large_ = false;
};
