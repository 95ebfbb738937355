#pragma once

#include "request.h"

#include <vector>

namespace transfer {

// The longest wait a server may ask for before a transfer fails instead.
inline constexpr qint64 MAX_RETRY_AFTER_MS = 60000;

// What a transfer does after an answer that did not bring what it asked for.
struct Decision {
    enum Kind {
        Retry,    // ask this host again after delay_ms
        NextHost, // leave this host for the next one
        GiveUp,   // no host left to ask: fail with `reason`
    };
    Kind kind = GiveUp;
    int delay_ms = 0;
    QString reason;
    bool operator==(const Decision&) const = default;
};

// When to try again, when to leave a host and when to give up: one rule for the
// whole download, the chunk index and the ranges, so that the same answers lead
// to the same choice whatever is being fetched.
class Policy {
public:
    explicit Policy(std::vector<int> retry_delays_ms) : delays_(std::move(retry_delays_ms)) {}
    // After a Cut, Busy, ServerError, Changed, Refused or TooLarge answer.
    // `another_host`: a next host could take over.
    Decision decide(const Result& result, bool another_host);
    // This host has answered once: a refused connection may then be its restart.
    void answered() { answered_ = true; }
    // The next host starts with its own tries.
    void moved_on() {
        made_ = 0;
        answered_ = false;
    }
    // The tries made again on this host so far, and how many may be.
    int made() const { return made_; }
    int allowed() const { return int(delays_.size()); }

private:
    std::vector<int> delays_;
    int made_ = 0;
    bool answered_ = false;
};

} // namespace transfer
