#pragma once

#include "../common/chunks.h"
#include "../common/fine_index.h"
#include "delta_plan.h"
#include "hosts.h"
#include "policy.h"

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
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Builds a package from the file that it replaces: the old file is cut into
// chunks as the publisher cut the new package (its chunk index), the chunks
// found in the old file are copied, and only the others are fetched, with byte
// ranges of the package's own url, many to a request, held to the first answer's
// version.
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
        // Other addresses of the package, each with its index beside it (+ ".chunks").
        std::vector<QUrl> mirrors = {};
        // The index's second level, and the length of its head; beside each
        // mirror's package too (+ ".fine"). None: each chunk comes whole.
        struct Fine {
            QUrl url;
            qint64 head = 0;
            // The longest head fetched with the index; a longer one (a large
            // package's) only when the plan shows that the fine chunks pay for it.
            qint64 with_index = 64 << 10;
        };
        Fine fine = {};
    };

    // `hosts`, if given, orders the hosts and learns from them, as for a whole download.
    DeltaDownload(Source source, QString file_path, TransferLimits limits,
                  QNetworkAccessManager* network, QObject* parent, Hosts* hosts = nullptr);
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
    using Range = delta::Range;
    using Copy = delta::Copy;
    // One request under way, for one range or several.
    struct Batch : transfer::Sink {
        DeltaDownload* owner = nullptr;
        size_t place = 0;          // the host asked
        std::vector<Range> ranges; // in order; each shrinks from the front as chunks are checked
        size_t current = 0;        // the range the last bytes went to
        QByteArray pending;        // of the chunk under way in it
        transfer::Request* request = nullptr; // the object's child
        bool begin(bool whole) override;
        bool write(qint64 offset, const char* data, qint64 size) override;
        // The bytes of the chunks left in the range, past what is pending.
        bool take(Range& range, const char* data, qint64 size);
    };
    // The records of the fine chunks asked for, each range of them kept apart.
    struct RecordsSink : transfer::Sink {
        struct Part {
            qint64 offset, length;
            QByteArray bytes;
        };
        std::vector<Part> parts; // in order of the file
        bool begin(bool whole) override;
        bool write(qint64 offset, const char* data, qint64 size) override;
        // The bytes [offset, offset + length) if they all came.
        const char* find(qint64 offset, qint64 length) const;
        // The index of the part that holds `offset`; -1 when none does.
        qsizetype part_at(qint64 offset) const;
    };
    // A chunk to come as fine chunks, those the old file lacks.
    struct Finer {
        std::vector<chunks::Chunk> fine;
        size_t left = 0;     // fine chunks still to come
        qint64 found = 0;    // bytes taken from the old file
        bool failed = false; // a fine chunk did not match: the chunk comes whole
    };
    // What the old file holds of the chunks planned fine.
    struct FineMatch {
        std::vector<Range> ranges; // of fine chunks still to come
        std::vector<size_t> whole; // chunks of which it holds nothing
        std::map<size_t, qint64> found;
        QString error;
    };
    struct IndexSink : transfer::BytesSink {
        QElapsedTimer clock;  // from the request
        qint64 first_ms = -1; // when its first bytes came
        bool write(qint64 offset, const char* data, qint64 size) override {
            if (first_ms < 0)
                first_ms = clock.elapsed();
            return BytesSink::write(offset, data, size);
        }
    };

    void fetch_index();
    void on_index_finished(const transfer::Result& result);
    void fetch_fine_head();
    void on_fine_head_finished(const transfer::Result& result);
    // The head that came, read against the index; false when it is not this
    // package's fine index.
    bool read_fine_head();
    void plan();
    // Takes the chunks that are worth it from the queue, to come as fine chunks.
    void plan_fine(const std::vector<delta::Span>& unused);
    void fetch_records();
    void on_records_finished(transfer::Request* request, const transfer::Result& result);
    // Off this thread: the fine chunks that the old file has are copied into the
    // file; the others are to come.
    void match_fine(FineMatch& match);
    void on_fine_matched(const FineMatch& match);
    // The chunk whose fine chunks have all come is checked whole: in the file as
    // the index says, or fetched whole.
    void fine_chunk_done(size_t chunk);
    // A fetched fine chunk did not match its record: the chunk comes whole.
    void fine_failed(size_t chunk);
    // The chunk has come, checked, with these bytes: its repeats get them too.
    bool copy_repeats(size_t chunk, const QByteArray& bytes, QString& error);
    // The sample has been looked for (`match`; nothing when none of it could be).
    void decide_middles(const FineMatch* match);
    // Chunks planned fine that come whole after all.
    void fetch_whole_chunks(const std::vector<size_t>& chunks);
    void launch();
    void on_batch_finished(Batch* batch, const transfer::Result& result);
    // The ranges a batch has not brought, to be asked for again.
    std::vector<Range> rest(const Batch& batch);
    void requeue(const std::vector<Range>& ranges);
    void follow(const transfer::Decision& decision, const std::vector<Range>& left);
    // The chunks [first, last) are in the file: the hash of the whole may go on.
    void mark_ready(size_t first, size_t last);
    void copy_found_chunks(QString& error);
    void hash_in_order(QByteArray& digest);
    void fall_back(const QString& why) { end(Outcome::Fallback, why); }
    // Another host takes over the index or the ranges, if there is one.
    bool next_host(size_t& place);
    bool another_place(size_t place) const { return place + 1 < places_.size(); }
    void end(Outcome outcome, const QString& description);
    // Stops the work off this thread and waits for it.
    void stop_work();
    // Runs `work` on a thread of its own, then `done` on this object's thread
    // unless the download has ended meanwhile.
    void off_thread(std::function<void()> work, std::function<void()> done);

    Source source_;
    QString file_path_;
    TransferLimits limits_;
    QNetworkAccessManager* network_;
    std::atomic<bool> stop_{false}; // for the work off this thread
    std::vector<std::unique_ptr<QThread>> threads_;
    transfer::Policy policy_;

    transfer::Request* index_request_ = nullptr;
    transfer::Version index_version_;
    IndexSink index_sink_;
    // From the index's request to its first bytes, and the rate of its body when it
    // was long enough to tell.
    delta::Line line_;
    std::optional<std::vector<chunks::Chunk>> index_;
    std::optional<std::vector<chunks::Chunk>> local_;
    bool cut_done_ = false;
    bool planned_ = false;

    // The fine index: its head comes with the index from the same host, then the
    // records of the chunks planned fine, then their fine chunks.
    transfer::Request* fine_request_ = nullptr;
    size_t fine_place_ = 0;
    std::unique_ptr<transfer::BytesSink> fine_head_sink_; // its own for each head asked
    QByteArray fine_head_bytes_;                          // empty: none came
    std::optional<fine_index::Head> fine_head_;
    std::vector<delta::Span> unused_; // of the old file, where the fine chunks are looked for
    std::map<size_t, Finer> finer_;   // by chunk
    std::vector<size_t> awaiting_records_;
    std::vector<size_t> matching_; // the chunks whose fine chunks are being looked for
    // The middles of long runs (delta::fine_middles): a sample of them is cut finer
    // with the edges, and what the old file held of it decides for the rest. The
    // rest waits meanwhile, but for what keeps an idle line busy.
    std::vector<size_t> sample_, held_;
    std::vector<transfer::Request*> records_requests_;
    RecordsSink records_sink_;

    std::deque<Range> queue_; // not yet asked for
    // While a retry waits: the ranges it will ask for again. A request that fails
    // meanwhile fell with the same fault (Qt ends every request queued for a host
    // with the error of the connection that broke), so it spends no try of its own.
    std::optional<std::vector<Range>> retrying_;
    std::list<Batch> batches_;
    // Several ranges to a request, until a server shows it will not answer them so,
    // or that it answers only so many (lighttpd: 10): 0 while none has shown a bound.
    bool one_range_each_ = false;
    qsizetype most_ranges_ = 0;
    qsizetype ranges_per_request() const;
    std::vector<Copy> copies_;
    std::vector<qint64> offsets_; // of each chunk of the index, and the end
    std::vector<char> copied_;    // of each chunk: whether the old file has it
    // Chunks that repeat the bytes of an earlier one to fetch, by that one: copied
    // once it has come.
    std::multimap<size_t, size_t> repeats_;
    // Which chunks are in the file, for the hash that follows them in order.
    std::mutex ready_mutex_;
    std::condition_variable ready_changed_;
    std::vector<char> ready_;
    QFile file_;
    // Where the package and its index are to be had, with what each host's first
    // answer said: every range is held to the version of the host that serves it.
    struct Place {
        QUrl package, index, fine;
        transfer::Version version = {};
        bool answered = false; // a first answer came: the others go under its version
        transfer::Version fine_version = {};
    };
    std::vector<Place> places_;
    size_t index_place_ = 0, package_place_ = 0;
    Hosts* hosts_;
    qint64 to_fetch_ = 0;
    qint64 received_ = 0;
    QElapsedTimer since_progress_;
    bool file_created_ = false;
    bool ended_ = false;
};
