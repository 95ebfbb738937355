#pragma once

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QUrl>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

struct DownloadOptions {
    // A transfer that receives nothing for this long has stalled.
    int stall_timeout_ms = 30000;
    // Pauses before each new try of a transfer that dropped or stalled.
    std::vector<int> retry_delays_ms = {1000, 3000, 9000};
    std::optional<QByteArray> sha256; // lower-case hex
    std::optional<qint64> size;
};

// Streams one package into a file as it arrives, hashing it on the way.
// A transfer that drops or stalls is tried again, resuming with a byte range
// where the server offers it; answers that will not change (4xx, a refused
// connection, an unknown host) end it at once.
class PackageDownload : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, NetworkFailure, FileFailure, Corrupt };

    PackageDownload(QUrl url, QString file_path, DownloadOptions options, QObject* parent);
    void start();
    // Whether a good answer began to arrive, so the file was created.
    bool file_created() const { return file_created_; }

signals:
    void progress(qint64 received, qint64 total); // total -1 when unknown
    void retrying(int attempt, int attempts, int delay_ms);
    void resumed();
    void finished(PackageDownload::Outcome outcome, const QString& description);

private:
    void request();
    void on_data();
    void on_finished();
    bool begin_answer(); // on the first bytes of each answer
    bool retryable() const;
    void end(Outcome outcome, const QString& description);

    QUrl url_;
    QFile file_;
    DownloadOptions options_;
    QNetworkAccessManager* network_;
    QNetworkReply* reply_ = nullptr;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    qint64 received_ = 0;        // bytes in the file
    qint64 answer_received_ = 0; // bytes of the current answer
    qint64 total_ = -1;
    bool answer_begun_ = false;
    bool file_created_ = false;
    int retries_ = 0;
    QString file_error_;
    QElapsedTimer since_progress_;
};
