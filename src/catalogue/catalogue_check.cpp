/*
 * Fetches the catalogue and its signature, decides whether they may be used, and tells the window
 * the result. CatalogueFetch runs the two requests, which may end in either order; whichever ends
 * last leads to verify_and_evaluate, and every path leaves through end, which emits one outcome.
 * Under signed_only the bytes pass check_signature before they are parsed, and the newest accepted
 * signing time is kept in a file between runs. mark_placed_packages then corrects the rows by the
 * state of the placed packages. CatalogueCheck wraps a fetch as a worker and posts what
 * report_fetch makes of its outcome.
 */
#include "catalogue_check.h"

#include "../common/diagnostics.h"
#include "../common/file_name.h"
#include "../common/http.h"
#include "../common/proxy_login.h"
#include "catalogue.h"

#include "../common/files.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <mutex>

namespace {
// A 10,000-mod catalogue is about 3 MB: far more than this is not a catalogue,
// and a server streaming without end must not hold the check or fill memory.
constexpr qint64 max_catalogue_bytes = 32 << 20;
// A minisign signature is a few hundred bytes.
constexpr qint64 max_signature_bytes = 4 << 10;
} // namespace

// The records and the network are borrowed, so both must outlive the fetch.
CatalogueFetch::CatalogueFetch(CheckSettings settings, const ModRecords& records,
                               QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), records_(records), network_(network) {}

void CatalogueFetch::end(Outcome outcome) {
    // The first outcome wins; a later call does nothing, so listeners hear `finished` once.
    if (std::exchange(ended_, true))
        return;
    if (signature_request_) { // the document failed: the fetch ends now
        // Disconnecting keeps signature_ended from running after the end. It also cuts off the
        // handler in get that would have deleted the request, so that is done here.
        signature_request_->disconnect(this);
        signature_request_->deleteLater();
        signature_request_ = nullptr;
    }
    emit finished(outcome);
}

void CatalogueFetch::start() {
    // Both refusals below emit `finished` before start returns, so a listener must be connected
    // before calling it.
    if (!http::is_web_url(settings_.catalogue_url))
        return end({Failure::Unreachable,
                    QStringLiteral("不支持的地址: %1").arg(settings_.catalogue_url.toString())});
    if (settings_.signed_only && !settings_.key)
        return end({Failure::Unreadable, QStringLiteral("启动器内置的公钥无效")});
    get(settings_.catalogue_url, max_catalogue_bytes, document_, &CatalogueFetch::document_ended,
        true);
    // Both at once, so that the signature costs no round trip of its own; under a
    // validator only for a document that changed.
    if (settings_.if_none_match.isEmpty() && settings_.if_modified_since.isEmpty())
        fetch_signature();
}

void CatalogueFetch::fetch_signature() {
    if (!settings_.signed_only)
        return;
    QUrl url = settings_.catalogue_url;
    // The suffix goes on the path, not on the whole address, so a query stays behind it.
    url.setPath(url.path() + QLatin1String(SIGNATURE_SUFFIX));
    signature_request_ =
        get(url, max_signature_bytes, signature_, &CatalogueFetch::signature_ended);
}

// Starts one request that writes into `body` and calls `ended` when it is over. `body` is held by
// reference until then, so it must be a member of this fetch, not a local.
transfer::Request* CatalogueFetch::get(const QUrl& url, qint64 cap, Body& body,
                                       void (CatalogueFetch::*ended)(const transfer::Result&),
                                       bool conditional) {
    transfer::Ask ask;
    ask.url = url;
    // Counted decoded, so the cap holds for an inflated body too.
    ask.max_bytes = cap;
    ask.identity = false;
    ask.fresh = true; // a republish is seen at once, whatever a CDN on the way keeps
    if (conditional) {
        ask.if_none_match = settings_.if_none_match;
        ask.if_modified_since = settings_.if_modified_since;
    }
    TransferLimits limits;
    limits.stall_timeout_ms = settings_.timeout_ms;
    limits.slow_bytes = 0;
    auto* request =
        new transfer::Request(std::move(ask), body.version, body, limits, network_, this);
    connect(request, &transfer::Request::finished, this,
            [this, request, &body, ended](const transfer::Result& result) {
                // Means ended, not succeeded, and is set before the handler runs, since both
                // handlers read these flags to learn whether the other request is over.
                body.done = true;
                request->deleteLater();
                (this->*ended)(result);
            });
    request->start();
    return request;
}

