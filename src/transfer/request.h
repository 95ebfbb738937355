#pragma once

#include "rate_limit.h"
#include "reply.h"

#include <QObject>
#include <QUrl>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
namespace byteranges {
class Reader;
}

// How long a transfer may go without progress, and how often it is tried.
struct TransferLimits {
    // A transfer that receives nothing for this long has stalled, so a silent
    // server cannot hold a job and the busy state for ever.
    int stall_timeout_ms = 30000;
    // So has one that receives fewer than slow_bytes in any slow_window_ms: a
    // trickle would otherwise hold the job for ever. 0 bytes: no such check.
    qint64 slow_bytes = 1024;
    int slow_window_ms = 60000;
    // Pauses before each new try of a transfer that dropped or stalled: half a
    // minute in all, long enough for a web server to restart.
    std::vector<int> retry_delays_ms = {1000, 3000, 9000, 17000};
    // Shared by the transfers that are limited together; none: as fast as they come.
    std::shared_ptr<transfer::RateLimit> rate = {};
};

// Every transfer goes through here: one place sends a request, holds its answer
// to what was asked, streams the body to where it belongs and says what the end
// of an answer means and whether to try again.
namespace transfer {

// Bytes first to last of a resource, both included; last -1: to its end.
struct ByteRange {
    qint64 first = 0, last = -1;
};

// What the first answer for a resource said it is. Every later answer, a resume
// or another range, is held to it, so that bytes of two versions never mix.
struct Version {
    bool known = false;
    QByteArray validator; // a strong ETag, else Last-Modified; empty when it had neither
    qint64 total = -1;    // the whole length; -1 when not announced
};

// Where an answer's bytes go, and what they must be.
class Sink {
public:
    virtual ~Sink() = default;
    // A usable answer begins; `whole` when it brings the entire resource (a 200),
    // which replaces whatever came before. False refuses it, with `error` set.
    virtual bool begin(bool whole) {
        (void)whole;
        return true;
    }
    // `size` bytes at `offset` of the resource, in order within each range asked.
    // False stops the answer, with `error` set.
    virtual bool write(qint64 offset, const char* data, qint64 size) = 0;
    QString error;
};

// A body held whole in memory, for what is parsed rather than stored.
class BytesSink : public Sink {
public:
    QByteArray bytes;
    bool begin(bool) override {
        bytes.clear();
        return true;
    }
    bool write(qint64, const char* data, qint64 size) override {
        bytes.append(data, qsizetype(size));
        return true;
    }
};

enum class End {
    Complete,     // everything asked for came
    Cut,          // dropped, short, stalled or too slow: another try may get the rest
    Busy,         // 429 or 503: Result::retry_after_ms says when to come back, if it does
    ServerError,  // another 5xx
    Changed,      // another version of the resource than the one asked under
    RangeRefused, // the ranges asked for did not come as asked (and may never)
    Missing,      // 404 or 410: not on this host
    Refused, // will not change: another 4xx, a host that is not there, a status that brings nothing
    TooLarge,   // the body went past the bound given
    SinkFailed, // the sink stopped it: Sink::error says why
    Cancelled,
    NotModified, // a 304 to a conditional ask: what the asker holds is current
};

struct Result {
    End end = End::Complete;
    QString reason; // for the player: the server's reason phrase, or what went wrong
    int status = 0;
    qint64 retry_after_ms = -1;
    // Whether the request reached a server: a Cut is then an answer broken off,
    // not a server out of reach.
    bool reached = false;
    // Refused: no server listened. Final for a first request; once a host has
    // answered, it may be restarting.
    bool connection_refused = false;
    // The answer's validators, for a later conditional ask.
    QByteArray etag = {};
    QByteArray last_modified = {};
};

struct Ask {
    QUrl url;
    std::vector<ByteRange> ranges; // none: the whole resource
    // A 200 may answer the ranges: the whole resource then starts over.
    bool whole_allowed = false;
    // Never more body than this; -1: no bound but the answer's own length.
    qint64 max_bytes = -1;
    // Bytes exactly as stored, so that lengths and ranges mean what they say. Off for
    // a document that is parsed, not stored, which a server may compress.
    bool identity = true;
    // Past every cache on the way, also one that ignores request headers: asked under
    // a query no cache has seen. For a document that must be the origin's own.
    bool fresh = false;
    // Conditional: with the validators of the copy the asker holds, a 304 ends it as
    // NotModified.
    QByteArray if_none_match, if_modified_since;
};

// One GET.
class Request : public QObject {
    Q_OBJECT
public:
    // `version` is shared by the requests for one resource: unknown, the first
    // answer sets it.
    Request(Ask ask, Version& version, Sink& sink, const TransferLimits& limits,
            QNetworkAccessManager* network, QObject* parent = nullptr);
    ~Request() override;
    void start();
    // Ends it with Cancelled.
    void cancel();

signals:
    void finished(const transfer::Result& result);

private:
    void on_data();
    void on_finished();
    // Under a rate limit, what the reply holds is read as the limit allows.
    qint64 allowed(qint64 available);
    // What Qt may hold unread under the limit as it stands.
    qint64 buffer_bytes() const;
    // On a 200 or 206, before its body: whether it is what was asked for.
    bool accept();
    // A range that an answer brings: only one asked for, of the same version.
    bool range_asked(qint64 first, qint64 last, qint64 total);
    void on_slow_check();
    Result classify() const;

    Ask ask_;
    Version& version_;
    Sink& sink_;
    TransferLimits limits_;
    QNetworkAccessManager* network_;
    QNetworkReply* reply_ = nullptr;
    QTimer* slow_timer_ = nullptr;
    QTimer* rate_timer_ = nullptr;
    bool finish_pending_ = false;               // the reply ended with bytes the limit holds back
    qint64 read_buffer_ = 0;                    // what Qt may hold unread
    std::unique_ptr<byteranges::Reader> parts_; // for a multipart answer
    bool begun_ = false;
    qint64 offset_ = 0;    // where the body's bytes lie in the resource
    qint64 expected_ = -1; // the body's length, when a single piece announced it
    qint64 received_ = 0;  // of the body
    qint64 window_bytes_ = 0;
    bool cancelled_ = false, too_slow_ = false, too_large_ = false, sink_failed_ = false,
         changed_ = false;
    QString unusable_; // an answer of the wrong kind: why
    QString refused_;  // an answer that cannot serve at all: why
};

} // namespace transfer
