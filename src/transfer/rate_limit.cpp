#include "rate_limit.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <memory>

namespace transfer {

namespace {
// A tenth of a second's bytes may come at once, so that reads stay large.
constexpr double BURST_SECONDS = 0.1;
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
}

qint64 RateLimit::bytes_per_second() const {
    const std::lock_guard lock(mutex_);
    return rate_;
}

qint64 RateLimit::take(qint64 wanted, int& wait_ms) {
    wait_ms = 0;
    const std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return wanted;
    const qint64 now = now_ms_();
    const double burst = std::max(double(rate_) * BURST_SECONDS, 1.0);
    if (last_ms_ >= 0)
        tokens_ = std::min(burst, tokens_ + double(rate_) * double(now - last_ms_) / 1000.0);
    last_ms_ = now;
    const qint64 given = std::min<qint64>(wanted, qint64(tokens_));
    tokens_ -= double(given);
    if (given < wanted) // until a burst's worth, or what is still wanted, has come back
        wait_ms = std::max(1, int(std::ceil((std::min(burst, double(wanted - given)) - tokens_) *
                                            1000.0 / double(rate_))));
    return given;
}

} // namespace transfer
