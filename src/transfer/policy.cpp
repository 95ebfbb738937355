#include "policy.h"

namespace transfer {

Decision Policy::decide(const Result& result, bool another_host) {
    const auto leave = [&] {
        return Decision{another_host ? Decision::NextHost : Decision::GiveUp, 0, result.reason};
    };
    // A host that answers 5xx is in trouble: with another to ask, not waited for.
    const bool in_trouble =
        result.end == End::ServerError || (result.end == End::Busy && result.status == 503);
    if (in_trouble && another_host)
        return leave();
    // A refused connection is final for a host that never answered; one that did may
    // be restarting.
    const bool again = result.end == End::Cut || result.end == End::Busy ||
                       result.end == End::ServerError || result.end == End::Changed ||
                       (result.end == End::Refused && result.connection_refused && answered_);
    // A Retry-After longer than a player would wait with the window busy fails at once.
    if (!again || result.retry_after_ms > MAX_RETRY_AFTER_MS || made_ >= allowed())
        return leave();
    const int pause = delays_[size_t(made_++)];
    return {Decision::Retry, result.retry_after_ms >= 0 ? int(result.retry_after_ms) : pause,
            result.reason};
}

} // namespace transfer