void CatalogueFetch::document_ended(const transfer::Result& result) {
    using transfer::End;
    switch (result.end) {
    case End::Complete:
        etag_ = result.etag;
        last_modified_ = result.last_modified;
        break;
    // This outcome has no failure and no catalogue either, so a receiver must test `unchanged`
    // before using the pointer.
    case End::NotModified: {
        Outcome unchanged;
        unchanged.unchanged = true;
        return end(std::move(unchanged));
    }
    case End::TooLarge:
        return end({Failure::Unreadable,
                    QStringLiteral("文档过大：超过 %1 MiB").arg(max_catalogue_bytes >> 20)});
    case End::Cut:
        // Broken off once under way, the document cannot be read; never reached,
        // the server is out of reach.
        return end({result.reached ? Failure::Unreadable : Failure::Unreachable, result.reason});
    case End::Missing:
    case End::Refused:
    case End::Busy:
    case End::ServerError:
        return end({Failure::Unreachable, result.reason});
    default:
        return end({Failure::Unreadable, result.reason});
    }
    // No request and not done means the signature was never asked for, as after a start under
    // validators: it is fetched now. If it is still under way, nothing happens here and
    // signature_ended carries on; if it is done, both are in.
    if (settings_.signed_only && !signature_request_ && !signature_.done)
        return fetch_signature();
    if (!settings_.signed_only || signature_.done)
        verify_and_evaluate();
}

void CatalogueFetch::signature_ended(const transfer::Result& result) {
    // The request is already due for deletion by the handler in get, so the pointer is cleared
    // lest end touch it again. A failure is only noted here: if the document fails as well, its
    // own reason is the one reported.
    signature_request_ = nullptr;
    if (result.end == transfer::End::Missing)
        signature_error_ = QStringLiteral("缺少签名");
    else if (result.end == transfer::End::TooLarge)
        signature_error_ =
            QStringLiteral("签名无法读取：超过 %1 KiB").arg(max_signature_bytes >> 10);
    else if (result.end != transfer::End::Complete)
        signature_error_ = QStringLiteral("缺少签名: %1").arg(result.reason);
    if (document_.done)
        verify_and_evaluate();
}

void CatalogueFetch::verify_and_evaluate() {
    if (ended_)
        return;
    SignatureCheck verdict;
    if (settings_.signed_only) {
        if (!signature_error_.isEmpty())
            return end({Failure::Unreadable, signature_error_});
        // The key is present, since start refuses signed_only without one. This must come before
        // the evaluation below, which takes the bytes out of document_.
        verdict = check_signature(
            *settings_.key, document_.bytes, signature_.bytes, settings_.catalogue_url.fileName(),
            read_signed_time(settings_.signed_time_file), QDateTime::currentSecsSinceEpoch());
        if (!verdict.error.isEmpty())
            return end({Failure::Unreadable, verdict.error});
    }
    CatalogueOutcome evaluated =
        evaluate_catalogue(std::exchange(document_.bytes, QByteArray()), records_,
                           settings_.fallback_mods, settings_.local_version);
    if (!evaluated.error.isEmpty())
        return end({Failure::Unreadable, evaluated.error});
    evaluated.etag = etag_;
    // Without a signature the newer version and its update address remain, so report_fetch falls
    // back to the plain update dialog.
    evaluated.last_modified = last_modified_;
    // Only what the key vouches for replaces the program.
    if (!settings_.signed_only)
        evaluated.launcher_package.reset();
    if (mark_placed_packages(evaluated.table, settings_))
        evaluated.needs_update = true;
    auto catalogue = std::make_shared<const CatalogueOutcome>(std::move(evaluated));
    // The signing time is kept only now, after the document was evaluated, so a signed document
    // that cannot be read does not raise it. Failing to keep it does not fail the fetch; the
    // reason travels in unkept_time.
    Outcome outcome{Failure::None, {}, std::move(catalogue)};
    // Without the kept time a restart would take an older catalogue again.
    if (settings_.signed_only)
        outcome.unkept_time = keep_signed_time(settings_.signed_time_file, verdict.timestamp);
    end(std::move(outcome));
}

