#include "package_download.h"

#include "../common/http.h"

#include <QNetworkAccessManager>
#include <QTimer>

namespace {
constexpr qint64 read_buffer_bytes = 1 << 20;
constexpr qint64 progress_interval_ms = 200;

QString unusable_part() {
    return QStringLiteral("服务器返回了无法使用的部分内容");
}

} // namespace

PackageDownload::PackageDownload(QUrl url, QString file_path, DownloadOptions options,
                                 QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), url_(std::move(url)), file_(file_path), options_(std::move(options)),
      network_(network), slow_timer_(new QTimer(this)) {
    slow_timer_->setInterval(options_.slow_window_ms);
    connect(slow_timer_, &QTimer::timeout, this, &PackageDownload::on_slow_check);
}

void PackageDownload::start() {
    request();
}

void PackageDownload::cancel() {
    cancelled_ = true;
    if (reply_ && reply_->isRunning())
        reply_->abort(); // on_finished ends it
    else if (!ended_)
        end(Outcome::Cancelled, {}); // between two tries
}

void PackageDownload::request() {
    if (ended_)
        return; // a try that was due when the transfer was cancelled
    QNetworkRequest request = http::get_request(url_, options_.stall_timeout_ms);
    // Packages are stored byte for byte, and the announced length must stay checkable.
    request.setRawHeader("Accept-Encoding", "identity");
    // Without a validator a bare range is a gamble: the package may have been
    // republished since. Then the file starts over with the next whole answer.
    asked_range_ = received_ > 0 && !validator_.isEmpty() && full_length_ > 0;
    if (asked_range_) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(received_) + "-");
        request.setRawHeader("If-Range", validator_);
    }
    answer_begun_ = false;
    changed_ = false;
    window_bytes_ = 0;
    too_slow_ = false;
    reply_ = network_->get(request);
    reply_->setReadBufferSize(read_buffer_bytes);
    http::watch(reply_);
    connect(reply_, &QNetworkReply::readyRead, this, &PackageDownload::on_data);
    connect(reply_, &QNetworkReply::finished, this, &PackageDownload::on_finished);
    slow_timer_->start();
}

bool PackageDownload::begin_answer() {
    answer_begun_ = true;
    if (http::status(reply_) == 206) {
        const auto range = http::content_range(reply_);
        // A server that ignores If-Range (some proxies and caches do) answers with a
        // part of whatever it holds now: only the same validator makes it this file's.
        if (asked_range_ && http::validator(reply_) != validator_) {
            changed_ = true;
            validator_.clear();
            return false;
        }
        if (asked_range_ && range && range->first == received_ && range->total == full_length_) {
            total_ = full_length_;
            emit resumed();
            return true;
        }
        // Not the continuation of this file: a part of something else.
        if (asked_range_)
            restart_ = true;
        else
            refused_ = unusable_part();
        validator_.clear();
        return false;
    }
    // A whole answer: the file starts over, and its validator is the one to resume under.
    if (received_ > 0)
        emit resumed();
    received_ = 0;
    hash_.reset();
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    total_ = full_length_ = length.isValid() ? length.toLongLong() : -1;
    validator_ = http::validator(reply_);
    if (!file_.isOpen()) {
        // Made anew: whatever lies at the path (a planted link) is not written through.
        QFile::remove(file_.fileName());
        if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file_error_ = file_.errorString();
            return false;
        }
        file_created_ = true;
    } else if (!(file_.resize(0) && file_.seek(0))) {
        file_error_ = file_.errorString();
        return false;
    }
    return true;
}

void PackageDownload::on_slow_check() {
    if (window_bytes_ < options_.slow_bytes && reply_ && reply_->isRunning()) {
        too_slow_ = true;
        reply_->abort();
        return;
    }
    window_bytes_ = 0;
}

void PackageDownload::on_data() {
    const QByteArray chunk = reply_->readAll();
    const int status = http::status(reply_);
    if (!file_error_.isEmpty() || restart_ || !refused_.isEmpty() || chunk.isEmpty() ||
        status < 200 || status >= 300)
        return;
    if (!answer_begun_ && !begin_answer()) {
        reply_->abort();
        return;
    }
    if (file_.write(chunk) != chunk.size()) {
        file_error_ = file_.errorString();
        reply_->abort();
        return;
    }
    if (options_.sha256) // hashing costs more than the transfer on a fast link
        hash_.add(chunk);
    received_ += chunk.size();
    window_bytes_ += chunk.size();
    if (options_.size && received_ > *options_.size) {
        reply_->abort(); // more than the catalogue says: it cannot be the right file
        return;
    }
    if (!since_progress_.isValid() || since_progress_.elapsed() >= progress_interval_ms) {
        since_progress_.restart();
        emit progress(received_, options_.size.value_or(total_));
    }
}

