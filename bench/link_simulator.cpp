/*
 * A single thread runs a poll loop that accepts clients, opens a connection to the target for
 * each, and carries bytes both ways. What it reads from one socket is stamped with the time it may
 * leave, queued, and written to the other socket once that time has come and the shared token
 * bucket has room. The constructor starts the thread last, when the listener and port are ready.
 * The destructor sets the stop flag, joins, and closes the listener only afterwards, since the
 * loop still uses it until then.
 */
#include "link_simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, waiting for their time on the other.
struct Direction {
    // A connection's two directions hold the same two descriptors crosswise, so neither owns them;
    // they are closed once per connection, through `up`.
    int from = -1, to = -1;
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;
        size_t sent = 0;
    };
    // In order of due time, because the delay is the same for every chunk, so looking at the front
    // is enough.
    std::deque<Chunk> queue;
    // Unsent bytes over all chunks; the part of the front chunk already written is taken off.
    size_t queued = 0;
    bool eof = false;    // `from` has closed its side
    bool shut = false;   // and `to` has been told
    bool broken = false; // an error on either side
};

struct Connection {
    Direction up, down; // client -> server, server -> client
};

constexpr size_t read_bytes = 16 * 1024;
// Held per direction before the proxy stops reading: TCP's own flow control then
// slows the sender, as on a real line.
constexpr size_t max_queued = 4 << 20;

// Without TCP_NODELAY the kernel could hold back small writes and add a delay of its own to the
// simulated one.
void nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

LinkSimulator::LinkSimulator(int target_port, int one_way_delay_ms, double bytes_per_second)
    : target_port_(target_port), delay_ms_(one_way_delay_ms), rate_(bytes_per_second) {
    // The port stays zero in the address, so the system picks a free one and getsockname reads it
    // back.
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 64);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    nonblocking(listener_);
    thread_ = std::thread([this] { run(); });
}

LinkSimulator::~LinkSimulator() {
    stopping_ = true;
    thread_.join();
    close(listener_);
}

void LinkSimulator::run() {
    std::list<Connection> connections;
    // One token bucket for the whole link; a burst of a few packets.
    const double burst = std::max(16.0 * 1024, rate_ / 200);
    // The bucket starts full. At 50 Mbit/s the rate is 6,250,000 bytes/s, so the burst is 31,250
    // bytes, 5 ms of traffic; below about 3.3 MB/s the 16 KiB floor applies.
    double tokens = burst;
    Clock::time_point filled = Clock::now();
    const auto delay = std::chrono::milliseconds(delay_ms_);

    while (!stopping_) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (Connection& c : connections)
            for (Direction* d : {&c.up, &c.down}) {
                // With no events asked for, poll still reports a hangup or an error.
                short events = 0;
                if (!d->eof && d->queued < max_queued)
                    events |= POLLIN;
                fds.push_back({d->from, events, 0});
            }
        // Woken at least every millisecond while anything waits for its time or tokens.
        bool waiting = false;
        for (const Connection& c : connections)
            waiting = waiting || !c.up.queue.empty() || !c.down.queue.empty();
        // The longer wait also bounds how long an idle loop takes to notice the stop flag.
        poll(fds.data(), fds.size(), waiting ? 1 : 20);

        if (fds[0].revents & POLLIN) {
            // Takes every client already waiting; the nonblocking listener ends the loop by
            // failing when none is left.
            for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0;) {
                const int server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in target{};
                target.sin_family = AF_INET;
                target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                target.sin_port = htons(uint16_t(target_port_));
                // The socket is still blocking here, so the result of connect is final. If the
                // target refuses, the client is simply closed.
                if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                    close(client);
                    close(server);
                    continue;
                }
                nonblocking(client);
                nonblocking(server);
                Connection& c = connections.emplace_back();
                c.up.from = c.down.to = client;
                c.up.to = c.down.from = server;
            }
        }

        const Clock::time_point now = Clock::now();
        // One millisecond at 6,250,000 bytes/s adds 6,250 tokens. The cap keeps an idle link from
        // saving up more than one burst.
        tokens =
            std::min(burst, tokens + rate_ * std::chrono::duration<double>(now - filled).count());
        filled = now;
        size_t index = 1;
        for (Connection& c : connections)
            for (Direction* d : {&c.up, &c.down}) {
                const short revents = fds[index++].revents;
                if (revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[read_bytes];
                    const ssize_t n = read(d->from, buffer, sizeof buffer);
                    if (n > 0) {
                        // The delay counts from this turn of the loop, not from when the bytes
                        // reached the socket.
                        d->queue.push_back({now + delay, {buffer, buffer + n}, 0});
                        d->queued += size_t(n);
                    } else if (n == 0) {
                        d->eof = true;
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        d->eof = d->broken = true;
                    }
                }
            }
        // Send what is due, round the connections, while the link has room.
        for (bool moved = true; moved && tokens >= 1;) {
            moved = false;
            for (Connection& c : connections)
                for (Direction* d : {&c.down, &c.up}) {
                    if (d->queue.empty() || d->queue.front().due > now || tokens < 1)
                        continue;
                    Direction::Chunk& chunk = d->queue.front();
                    // With a 16,384-byte chunk, 10,000 tokens and no other traffic, successive
                    // passes write 4096, 4096 and 1808 bytes if the socket takes them all; the
                    // rest waits for new tokens.
                    const size_t want =
                        std::min(chunk.bytes.size() - chunk.sent, size_t(std::min(tokens, 4096.0)));
                    const ssize_t n = write(d->to, chunk.bytes.data() + chunk.sent, want);
                    // A full socket buffer leaves the chunk at the front for a later try and costs
                    // no tokens.
                    if (n < 0) {
                        if (errno != EAGAIN && errno != EWOULDBLOCK)
                            d->broken = true;
                        continue;
                    }
                    moved = true;
                    tokens -= double(n);
                    chunk.sent += size_t(n);
                    d->queued -= size_t(n);
                    if (chunk.sent == chunk.bytes.size())
                        d->queue.pop_front();
                }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            // The end of the stream is passed on only after the queued bytes, so it is delayed
            // like them. The opposite direction can go on sending.
            for (Direction* d : {&it->up, &it->down})
                if (d->eof && d->queue.empty() && !d->shut) {
                    shutdown(d->to, SHUT_WR);
                    d->shut = true;
                }
            // A broken direction ends the connection at once, dropping whatever is still queued
            // both ways.
            const bool done = (it->up.shut && it->down.shut) || it->up.broken || it->down.broken;
            if (done) {
                close(it->up.from);
                close(it->up.to);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Stopping doesn't drain the queues; bytes still waiting are lost.
    for (Connection& c : connections) {
        close(c.up.from);
        close(c.up.to);
    }
}
