#include "rate_limit.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <memory>

namespace transfer {

namespace {
// A tenth of a second's bytes may come at once, so that reads stay large.
constexpr double BURST_SECONDS = 0.1;
// A waiting reader is told to come back within a burst's time, and one that has
// not for this long has gone without leaving: its turn must not hold the others.
constexpr qint64 GONE_MS = 250;
} // namespace

RateLimit::RateLimit(std::function<qint64()> now_ms) : now_ms_(std::move(now_ms)) {
    if (!now_ms_) {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        now_ms_ = [clock] { return clock->elapsed(); };
    }
}

void RateLimit::set_bytes_per_second(qint64 rate) {
    const std::lock_guard lock(mutex_);
    rate_ = std::max<qint64>(0, rate);
    tokens_ = std::min(tokens_, double(rate_) * BURST_SECONDS);
    if (rate_ == 0)
        waiting_.clear();
}

qint64 RateLimit::bytes_per_second() const {
    const std::lock_guard lock(mutex_);
    return rate_;
}

void RateLimit::leave(const void* reader) {
    const std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [reader](const Turn& turn) { return turn.reader == reader; });
}

qint64 RateLimit::take(const void* reader, qint64 wanted, int& wait_ms) {
    wait_ms = 0;
    const std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return wanted;
    const qint64 now = now_ms_();
    const double burst = std::max(double(rate_) * BURST_SECONDS, 1.0);
    if (last_ms_ >= 0)
        tokens_ = std::min(burst, tokens_ + double(rate_) * double(now - last_ms_) / 1000.0);
    last_ms_ = now;
    std::erase_if(waiting_, [&](const Turn& turn) {
        return turn.reader != reader && now - turn.asked_ms > GONE_MS;
    });
    const auto ms_for = [this](double bytes) {
        return std::max(1, int(std::ceil(bytes * 1000.0 / double(rate_))));
    };
    auto mine = std::find_if(waiting_.begin(), waiting_.end(),
                             [reader](const Turn& turn) { return turn.reader == reader; });
    if (mine == waiting_.end() && !waiting_.empty()) { // others wait already: after them
        waiting_.push_back({reader, now, 0});
        mine = waiting_.end() - 1;
    }
    const double slice = burst / double(std::max<size_t>(1, waiting_.size()));
    if (mine != waiting_.end()) {
        mine->asked_ms = now;
        if (mine != waiting_.begin()) {
            // What is more than the turns before it take is its own, so that none
            // is lost to a reader that comes back late; else back when they are done.
            const double ahead = double(mine - waiting_.begin()) * slice;
            const qint64 given = std::clamp<qint64>(qint64(tokens_ - ahead), 0, wanted);
            tokens_ -= double(given);
            if (given < wanted)
                wait_ms = ms_for(ahead);
            else // all it wanted: it waits no more
                waiting_.erase(mine);
            return given;
        }
    }
    const qint64 given = std::min<qint64>(wanted, qint64(tokens_));
    tokens_ -= double(given);
    if (given == wanted) { // all it wanted: it waits no more
        if (mine != waiting_.end())
            waiting_.erase(mine);
        return given;
    }
    if (mine == waiting_.end()) {
        waiting_.push_back({reader, now, 0});
        mine = waiting_.begin();
    }
    mine->got += double(given);
    if (mine->got >= slice) { // its turn is over: to the back
        waiting_.erase(mine);
        waiting_.push_back({reader, now, 0});
        mine = waiting_.end() - 1;
    }
    // Back when the turns before its own are done and its own, or what it still
    // wants, has come back.
    const double ahead = double(mine - waiting_.begin()) * slice;
    wait_ms = ms_for(ahead +
                     std::max(std::min(slice - mine->got, double(wanted - given)) - tokens_, 1.0));
    return given;
}

} // namespace transfer
