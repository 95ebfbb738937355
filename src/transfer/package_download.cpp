#include "package_download.h"

#include "../common/http.h"

#include <QNetworkAccessManager>
#include <QTimer>

namespace {
constexpr qint64 progress_interval_ms = 200;
} // namespace

PackageDownload::PackageDownload(std::vector<QUrl> urls, QString file_path, DownloadOptions options,
                                 QNetworkAccessManager* network, QObject* parent, Hosts* hosts)
    : QObject(parent), urls_(hosts ? hosts->order(urls) : urls), main_(urls.front()), hosts_(hosts),
      file_(file_path), options_(std::move(options)), network_(network),
      policy_(options_.retry_delays_ms) {
    if (urls_.empty()) // every host served wrong bytes before: the main one is the failure
        urls_ = {main_};
}

void PackageDownload::start() {
    if (urls_[host_] != main_)
        emit mirror(urls_[host_]);
    request();
}

void PackageDownload::cancel() {
    cancelled_ = true;
    if (request_)
        request_->cancel(); // on_finished ends it
    else if (!ended_)
        end(Outcome::Cancelled, {}); // between two tries
}

void PackageDownload::request() {
    if (ended_)
        return; // a try that was due when the transfer was cancelled
    transfer::Ask ask;
    ask.url = urls_[host_];
    ask.whole_allowed = true;
    // Without a validator a bare range is a gamble: the package may have been
    // republished since. Then the file starts over with the next whole answer.
    if (received_ > 0 && !version_.validator.isEmpty() && version_.total > 0)
        ask.ranges = {{received_, -1}};
    else
        version_ = {};
    request_ = new transfer::Request(std::move(ask), version_, *this, options_, network_, this);
    connect(request_, &transfer::Request::finished, this, &PackageDownload::on_finished);
    if (hosts_)
        hosts_->started(urls_[host_]);
    request_->start();
}

bool PackageDownload::begin(bool whole) {
    policy_.answered();
    if (!whole) { // the continuation of this very file
        emit resumed();
        return true;
    }
    // A whole answer: the file starts over.
    if (received_ > 0)
        emit resumed();
    received_ = 0;
    hash_.reset();
    if (!file_.isOpen()) {
        // Made anew: whatever lies at the path (a planted link) is not written through.
        QFile::remove(file_.fileName());
        if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            error = file_.errorString();
            return false;
        }
        file_created_ = true;
    } else if (!(file_.resize(0) && file_.seek(0))) {
        error = file_.errorString();
        return false;
    }
    return true;
}

bool PackageDownload::write(qint64, const char* data, qint64 size) {
    if (file_.write(data, size) != size) {
        error = file_.errorString();
        return false;
    }
    if (options_.sha256) // hashing costs more than the transfer on a fast link
        hash_.add(data, size);
    received_ += size;
    if (hosts_)
        hosts_->delivered(urls_[host_], size);
    if (options_.size && received_ > *options_.size) {
        too_large_ = true; // more than the catalogue says: it cannot be the right file
        return false;
    }
    if (!since_progress_.isValid() || since_progress_.elapsed() >= progress_interval_ms) {
        since_progress_.restart();
        emit progress(received_, options_.size.value_or(version_.total));
    }
    return true;
}

void PackageDownload::on_finished(const transfer::Result& result) {
    request_->deleteLater();
    request_ = nullptr;
    if (hosts_)
        hosts_->stopped(urls_[host_]);
    using transfer::End;
    switch (result.end) {
    case End::Complete:
        return complete();
    case End::Cancelled:
        return end(Outcome::Cancelled, {});
    case End::SinkFailed:
        if (too_large_)
            return host_failed(Outcome::Corrupt,
                               QStringLiteral("文件比目录所写的 %1 字节更大").arg(*options_.size));
        return end(Outcome::FileFailure, result.reason);
    case End::RangeRefused:
        // A part we cannot use, or a range the server will no longer give: fetch it whole.
        version_ = {};
        return request();
    case End::Changed: {
        version_ = {};
        transfer::Result changed = result;
        changed.reason = QStringLiteral("服务器上的文件已更改，重新下载");
        return follow(policy_.decide(changed, another_host()));
    }
    default:
        return follow(policy_.decide(result, another_host()));
    }
}

void PackageDownload::follow(const transfer::Decision& decision) {
    if (cancelled_)
        return end(Outcome::Cancelled, {});
    if (decision.kind != transfer::Decision::Retry)
        return host_failed(Outcome::NetworkFailure, decision.reason);
    emit retrying(policy_.made(), policy_.allowed(), decision.delay_ms);
    QTimer::singleShot(decision.delay_ms, this, &PackageDownload::request);
}

void PackageDownload::complete() {
    if (!file_.isOpen() && !begin(true)) // nothing came, not even a body
        return end(Outcome::FileFailure, error);
    if (!file_.flush())
        return end(Outcome::FileFailure, file_.errorString());
    file_.close();
    if (options_.size && received_ != *options_.size)
        return host_failed(Outcome::Corrupt, QStringLiteral("大小不符：收到 %1 字节，应为 %2 字节")
                                                 .arg(received_)
                                                 .arg(*options_.size));
    if (options_.sha256 && hash_.hex() != *options_.sha256)
        return host_failed(Outcome::Corrupt, QStringLiteral("SHA-256 校验值不符"));
    end(Outcome::Done, {});
}

void PackageDownload::host_failed(Outcome outcome, const QString& why) {
    main_host_mismatched_ =
        main_host_mismatched_ || (outcome == Outcome::Corrupt && urls_[host_] == main_);
    if (hosts_)
        outcome == Outcome::Corrupt ? hosts_->lied(urls_[host_]) : hosts_->failed(urls_[host_]);
    failures_.push_back({outcome, why});
    if (!another_host()) {
        QStringList others;
        for (size_t i = 1; i < failures_.size(); ++i)
            others << QStringLiteral("%1: %2").arg(http::host_of(urls_[i]), failures_[i].why);
        other_failures_ = others.join(u'\n');
        return end(failures_.front().outcome, failures_.front().why);
    }
    // Another host, another file: what came from this one is not resumed.
    ++host_;
    version_ = {};
    policy_.moved_on();
    start();
}

void PackageDownload::end(Outcome outcome, const QString& description) {
    ended_ = true;
    file_.close();
    emit finished(outcome, description);
}
