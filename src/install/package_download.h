#pragma once

#include "../common/sha256.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QUrl>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// How long a package transfer may go without progress, and how often it is tried.
struct TransferLimits {
    // A transfer that receives nothing for this long has stalled, so a silent
    // server cannot hold a job and the busy state for ever.
    int stall_timeout_ms = 30000;
    // So has one that receives fewer than slow_bytes in any slow_window_ms: a
    // trickle would otherwise hold the job for ever.
    qint64 slow_bytes = 1024;
    int slow_window_ms = 60000;
    // Pauses before each new try of a transfer that dropped or stalled.
    std::vector<int> retry_delays_ms = {1000, 3000, 9000};
};

struct DownloadOptions : TransferLimits {
    std::optional<QByteArray> sha256; // lower-case hex
    std::optional<qint64> size;
};

// Streams one package into a file as it arrives, hashing it on the way.
// A transfer that drops or stalls is tried again. It resumes with a byte range
// only under a validator of the first answer (If-Range), and keeps a partial
// answer only when it continues that very file, so the result is never spliced
// from two versions of a package; otherwise it starts over. Answers that will
// not change (4xx, a status that brings no package, a refused connection, an
// unknown host) end it at once. It is done only when the file holds the whole
// length that the answers announced.
class PackageDownload : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, NetworkFailure, FileFailure, Corrupt, Cancelled };

    // `network` is shared with the job's other downloads, so that they reuse its connections.
    PackageDownload(QUrl url, QString file_path, DownloadOptions options,
                    QNetworkAccessManager* network, QObject* parent);
    void start();
    // Stops the transfer at once, also between two tries; ends with Cancelled.
    void cancel();
    // Whether a good answer began to arrive, so the file was created.
    bool file_created() const { return file_created_; }

signals:
    void progress(qint64 received, qint64 total); // total -1 when unknown
    void retrying(int attempt, int attempts, int delay_ms);
    void resumed();
    void finished(PackageDownload::Outcome outcome, const QString& description);

private:
    // What an ended answer leaves the transfer to do.
    struct Verdict {
        enum Kind { End, Restart, Retry, Complete } kind;
        Outcome outcome = Outcome::NetworkFailure; // for End
        QString description;                       // for End and Retry
        bool retryable = true;                     // for Retry
        qint64 retry_after_ms = -1;                // the server's Retry-After, for Retry

        static Verdict ending(Outcome outcome, QString description = {}) {
            return {End, outcome, std::move(description), false};
        }
        static Verdict retry(QString description, bool retryable = true) {
            return {Retry, Outcome::NetworkFailure, std::move(description), retryable};
        }
    };

    void request();
    void on_data();
    void on_finished();
    bool begin_answer(); // on the first bytes of each answer
    Verdict classify() const;
    bool retryable() const;
    void retry_or_fail(const Verdict& verdict);
    void complete();
    void on_slow_check();
    void end(Outcome outcome, const QString& description);

    QUrl url_;
    QFile file_;
    DownloadOptions options_;
    QNetworkAccessManager* network_;
    QNetworkReply* reply_ = nullptr; // the answer under way; null between two tries
    Sha256 hash_;
    qint64 received_ = 0; // bytes in the file
    qint64 total_ = -1;
    // From the last whole answer: what a resume must match.
    QByteArray validator_; // strong ETag, else Last-Modified; empty: no resume
    qint64 full_length_ = -1;
    bool asked_range_ = false;
    bool restart_ = false;  // the answer was a part we cannot use: fetch it whole
    bool changed_ = false;  // a resume found another version of the package
    QString refused_;       // the server's answer cannot be used at all
    bool too_slow_ = false; // ended by the slow-transfer check
    bool cancelled_ = false;
    bool ended_ = false;
    qint64 window_bytes_ = 0;
    QTimer* slow_timer_;
    bool answer_begun_ = false;
    bool file_created_ = false;
    int retries_ = 0;
    QString file_error_;
    QElapsedTimer since_progress_;
};
