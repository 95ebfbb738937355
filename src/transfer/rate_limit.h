#pragma once

#include <QtGlobal>
#include <deque>
#include <functional>
#include <mutex>

namespace transfer {

// One limit on what arrives, for every transfer that shares it: requests read
// from it as they go, so that four transfers at once share the limit rather than
// each having it. Changed at any time, also while transfers run; used from any thread.
//
// When the limit binds, readers take turns in the order they first waited, each
// turn a fair slice of a burst: whoever asks first after a refill cannot starve
// the others into their stall time-out.
class RateLimit {
public:
    // `now_ms`: a monotonic clock; the steady clock unless a test gives its own.
    explicit RateLimit(std::function<qint64()> now_ms = {});
    // 0: no limit.
    void set_bytes_per_second(qint64 rate);
    qint64 bytes_per_second() const;
    // How many of `wanted` bytes `reader` may read now. When fewer than wanted,
    // `wait_ms` says when to ask again.
    qint64 take(const void* reader, qint64 wanted, int& wait_ms);
    // `reader` reads no more: its turn goes to the next.
    void leave(const void* reader);

private:
    struct Turn {
        const void* reader;
        qint64 asked_ms;
        double got; // in this turn, while at the front
    };
    std::function<qint64()> now_ms_;
    mutable std::mutex mutex_;
    qint64 rate_ = 0;
    double tokens_ = 0; // bytes that may be read now
    qint64 last_ms_ = -1;
    std::deque<Turn> waiting_; // readers the limit held back, in turn
};

} // namespace transfer
