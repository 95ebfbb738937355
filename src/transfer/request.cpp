#include "request.h"

#include "byteranges.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <atomic>

namespace transfer {

namespace {
// Else Qt reads ahead without bound while a slow sink works.
constexpr qint64 read_buffer_bytes = 1 << 20;

QByteArray range_header(const std::vector<ByteRange>& ranges) {
    QByteArray header = "bytes=";
    for (const ByteRange& range : ranges) {
        if (header.size() > 6)
            header += ',';
        header += QByteArray::number(range.first) + '-';
        if (range.last >= 0)
            header += QByteArray::number(range.last);
    }
    return header;
}
} // namespace

Request::Request(Ask ask, Version& version, Sink& sink, const TransferLimits& limits,
                 QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), ask_(std::move(ask)), version_(version), sink_(sink), limits_(limits),
      network_(network) {}

Request::~Request() {
    if (limits_.rate)
        limits_.rate->leave(this);
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

void Request::start() {
    QUrl url = ask_.url;
    if (ask_.fresh) {
        static std::atomic<quint32> asked{0};
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("fresh"),
                           QStringLiteral("%1-%2")
                               .arg(QDateTime::currentMSecsSinceEpoch(), 0, 36)
                               .arg(++asked, 0, 36));
        url.setQuery(query);
    }
    QNetworkRequest request = get_request(url, limits_.stall_timeout_ms);
    if (ask_.fresh) {
        request.setRawHeader("Cache-Control", "no-cache");
        request.setRawHeader("Pragma", "no-cache");
    }
    if (ask_.identity)
        request.setRawHeader("Accept-Encoding", "identity");
    if (!ask_.if_none_match.isEmpty())
        request.setRawHeader("If-None-Match", ask_.if_none_match);
    if (!ask_.if_modified_since.isEmpty())
        request.setRawHeader("If-Modified-Since", ask_.if_modified_since);
    if (!ask_.ranges.empty()) {
        request.setRawHeader("Range", range_header(ask_.ranges));
        // A server that still holds this version answers with the ranges, else whole.
        if (version_.known && !version_.validator.isEmpty())
            request.setRawHeader("If-Range", version_.validator);
    }
    reply_ = network_->get(request);
    read_buffer_ = buffer_bytes();
    reply_->setReadBufferSize(read_buffer_);
    watch(reply_);
    connect(reply_, &QNetworkReply::readyRead, this, &Request::on_data);
    connect(reply_, &QNetworkReply::finished, this, &Request::on_finished);
    if (limits_.slow_bytes > 0) {
        slow_timer_ = new QTimer(this);
        slow_timer_->setInterval(limits_.slow_window_ms);
        connect(slow_timer_, &QTimer::timeout, this, &Request::on_slow_check);
        slow_timer_->start();
    }
}

void Request::cancel() {
    cancelled_ = true;
    if (reply_ && reply_->isRunning())
        reply_->abort(); // on_finished reports it
    else if (reply_ && finish_pending_)
        on_finished(); // what the limit still holds back is not waited for
}

bool Request::range_asked(qint64 first, qint64 last, qint64 total) {
    if (version_.total >= 0 ? total != version_.total : total < 0)
        return false;
    version_.total = total;
    // A server may join ranges that lie close, but a piece always starts where one
    // asked for starts and ends where one ends.
    bool starts = false;
    for (const ByteRange& range : ask_.ranges) {
        starts = starts || range.first == first;
        if (starts && (range.last < 0 ? total - 1 : std::min(range.last, total - 1)) == last)
            return first <= last;
    }
    return false;
}

bool Request::accept() {
    begun_ = true;
    const int status = transfer::status(reply_);
    const QByteArray validator = transfer::validator(reply_);
    if (status == 200) {
        if (!ask_.ranges.empty() && !ask_.whole_allowed) {
            unusable_ = QStringLiteral("服务器没有按范围回答（HTTP 200）");
            return false;
        }
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        expected_ = length.isValid() && ask_.identity ? length.toLongLong() : -1;
        version_ = {true, validator, expected_};
        offset_ = 0;
    } else { // a 206
        if (ask_.ranges.empty()) {
            refused_ = QStringLiteral("服务器返回了无法使用的部分内容");
            return false;
        }
        // A server that ignores If-Range (some proxies and caches do) answers with a
        // part of whatever it holds now: only the same validator makes it this version.
        // One that first had none may gain one (Apache's, a second after a file
        // is written): the chunk and whole-file hashes decide there.
        if (version_.known && !version_.validator.isEmpty() && validator != version_.validator) {
            changed_ = true;
            return false;
        }
        if (!version_.known)
            version_ = {true, validator, -1};
        else if (version_.validator.isEmpty())
            version_.validator = validator;
        if (const auto boundary = byteranges::boundary(
                reply_->header(QNetworkRequest::ContentTypeHeader).toByteArray())) {
            parts_ = std::make_unique<byteranges::Reader>(
                *boundary,
                [this](qint64 first, qint64 last, qint64 total) {
                    return range_asked(first, last, total);
                },
                [this](qint64 offset, const char* data, qint64 size) {
                    sink_failed_ = !sink_.write(offset, data, size);
                    return !sink_failed_;
                });
        } else {
            const auto range = content_range(reply_);
            if (!range || !range_asked(range->first, range->last, range->total)) {
                unusable_ = QStringLiteral("服务器返回了无法使用的部分内容 (HTTP 206)");
                return false;
            }
            offset_ = range->first;
            expected_ = range->last - range->first + 1;
        }
    }
    sink_failed_ = !sink_.begin(status == 200);
    return !sink_failed_;
}

void Request::on_data() {
    if (!reply_->isOpen())
        return;
    const int status = transfer::status(reply_);
    // An error page, or the body of a status that brings no resource: never used,
    // dropped as it comes, whatever its length (and not aborted, which Qt does not
    // expect of a reply already in error).
    if (status != 200 && status != 206) {
        reply_->skip(reply_->bytesAvailable());
        return;
    }
    if (!unusable_.isEmpty() || !refused_.isEmpty() || changed_ || too_large_ || sink_failed_ ||
        reply_->bytesAvailable() == 0)
        return;
    if (!begun_ && !accept()) {
        reply_->abort();
        return;
    }
    const QByteArray data = reply_->read(allowed(reply_->bytesAvailable()));
    if (data.isEmpty())
        return;
    if (ask_.max_bytes >= 0 && received_ + data.size() > ask_.max_bytes) {
        too_large_ = true;
        reply_->abort();
        return;
    }
    if (parts_) {
        if (!parts_->feed(data.constData(), data.size())) {
            if (!sink_failed_)
                unusable_ = QStringLiteral("服务器返回的多段内容无法读取: %1")
                                .arg(QLatin1String(parts_->error()));
            reply_->abort();
            return;
        }
    } else if (!sink_.write(offset_ + received_, data.constData(), data.size())) {
        sink_failed_ = true;
        reply_->abort();
        return;
    }
    received_ += data.size();
    window_bytes_ += data.size();
    if (finish_pending_ && reply_->bytesAvailable() == 0)
        on_finished();
}

qint64 Request::buffer_bytes() const {
    // What Qt holds unread arrived past the limit, once for each transfer, and a
    // full buffer takes nothing from the line: a small share of a second's worth,
    // so that several transfers at once stay within the limit and none sits full
    // for as long as the stall time-out.
    const qint64 rate = limits_.rate ? limits_.rate->bytes_per_second() : 0;
    return rate > 0 ? std::clamp<qint64>(rate / 32, 16 << 10, read_buffer_bytes)
                    : read_buffer_bytes;
}

qint64 Request::allowed(qint64 available) {
    if (!limits_.rate)
        return available;
    if (const qint64 buffer = buffer_bytes(); buffer != read_buffer_) {
        read_buffer_ = buffer;
        reply_->setReadBufferSize(buffer);
    }
    int wait_ms = 0;
    const qint64 given = limits_.rate->take(this, available, wait_ms);
    if (given < available) {
        if (!rate_timer_) {
            rate_timer_ = new QTimer(this);
            rate_timer_->setSingleShot(true);
            connect(rate_timer_, &QTimer::timeout, this, [this] {
                if (reply_)
                    on_data();
            });
        }
        if (!rate_timer_->isActive() || rate_timer_->remainingTime() > wait_ms)
            rate_timer_->start(wait_ms);
    }
    return given;
}

void Request::on_slow_check() {
    if (window_bytes_ < limits_.slow_bytes && reply_ && reply_->isRunning()) {
        too_slow_ = true;
        reply_->abort();
        return;
    }
    window_bytes_ = 0;
}

void Request::on_finished() {
    on_data();
    if (!reply_) // on_data ended it: the bytes held back were the last
        return;
    // Bytes the limit still holds back are read first; on_data ends it then.
    if (limits_.rate && !cancelled_ && reply_->bytesAvailable() > 0 && !too_large_ &&
        !sink_failed_ && unusable_.isEmpty() && refused_.isEmpty() && !changed_) {
        finish_pending_ = true;
        return;
    }
    finish_pending_ = false;
    if (slow_timer_)
        slow_timer_->stop();
    if (limits_.rate)
        limits_.rate->leave(this);
    const int status = transfer::status(reply_);
    // An answer without a body still counts, if it is one that can be used;
    // classify() says why not.
    if (!begun_ && !cancelled_ && reply_->error() == QNetworkReply::NoError &&
        (status == 200 || status == 206))
        accept();
    const Result result = classify();
    // The reply is gone once control is back in the event loop.
    reply_->disconnect(this);
    reply_->deleteLater();
    reply_ = nullptr;
    emit finished(result);
}

Result Request::classify() const {
    const int status = transfer::status(reply_);
    const Failure failed = failure(reply_);
    Result result{End::Complete, {}, status, -1, failed != Failure::Unreachable};
    result.etag = reply_->rawHeader("ETag");
    result.last_modified = reply_->rawHeader("Last-Modified");
    const auto end = [&result](End end, QString reason = {}) {
        result.end = end;
        result.reason = std::move(reason);
        return result;
    };
    if (cancelled_)
        return end(End::Cancelled);
    if (sink_failed_)
        return end(End::SinkFailed, sink_.error);
    if (too_large_)
        return end(End::TooLarge, QStringLiteral("内容超过 %1 字节").arg(ask_.max_bytes));
    if (changed_)
        return end(End::Changed, QStringLiteral("服务器上的文件已更改"));
    if (!refused_.isEmpty())
        return end(End::Refused, refused_);
    if (!unusable_.isEmpty())
        return end(End::RangeRefused, unusable_);
    if (status >= 400) {
        const QString reason = transfer::reason(reply_);
        if (status == 429 || status == 503) {
            result.retry_after_ms = retry_after_ms(reply_);
            return end(End::Busy, reason);
        }
        if (!ask_.ranges.empty() && (status == 412 || status == 416))
            return end(End::RangeRefused, reason);
        if (status == 404 || status == 410)
            return end(End::Missing, reason);
        return end(status >= 500 ? End::ServerError : End::Refused, reason);
    }
    if (too_slow_)
        return end(End::Cut, QStringLiteral("传输过慢：%1 秒内收到不足 %2 字节")
                                 .arg(limits_.slow_window_ms / 1000.0)
                                 .arg(limits_.slow_bytes));
    if (failed != Failure::None) {
        switch (reply_->error()) {
        case QNetworkReply::ConnectionRefusedError:
            result.connection_refused = true;
            [[fallthrough]];
        case QNetworkReply::HostNotFoundError:
        // A certificate that is not trusted, for another name or expired will not
        // mend itself.
        case QNetworkReply::SslHandshakeFailedError:
            return end(End::Refused, transfer::reason(reply_));
        default:
            return end(End::Cut, transfer::reason(reply_));
        }
    }
    if (status == 304 && (!ask_.if_none_match.isEmpty() || !ask_.if_modified_since.isEmpty()))
        return end(End::NotModified);
    // 204, 304, a redirect that was not followed: nothing came, nor will it.
    if (status != 200 && status != 206) {
        const QString phrase =
            reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return end(End::Refused, phrase.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : phrase);
    }
    if (parts_ && !parts_->closed())
        return end(End::Cut, QStringLiteral("传输不完整"));
    if (!parts_ && expected_ >= 0 && received_ != expected_)
        return end(End::Cut, QStringLiteral("传输不完整：收到 %1 字节，应为 %2 字节")
                                 .arg(offset_ + received_)
                                 .arg(offset_ + expected_));
    return result;
}

} // namespace transfer
