#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// One announce of a BitTorrent client (BEP 3), read from the query of its GET.
struct Announce {
    enum class Event { None, Started, Completed, Stopped };
    std::string info_hash; // 20 bytes
    std::string peer_id;   // 20 bytes
    uint16_t port = 0;
    int64_t left = -1; // bytes still to fetch; 0 for a seeder, -1 when not said
    Event event = Event::None;
    int numwant = -1; // -1 when not said
};

// The announce in `query` (the part after '?'), or the failure reason to send back.
// Only what a tracker needs is read; unknown keys are ignored, as clients expect.
std::variant<Announce, std::string> parse_announce(std::string_view query);