bool mark_placed_packages(StatusTable& table, const CheckSettings& settings) {
    if (!settings.needs_repair)
        return false;
    const QString parked_status = QString::fromUtf16(PARKED_STATUS);
    std::function<bool(const StatusEntry&)> parked;
    bool marked = false;
    // A copy, because put below writes into the table's own vector during the loop.
    const std::vector<StatusEntry> entries = table.entries();
    for (StatusEntry entry : entries) {
        if (entry.status != u"最新" && entry.status != u"需修复" && entry.status != parked_status)
            continue;
        // Each row is judged afresh from "最新", so one marked "需修复" earlier recovers once its
        // package is in order. Rows that are "未安装" or "更新可用" were skipped above.
        QString status = QStringLiteral("最新");
        if (entry.status == u"最新" && settings.republished && settings.republished(entry)) {
            status = QStringLiteral("更新可用");
            marked = true;
        } else if (settings.needs_repair(entry)) {
            // Made at the first row that needs repair and then reused, so a table with nothing to
            // repair does not ask for it.
            if (!parked && settings.parked)
                parked = settings.parked();
            status = parked && parked(entry) ? parked_status : QStringLiteral("需修复");
            // Set even if the row already had this status: the result says whether something is
            // out of line, not whether something changed.
            marked = true;
        }
        if (status != entry.status) {
            entry.status = std::move(status);
            table.put(std::move(entry));
        }
    }
    return marked;
}

// Diagnostics are printed during this call, while the window is touched only when the returned
// function runs. That function holds copies or a shared pointer, so it may outlive `outcome`.
std::function<void(UiPort*)> report_fetch(const CatalogueFetch::Outcome& outcome, bool quiet) {
    using Failure = CatalogueFetch::Failure;
    const auto unreadable = [](const QString& error) {
        const QString line = QStringLiteral("云端配置解析失败: ") + error;
        print_diagnostic(line);
        return [line](UiPort* ui) {
            ui->set_status(QStringLiteral("❌ 服务器配置解析失败。"));
            ui->catalogue_check_failed(line);
        };
    };
    switch (outcome.failure) {
    case Failure::Unreachable: {
        const QString reason = QStringLiteral("无法连接到服务器: ") + outcome.reason;
        print_diagnostic(reason);
        return [reason](UiPort* ui) {
            ui->set_status(QStringLiteral("❌ 无法连接到服务器，MOD信息获取失败。"));
            ui->catalogue_check_failed(reason);
        };
    }
    case Failure::Unreadable:
        return unreadable(outcome.reason);
    case Failure::None:
        break;
    }
    if (outcome.unchanged) // what the window shows stands
        return [](UiPort*) {};
    const auto catalogue = outcome.catalogue;
    std::function<void(UiPort*)> launcher;
    if (!catalogue->launcher_error.isEmpty())
        launcher = unreadable(catalogue->launcher_error);
    else if (catalogue->launcher_package)
        launcher = [package = *catalogue->launcher_package, url = catalogue->launcher_update_url](
                       UiPort* ui) { ui->offer_launcher_package(package, url); };
    else if (catalogue->newer_launcher)
        launcher = [latest = *catalogue->newer_launcher, url = catalogue->launcher_update_url](
                       UiPort* ui) { ui->_show_update_dialog(latest, url); };
    // The order decides which text stays: the summary comes first, a launcher error may replace
    // it, and the warning about the unkept time comes last. A quiet check whose catalogue is
    // already shown leaves before all of these.
    return [catalogue, launcher, unkept = outcome.unkept_time, quiet](UiPort* ui) {
        if (quiet && ui->shows(*catalogue))
            return;
        ui->apply_catalogue(catalogue);
        if (quiet && catalogue->needs_update) {
            ui->set_status(QStringLiteral("🔔 服务器 MOD 有更新，点击 🔄 一键同步"));
            ui->updates_arrived();
        } else {
            ui->set_status(catalogue->needs_update
                               ? QStringLiteral("🔔 发现一个或多个 MOD 需要更新/安装。")
                               : QStringLiteral("🟢 所有 MOD 已是最新版本。"));
        }
        if (launcher)
            launcher(ui);
        if (!unkept.isEmpty())
            ui->set_status(
                QStringLiteral(
                    "⚠️ 无法保存目录签名时间，重启后无法识别旧目录重放: "
                    "%1")
                    .arg(unkept));
    };
}

CatalogueCheck::CatalogueCheck(CheckSettings settings, const ModRecords& records, UiPort* ui,
                               QObject* ui_context)
    : Worker(ui, ui_context), settings_(std::move(settings)), records_(records) {}