bool PackageDownload::retryable() const {
    const int status = http::status(reply_);
    if (status >= 400 && status < 500)
        return false;
    switch (reply_->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    // A certificate that is not trusted, for another name or expired will not
    // mend itself.
    case QNetworkReply::SslHandshakeFailedError:
        return false;
    default:
        return true;
    }
}

void PackageDownload::on_finished() {
    QNetworkReply* reply = reply_;
    if (reply->isOpen()) // an aborted reply has nothing more to read
        on_data();
    slow_timer_->stop();
    const int status = http::status(reply);
    // An answer without a body still makes a file, if it is one we can use.
    if (!answer_begun_ && !cancelled_ && file_error_.isEmpty() && !restart_ && refused_.isEmpty() &&
        http::failure(reply) == http::Failure::None && (status == 200 || status == 206))
        begin_answer();
    const Verdict verdict = classify();
    // The reply is gone once control is back in the event loop: nothing between
    // two tries (a cancel, the slow check) may reach it.
    reply_ = nullptr;
    reply->deleteLater();
    switch (verdict.kind) {
    case Verdict::End:
        return end(verdict.outcome, verdict.description);
    case Verdict::Restart:
        restart_ = false;
        validator_.clear();
        return request();
    case Verdict::Retry:
        return retry_or_fail(verdict);
    case Verdict::Complete:
        return complete();
    }
}

PackageDownload::Verdict PackageDownload::classify() const {
    if (cancelled_)
        return Verdict::ending(Outcome::Cancelled);
    if (!file_error_.isEmpty())
        return Verdict::ending(Outcome::FileFailure, file_error_);
    if (!refused_.isEmpty())
        return Verdict::ending(Outcome::NetworkFailure, refused_);
    // A part we cannot use, or a range the server will no longer give: fetch it whole.
    const int status = http::status(reply_);
    if (changed_)
        return Verdict::retry(QStringLiteral("服务器上的文件已更改，重新下载"));
    if (restart_ || (asked_range_ && (status == 412 || status == 416)))
        return {Verdict::Restart, {}, {}, false};
    // A host that is busy or rate-limits says when to come back.
    if (status == 429 || status == 503) {
        Verdict verdict = Verdict::retry(http::reason(reply_));
        verdict.retry_after_ms = http::retry_after_ms(reply_);
        return verdict;
    }
    if (options_.size && received_ > *options_.size)
        return Verdict::ending(Outcome::Corrupt,
                               QStringLiteral("文件比目录所写的 %1 字节更大").arg(*options_.size));
    if (too_slow_)
        return Verdict::retry(QStringLiteral("传输过慢：%1 秒内收到不足 %2 字节")
                                  .arg(options_.slow_window_ms / 1000.0)
                                  .arg(options_.slow_bytes));
    if (http::failure(reply_) != http::Failure::None)
        return Verdict::retry(http::reason(reply_), retryable());
    // 204, 304, a redirect that was not followed: no package came, nor will it.
    if (status != 200 && status != 206) {
        const QString phrase =
            reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return Verdict::ending(Outcome::NetworkFailure,
                               phrase.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : phrase);
    }
    // Short of the announced length: cut off, or a part that ends before the
    // package does. Either way the rest is still to come.
    if (full_length_ >= 0 && received_ != full_length_)
        return Verdict::retry(QStringLiteral("传输不完整：收到 %1 字节，应为 %2 字节")
                                  .arg(received_)
                                  .arg(full_length_));
    return {Verdict::Complete, {}, {}, false};
}

void PackageDownload::retry_or_fail(const Verdict& verdict) {
    // Longer than a player would wait with the window busy: the host's own answer.
    if (verdict.retry_after_ms > http::MAX_RETRY_AFTER_MS)
        return end(Outcome::NetworkFailure, verdict.description);
    if (verdict.retryable && retries_ < int(options_.retry_delays_ms.size())) {
        const int pause = options_.retry_delays_ms[size_t(retries_++)];
        const int delay = verdict.retry_after_ms >= 0 ? int(verdict.retry_after_ms) : pause;
        emit retrying(retries_, int(options_.retry_delays_ms.size()), delay);
        QTimer::singleShot(delay, this, &PackageDownload::request);
        return;
    }
    end(Outcome::NetworkFailure, verdict.description);
}

void PackageDownload::complete() {
    if (!file_.flush())
        return end(Outcome::FileFailure, file_.errorString());
    file_.close();
    if (options_.size && received_ != *options_.size)
        return end(Outcome::Corrupt, QStringLiteral("大小不符：收到 %1 字节，应为 %2 字节")
                                         .arg(received_)
                                         .arg(*options_.size));
    if (options_.sha256 && hash_.hex() != *options_.sha256)
        return end(Outcome::Corrupt, QStringLiteral("SHA-256 校验值不符"));
    end(Outcome::Done, {});
}

void PackageDownload::end(Outcome outcome, const QString& description) {
    ended_ = true;
    reply_ = nullptr;
    file_.close();
    emit finished(outcome, description);
}
