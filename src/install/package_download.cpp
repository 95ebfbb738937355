#include "package_download.h"

#include "../common/http.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTimer>

namespace {
constexpr qint64 read_buffer_bytes = 1 << 20;
constexpr qint64 progress_interval_ms = 200;

int status_of(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// "bytes 100-199/200" -> {100, 200}
std::optional<std::pair<qint64, qint64>> content_range(const QNetworkReply* reply) {
    static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-\\d+/(\\d+|\\*)$"));
    const auto match = form.match(QString::fromLatin1(reply->rawHeader("Content-Range")));
    if (!match.hasMatch())
        return std::nullopt;
    const QString total = match.captured(2);
    return std::pair{match.captured(1).toLongLong(), total == u"*" ? -1 : total.toLongLong()};
}
} // namespace

PackageDownload::PackageDownload(QUrl url, QString file_path, DownloadOptions options,
                                 QObject* parent)
    : QObject(parent), url_(std::move(url)), file_(file_path), options_(std::move(options)),
      network_(new QNetworkAccessManager(this)) {}

void PackageDownload::start() {
    request();
}

void PackageDownload::request() {
    QNetworkRequest request = http::get_request(url_, options_.stall_timeout_ms);
    // Packages are stored byte for byte, and the announced length must stay checkable.
    request.setRawHeader("Accept-Encoding", "identity");
    if (received_ > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(received_) + "-");
    answer_begun_ = false;
    answer_received_ = 0;
    reply_ = network_->get(request);
    reply_->setReadBufferSize(read_buffer_bytes);
    http::watch(reply_);
    connect(reply_, &QNetworkReply::readyRead, this, &PackageDownload::on_data);
    connect(reply_, &QNetworkReply::finished, this, &PackageDownload::on_finished);
}

bool PackageDownload::begin_answer() {
    answer_begun_ = true;
    const auto range = status_of(reply_) == 206 ? content_range(reply_) : std::nullopt;
    if (received_ > 0 && range && range->first == received_) {
        total_ = range->second;
        emit resumed();
        return true;
    }
    // A whole answer (or a range we did not ask for): start the file over.
    if (received_ > 0)
        emit resumed();
    received_ = 0;
    hash_.reset();
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    total_ = length.isValid() ? length.toLongLong() : -1;
    if (file_.isOpen() ? !(file_.resize(0) && file_.seek(0))
                       : !file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file_error_ = file_.errorString();
        return false;
    }
    file_created_ = true;
    return true;
}

void PackageDownload::on_data() {
    const QByteArray chunk = reply_->readAll();
    const int status = status_of(reply_);
    if (!file_error_.isEmpty() || chunk.isEmpty() || status < 200 || status >= 300)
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
        hash_.addData(chunk);
    received_ += chunk.size();
    answer_received_ += chunk.size();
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
    const int status = status_of(reply_);
    if (status >= 400 && status < 500)
        return false;
    switch (reply_->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
        return false;
    default:
        return true;
    }
}

void PackageDownload::on_finished() {
    on_data();
    reply_->deleteLater();
    if (!file_error_.isEmpty())
        return end(Outcome::FileFailure, file_error_);
    if (options_.size && received_ > *options_.size)
        return end(Outcome::Corrupt,
                   QStringLiteral("文件比目录所写的 %1 字节更大").arg(*options_.size));

    QString problem;
    if (http::failure(reply_) != http::Failure::None) {
        problem = http::reason(reply_);
    } else {
        const QVariant announced = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() != answer_received_)
            problem = QStringLiteral("传输不完整：收到 %1 字节，应为 %2 字节")
                          .arg(answer_received_)
                          .arg(announced.toLongLong());
    }
    if (!problem.isEmpty()) {
        if (retries_ < int(options_.retry_delays_ms.size()) && retryable()) {
            const int delay = options_.retry_delays_ms[size_t(retries_++)];
            emit retrying(retries_, int(options_.retry_delays_ms.size()), delay);
            QTimer::singleShot(delay, this, &PackageDownload::request);
            return;
        }
        return end(Outcome::NetworkFailure, problem);
    }

    if (!answer_begun_ && !begin_answer()) // an empty body still makes a file
        return end(Outcome::FileFailure, file_error_);
    if (!file_.flush())
        return end(Outcome::FileFailure, file_.errorString());
    file_.close();
    if (options_.size && received_ != *options_.size)
        return end(Outcome::Corrupt, QStringLiteral("大小不符：收到 %1 字节，应为 %2 字节")
                                         .arg(received_)
                                         .arg(*options_.size));
    if (options_.sha256 && hash_.result().toHex() != *options_.sha256)
        return end(Outcome::Corrupt, QStringLiteral("SHA-256 校验值不符"));
    end(Outcome::Done, {});
}

void PackageDownload::end(Outcome outcome, const QString& description) {
    file_.close();
    emit finished(outcome, description);
}
