/*
 * Answers one announce at a time with a bencoded dictionary and a line for the log. A query passes
 * parsing, the check against the tracked info-hashes and the packing of the address before any
 * shared state is touched; a refusal on the way leaves the swarms as they were. Then, under one
 * mutex held to the end, stale peers go, the announcer is added, refreshed or removed, and other
 * peers are picked. The removal helpers take no lock themselves, so they count on the caller's.
 */
#include "tracker.h"

#include "announce.h"

#include <QHostAddress>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hex.hpp>

namespace {

std::string bencoded(const lt::entry& entry) {
    std::string out;
    lt::bencode(std::back_inserter(out), entry);
    return out;
}

Tracker::Answer failure(const std::string& reason) {
    lt::entry answer(lt::entry::dictionary_t);
    answer["failure reason"] = reason;
    return {bencoded(answer), "failure: " + reason};
}

// 4 or 16 address bytes and the port, big-endian; empty for no address.
std::string compact_endpoint(const std::string& address, uint16_t port) {
    const QHostAddress host(QString::fromStdString(address));
    std::string out;
    bool v4 = false;
    if (const quint32 ip = host.toIPv4Address(&v4); v4) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += char(ip >> shift & 0xff);
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR ip = host.toIPv6Address();
        out.append(reinterpret_cast<const char*>(ip.c), 16);
    } else {
        return {};
    }
    // Port 6881 is 0x1ae1 and becomes the bytes 1a e1, which makes an endpoint 6 or 18 bytes long.
    out += char(port >> 8);
    out += char(port & 0xff);
    return out;
}

const char* event_name(Announce::Event event) {
    switch (event) {
    case Announce::Event::Started:
        return "started";
    case Announce::Event::Completed:
        return "completed";
    case Announce::Event::Stopped:
        return "stopped";
    case Announce::Event::None:
        break;
    }
    return "update";
}

} // namespace

Tracker::Tracker(std::function<std::set<std::string>()> tracked, Limits limits)
    : tracked_(std::move(tracked)), limits_(limits) {}

size_t Tracker::peers() const {
    const std::lock_guard lock(mutex_);
    return peers_;
}

// Fills the gap with the last peer instead of shifting the rest, so just one index in `at`
// changes. The index is taken by value because the caller may read it from the very map entry
// erased here.
void Tracker::remove(Swarm& swarm, size_t index) {
    swarm.at.erase(swarm.peers[index].endpoint);
    if (index + 1 != swarm.peers.size()) {
        swarm.peers[index] = std::move(swarm.peers.back());
        swarm.at[swarm.peers[index].endpoint] = index;
    }
    swarm.peers.pop_back();
    --peers_;
}

// Runs from the back: the peer that remove() moves into slot i comes from the end and has already
// been checked.
void Tracker::expire(Swarm& swarm, Clock::time_point now) {
    for (size_t i = swarm.peers.size(); i-- > 0;)
        if (swarm.peers[i].expires <= now)
            remove(swarm, i);
}

Tracker::Answer Tracker::announce(std::string_view query, const std::string& address,
                                  Clock::time_point now) {
    const auto parsed = parse_announce(query);
    if (const std::string* reason = std::get_if<std::string>(&parsed))
        return failure(*reason);
    const Announce& announce = std::get<Announce>(parsed);
    const std::string hash_hex = lt::aux::to_hex(announce.info_hash);
    // Called before the lock is taken, so several threads may be in the callback at once.
    if (!tracked_().count(announce.info_hash))
        return failure("info_hash " + hash_hex + " is not a package of this server's catalogues");
    const std::string endpoint = compact_endpoint(address, announce.port);
    if (endpoint.empty())
        return failure("no address to answer");

    const std::lock_guard lock(mutex_);
    // Swarms nobody announces to any more go, with their peers, once an interval.
    if (now >= next_sweep_) {
        for (auto it = swarms_.begin(); it != swarms_.end();) {
            expire(it->second, now);
            it = it->second.peers.empty() ? swarms_.erase(it) : std::next(it);
        }
        next_sweep_ = now + limits_.interval;
    }
    Swarm& swarm = swarms_[announce.info_hash];
    expire(swarm, now);
    // Looked up after expire(), which may erase entries and change indexes.
    const auto known = swarm.at.find(endpoint);
    const bool seeder = announce.left == 0 || announce.event == Announce::Event::Completed;
    if (announce.event == Announce::Event::Stopped) {
        if (known != swarm.at.end())
            remove(swarm, known->second);
    } else if (known != swarm.at.end()) {
        Peer& peer = swarm.peers[known->second];
        peer.seeder = seeder;
        // With an interval of 300 seconds a peer lasts 600, so one missed announce does not drop
        // it.
        peer.expires = now + 2 * limits_.interval;
    } else if (swarm.peers.size() < limits_.peers_per_torrent && peers_ < limits_.peers) {
        // The size before push_back is the index the new peer will get.
        swarm.at.emplace(endpoint, swarm.peers.size());
        swarm.peers.push_back({endpoint, seeder, now + 2 * limits_.interval});
        ++peers_;
    }

    // Others of the swarm, from a place that moves on, so that every peer is handed
    // out in turn; a seeder is given none that needs nothing.
    std::string peers4, peers6;
    int complete = 0;
    for (const Peer& peer : swarm.peers)
        complete += peer.seeder;
    // A negative numwant means the default; with a limit of 50, a request for 200 gets 50 and one
    // for 0 gets none.
    const int wanted =
        announce.event == Announce::Event::Stopped
            ? 0
            : std::min(announce.numwant < 0 ? limits_.answer_peers : announce.numwant,
                       limits_.answer_peers);
    const size_t count = swarm.peers.size();
    int given = 0;
    size_t step = 0;
    for (; step < count && given < wanted; ++step) {
        // With turn_ at 7 and 5 peers the walk starts at index 2. An empty swarm never enters the
        // loop, so there is no modulo by zero.
        const Peer& peer = swarm.peers[(turn_ + step) % count];
        if (peer.endpoint == endpoint || (seeder && peer.seeder))
            continue;
        (peer.endpoint.size() == 6 ? peers4 : peers6) += peer.endpoint;
        ++given;
    }
    // Skipped peers count as well, so the next answer starts just past the last one looked at. All
    // swarms share this counter.
    turn_ += step;

    lt::entry answer(lt::entry::dictionary_t);
    answer["interval"] = lt::entry::integer_type(limits_.interval.count());
    answer["min interval"] =
        lt::entry::integer_type(std::min<int64_t>(60, limits_.interval.count()));
    answer["complete"] = lt::entry::integer_type(complete);
    // Both totals cover the kept peers, including the announcer if it was kept.
    answer["incomplete"] = lt::entry::integer_type(int64_t(count) - complete);
    answer["peers"] = peers4;
    if (!peers6.empty())
        answer["peers6"] = peers6;
    return {bencoded(answer),
            hash_hex + " " + event_name(announce.event) + " " + std::to_string(given) + " peers"};
}
