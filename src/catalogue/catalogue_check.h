#pragma once

#include "../common/minisign.h"
#include "../common/worker.h"
#include "../transfer/request.h"

#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

class ModRecords;
struct CatalogueOutcome;
struct StatusEntry;
class StatusTable;

// The row of a package this server placed that waits in the store for its turn.
inline constexpr char16_t PARKED_STATUS[] = u"未启用（其他服务器）";

struct CheckSettings {
    QUrl catalogue_url;
    nlohmann::ordered_json fallback_mods;
    QString local_version;
    int timeout_ms = 8000;
    // A check of the window's own while it is idle: nothing on screen changes unless
    // the catalogue did.
    bool quiet = false;
    // The validators of the catalogue on screen, for a quiet check: a host that
    // answers 304 costs one small request, and nothing changes.
    QByteArray if_none_match, if_modified_since;
    // When set, only a document that `key` signed is used: its signature is fetched
    // from the catalogue's address + ".minisig" and checked before anything is
    // parsed. Without a readable key nothing is used.
    bool signed_only = false;
    std::optional<minisign::PublicKey> key;
    // Whether the package of an entry the records call up to date is gone or changed
    // since it was placed: its row then says "需修复" (a stat a package; unset: never).
    std::function<bool(const StatusEntry&)> needs_repair;
    // Whether the catalogue names other bytes for such an entry than those placed:
    // republished under the same version. Its row then says "更新可用".
    std::function<bool(const StatusEntry&)> republished;
    // Made for each check from the store as it stands then: whether such an entry's
    // package lies in the store while another server's set is in the mods folder.
    // Its row then says PARKED_STATUS, and a sync or a start puts it back.
    std::function<std::function<bool(const StatusEntry&)>()> parked;
    // Keeps the newest signing time accepted, so that an older catalogue replayed
    // later is refused.
    QString signed_time_file;
};

// Marks the entries the records call up to date, or marked so before, by what
// stands of their placed packages now: "最新", "更新可用" (republished under the same
// version), "需修复" or PARKED_STATUS. Whether any is not "最新".
bool mark_placed_packages(StatusTable& table, const CheckSettings& settings);

// Why a fetched document and signature are not to be used, if they are not;
// otherwise its signing time. `newest` is the newest time accepted before; `now`
// the launcher's own clock, in seconds since 1970: a signature more than a day
// ahead of it was made under a wrong clock, and taken would lock out every later
// catalogue until that date.
struct SignatureCheck {
    QString error;
    qint64 timestamp = 0;
};
SignatureCheck check_signature(const minisign::PublicKey& key, const QByteArray& document,
                               const QByteArray& signature_file, const QString& file_name,
                               qint64 newest, qint64 now);
// The newest signing time accepted, 0 when none is known.
qint64 read_signed_time(const QString& path);
// Raises the kept time to `timestamp`; never lowers it. Returns why it could not
// be kept, empty when it was.
QString keep_signed_time(const QString& path, qint64 timestamp);

// Fetches the catalogue and, under a key, its signature in the same round trip;
// verifies it over its exact bytes and evaluates it against the records. The part
// of a check that the window shows, and what a sync asks first.
class CatalogueFetch : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        None,
        Unreachable, // no document came
        Unreadable,  // a document came that is not to be used: `reason` says why
    };
    struct Outcome {
        Failure failure = Failure::None;
        QString reason = {};
        std::shared_ptr<const CatalogueOutcome> catalogue = {}; // set without a failure
        // A signed catalogue whose signing time could not be kept: why.
        QString unkept_time = {};
        // The host said the catalogue on screen is current (304).
        bool unchanged = false;
    };
    CatalogueFetch(CheckSettings settings, const ModRecords& records,
                   QNetworkAccessManager* network, QObject* parent = nullptr);
    void start();

signals:
    void finished(const CatalogueFetch::Outcome& outcome);

private:
    struct Body : transfer::BytesSink {
        transfer::Version version;
        bool done = false;
    };
    // `conditional`: under the validators of the catalogue on screen, if any.
    transfer::Request* get(const QUrl& url, qint64 cap, Body& body,
                           void (CatalogueFetch::*ended)(const transfer::Result&),
                           bool conditional = false);
    void fetch_signature();
    void document_ended(const transfer::Result& result);
    void signature_ended(const transfer::Result& result);
    // Once both the document and its signature are in.
    void verify_and_evaluate();
    void end(Outcome outcome);

    CheckSettings settings_;
    const ModRecords& records_;
    QNetworkAccessManager* network_;
    Body document_;
    Body signature_;
    transfer::Request* signature_request_ = nullptr;
    QString signature_error_;         // why the signature could not be fetched
    QByteArray etag_, last_modified_; // of the document
    Outcome document_failure_;
    bool ended_ = false;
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
    void ended(const CatalogueFetch::Outcome& outcome);
    // Every check ends with a control-state evaluation, whatever happened.
    void conclude();

    CheckSettings settings_;
    const ModRecords& records_;
    bool quiet_ = false;
};

// What the window is told of a fetch, for a worker to post: the outcome, the
// summary text and a launcher update, or the failure. The diagnostic line goes
// to standard output at once.
std::function<void(UiPort*)> report_fetch(const CatalogueFetch::Outcome& outcome,
                                          bool quiet = false);
