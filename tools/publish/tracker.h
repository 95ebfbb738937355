#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A BitTorrent tracker (BEP 3, compact answers of BEP 23 and BEP 7) for the packages
// of the served catalogues only: it must not become an open tracker for anything
// else. Peers are known by the address their connection came from, never by one
// they name, so that nobody can point a swarm at a third party. Safe for many threads.
class Tracker {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::chrono::seconds interval{300}; // between a peer's announces
        size_t peers_per_torrent = 5000;    // kept; more are answered, not kept
        size_t peers = 100'000;             // kept in all
        int answer_peers = 50;              // at most, in one answer
    };
    // `tracked`: the info-hashes (20 bytes each) that may be announced, asked at
    // every announce so that a catalogue published meanwhile counts at once.
    explicit Tracker(std::function<std::set<std::string>()> tracked, Limits limits);
    explicit Tracker(std::function<std::set<std::string>()> tracked)
        : Tracker(std::move(tracked), Limits{}) {}

    struct Answer {
        std::string body; // bencoded: the peers, or a failure reason
        std::string said; // for the log: the info-hash in hex and the event, or the failure
    };
    // The answer to the announce in `query` from a connection of `address`.
    Answer announce(std::string_view query, const std::string& address, Clock::time_point now);
    Answer announce(std::string_view query, const std::string& address) {
        return announce(query, address, Clock::now());
    }

    size_t peers() const;

private:
    struct Peer {
        std::string endpoint; // compact: 4 or 16 address bytes, then the port
        bool seeder;
        Clock::time_point expires;
    };
    struct Swarm {
        std::vector<Peer> peers;
        std::unordered_map<std::string, size_t> at; // endpoint -> index in peers
    };
    void remove(Swarm& swarm, size_t index);
    void expire(Swarm& swarm, Clock::time_point now);

    std::function<std::set<std::string>()> tracked_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Swarm> swarms_; // by info-hash
    size_t peers_ = 0;
    Clock::time_point next_sweep_{};
    size_t turn_ = 0; // where the next answer starts among a swarm's peers
};
