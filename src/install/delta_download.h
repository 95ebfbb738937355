#pragma once

#include "package_download.h"

#include "../common/chunks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Builds a package from the file that it replaces: the old file is cut into
// chunks as the publisher cut the new package (its chunk index), the chunks
// found in the old file are copied, and only the others are fetched, with byte
// ranges of the package's own url guarded by the validator of the first answer.
// Every fetched chunk is checked against the index as it arrives, and the whole
// file against the catalogue's size and SHA-256 at the end. Any doubt ends it with
// Fallback, so that the caller fetches the package whole instead: the outcome is
// never a wrong file.
class DeltaDownload : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, Fallback, Cancelled };

    struct Source {
        QUrl package;
        QUrl index;
        QString old_file;
        qint64 size = 0;
        QByteArray sha256; // lower-case hex
    };

    DeltaDownload(Source source, QString file_path, TransferLimits limits,
                  QNetworkAccessManager* network, QObject* parent);
    ~DeltaDownload() override;
    void start();
    // Stops at once; ends with Cancelled.
    void cancel();
    bool file_created() const { return file_created_; }

signals:
    // Once the chunks are matched: how many bytes are taken from the old file and
    // how many are to be fetched.
    void planned(qint64 reused, qint64 to_fetch);
    void progress(qint64 received, qint64 total);
    void retrying(int attempt, int attempts, int delay_ms);
    // For Fallback, why the package is to be fetched whole.
    void finished(DeltaDownload::Outcome outcome, const QString& description);

private:
    // Consecutive chunks of the new package, fetched with one range request.
    struct Range {
        qint64 begin = 0, end = 0;  // bytes of the package
        size_t first = 0, last = 0; // chunks of the index, last excluded
    };
    // One range request under way.
    struct Request {
        Range range;
        size_t chunk = 0;  // the next chunk to check
        qint64 offset = 0; // where that chunk begins
        QByteArray pending;
        QNetworkReply* reply = nullptr;
        bool begun = false;
        bool too_slow = false; // ended by the slow-transfer check
    };
    // Consecutive chunks found in the old file.
    struct Copy {
        qint64 from, to, length;
        size_t first, last; // chunks of the index, last excluded
    };

    void on_index_data();
    void on_index_finished();
    void plan();
    void launch();
    void request(const Range& range);
    bool begin_answer(Request& request);
    void on_data(QNetworkReply* reply);
    void on_finished(QNetworkReply* reply);
    void retry_or_fall_back(const Request& request, const QString& why);
    // The chunks [first, last) are in the file: the hash of the whole may go on.
    void mark_ready(size_t first, size_t last);
    void copy_found_chunks(QString& error);
    void hash_in_order(QByteArray& digest);
    void on_slow_check();
    void fall_back(const QString& why) { end(Outcome::Fallback, why); }
    void end(Outcome outcome, const QString& description);
    // Stops the work off this thread and waits for it.
    void stop_work();
    // Runs `work` on a thread of its own, then `done` on this object's thread
    // unless the download has ended meanwhile.
    void off_thread(std::function<void()> work, std::function<void()> done);
    std::list<Request>::iterator find(QNetworkReply* reply);

    Source source_;
    QString file_path_;
    TransferLimits limits_;
    QNetworkAccessManager* network_;
    std::atomic<bool> stop_{false}; // for the work off this thread
    std::vector<std::unique_ptr<QThread>> threads_;

    QNetworkReply* index_reply_ = nullptr;
    QByteArray index_bytes_;
    std::optional<std::vector<chunks::Chunk>> index_;
    std::optional<std::vector<chunks::Chunk>> local_;
    bool cut_done_ = false;

    std::deque<Range> queue_; // not yet requested
    std::list<Request> requests_;
    std::vector<Copy> copies_;
    std::vector<qint64> offsets_; // of each chunk of the index, and the end
    // Which chunks are in the file, for the hash that follows them in order.
    std::mutex ready_mutex_;
    std::condition_variable ready_changed_;
    std::vector<char> ready_;
    QFile file_;
    QByteArray validator_; // of the first answer; empty until one came, or when it had none
    bool answered_ = false;
    qint64 to_fetch_ = 0;
    qint64 received_ = 0;
    qint64 window_bytes_ = 0;
    int retries_ = 0;
    QTimer* slow_timer_;
    QElapsedTimer since_progress_;
    bool file_created_ = false;
    bool ended_ = false;
};