void CatalogueCheck::run() {
    // Copied first, because settings_ is moved into the fetch below and `ended` still needs the
    // flag.
    quiet_ = settings_.quiet;
    if (!quiet_)
        post_status(QStringLiteral("🌐 正在检查服务器配置..."));
    auto* fetch = new CatalogueFetch(std::move(settings_), records_,
                                     proxy_login::watched_network(this), this);
    connect(fetch, &CatalogueFetch::finished, this, &CatalogueCheck::ended);
    fetch->start();
}

void CatalogueCheck::ended(const CatalogueFetch::Outcome& outcome) {
    post(report_fetch(outcome, quiet_));
    conclude();
}

// The signature is verified before its trusted comment is read, so file name and time are judged
// only on a comment that came with a valid signature. The first check that fails gives the error;
// an empty error means accepted.
SignatureCheck check_signature(const minisign::PublicKey& key, const QByteArray& document,
                               const QByteArray& signature_file, const QString& file_name,
                               qint64 newest, qint64 now) {
    if (signature_file.trimmed().isEmpty())
        return {QStringLiteral("缺少签名")};
    const std::optional<minisign::Signature> signature = minisign::read_signature(signature_file);
    if (!signature)
        return {QStringLiteral("签名无法读取")};
    switch (minisign::verify(key, *signature, document)) {
    case minisign::Verdict::OtherKey:
        return {QStringLiteral("签名来自其他密钥")};
    case minisign::Verdict::Invalid:
        return {QStringLiteral("签名无效")};
    case minisign::Verdict::Valid:
        break;
    }
    // Signed, but for this address and no older than what was accepted before?
    const auto file = minisign::comment_field(signature->trusted_comment, "file");
    if (!file || QString::fromUtf8(*file) != file_name)
        return {QStringLiteral("签名属于其他文件: %1")
                    .arg(file ? QString::fromUtf8(*file) : QStringLiteral("(未注明)"))};
    const auto time = minisign::comment_field(signature->trusted_comment, "timestamp");
    bool ok = false;
    // A missing field and one that is not a number both leave `ok` false; zero passes.
    const qint64 timestamp = time ? time->toLongLong(&ok) : 0;
    if (!ok || timestamp < 0)
        return {QStringLiteral("签名缺少时间戳")};
    constexpr qint64 day = 24 * 60 * 60;
    // With `now` at 1000000, a time of 1086400 is still taken and 1086401 is refused.
    if (timestamp > now + day)
        return {QStringLiteral("签名时间在未来: %1 (本机时间 %2)")
                    .arg(QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).toString(Qt::ISODate),
                         QDateTime::fromSecsSinceEpoch(now, Qt::UTC).toString(Qt::ISODate))};
    // An equal time passes, so the catalogue accepted last can be fetched again: with `newest` at
    // 1000, 1000 is taken and 999 refused.
    if (timestamp < newest)
        return {QStringLiteral("签名早于已接受的目录 (%1 < %2)，可能是旧目录重放")
                    .arg(timestamp)
                    .arg(newest)};
    return {{}, timestamp};
}

namespace {
// Checks may overlap; the kept time only ever rises.
std::mutex signed_time_lock;
} // namespace

qint64 read_signed_time(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    // A qint64 has at most 19 digits, so 32 bytes hold it and its newline. A file that is missing,
    // unparsable or not positive reads as 0, as if nothing had been accepted yet.
    const qint64 time = file.read(32).trimmed().toLongLong(&ok);
    return ok && time > 0 ? time : 0;
}

QString keep_signed_time(const QString& path, qint64 timestamp) {
    // Held over both the read and the write. Otherwise a check keeping 200 could read 100, another
    // could write 300, and the 200 would then overwrite it.
    const std::lock_guard lock(signed_time_lock);
    if (timestamp <= read_signed_time(path))
        return {};
    const QString error = write_file_atomically(path, QByteArray::number(timestamp) + '\n');
    if (!error.isEmpty())
        print_diagnostic(QStringLiteral("无法保存目录签名时间: ") + error);
    return error;
}

// Posted after the report, so the controls are evaluated against the catalogue it applied.
void CatalogueCheck::conclude() {
    post([](UiPort* ui) { ui->update_ui_state(); });
    finish();
}
