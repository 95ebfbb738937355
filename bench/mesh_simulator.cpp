/*
 * Carries IPv4 packets between TUN devices on one thread, timing each from computed rates and
 * delays rather than sleeping per packet. The constructor opens the devices, start() launches
 * run(), and the destructor wakes and joins it. In run() a packet read from a TUN passes through()
 * for the sender's upload, waits in a time-ordered queue for the delay, passes through() again for
 * the receiver's download, waits once more and is written out. The line clocks and the queue are
 * locals of run(), so they need no lock.
 */
#include "mesh_simulator.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <queue>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int64_t MAX_WAIT_NS = 400'000'000; // a line's queue, as tbf's latency

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A packet on its way: due at the receiver's download (`arrived` false) or at the
// receiver itself. `order` keeps packets due at one time in the order they came.
struct Packet {
    int64_t due;
    uint64_t order;
    size_t to;
    bool arrived;
    std::vector<unsigned char> bytes;
    // With std::greater this makes the priority queue hand out the earliest packet first.
    bool operator>(const Packet& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

// A FIFO line of a rate: when a packet that reaches it at `at` has gone through, or
// -1 where it would wait too long.
int64_t through(int64_t& free_at, int64_t at, size_t size, double bytes_per_s) {
    // free_at is when the line finishes its last accepted packet. At 1,250,000 bytes/s, 1500 bytes
    // take 1.2 ms: arriving at 10 ms with free_at at 15 ms, the packet leaves at 16.2 ms. A
    // refused packet leaves free_at alone and so uses no capacity.
    const int64_t begin = std::max(at, free_at);
    if (begin - at > MAX_WAIT_NS)
        return -1;
    free_at = begin + int64_t(double(size) * 1e9 / bytes_per_s);
    return free_at;
}

} // namespace

MeshSimulator::MeshSimulator(std::vector<Host> hosts, int one_way_delay_ms)
    : hosts_(std::move(hosts)), delay_ns_(int64_t(one_way_delay_ms) * 1'000'000) {
    wake_ = eventfd(0, EFD_NONBLOCK);
    for (const Host& host : hosts_) {
        const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq request{};
        // Without the packet information header, each read starts at the IP header, which run()
        // relies on.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, host.link.c_str(), IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, TUNSETIFF, &request) < 0)
            ok_ = false;
        // Pushed even on failure, so that an index means the same host in tuns_ and hosts_.
        tuns_.push_back(fd);
    }
}

MeshSimulator::~MeshSimulator() {
    // Set before the wake-up, so that the loop sees it once epoll_wait returns; that wait has no
    // timeout. The descriptors close only after the join, as the thread uses them.
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
    for (const int fd : tuns_)
        if (fd >= 0)
            close(fd);
    close(wake_);
}

void MeshSimulator::start() {
    thread_ = std::thread([this] { run(); });
}

void MeshSimulator::run() {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const auto watch = [poller](int fd, uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    };
    // Tags below tuns_.size() are host indexes; the next two are the timer and the wake-up.
    for (size_t i = 0; i < tuns_.size(); ++i)
        watch(tuns_[i], i);
    watch(timer, tuns_.size());
    watch(wake_, tuns_.size() + 1);

    std::vector<int64_t> up_free(hosts_.size(), 0), down_free(hosts_.size(), 0);
    std::priority_queue<Packet, std::vector<Packet>, std::greater<>> on_the_way;
    uint64_t order = 0;
    std::vector<unsigned char> buffer(65536);
    while (!stopping_) {
        // Left at zero when nothing is queued, which disarms the timer. A due time already past
        // fires at once.
        itimerspec due{};
        if (!on_the_way.empty()) {
            const int64_t at = std::max<int64_t>(on_the_way.top().due, 1);
            due.it_value = {time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr);
        epoll_event events[64];
        const int ready = epoll_wait(poller, events, 64, -1);
        for (int e = 0; e < ready; ++e) {
            const size_t from = events[e].data.u64;
            if (from >= tuns_.size()) {
                // Unread, the descriptor would stay readable and epoll_wait would return at once
                // each time.
                uint64_t drained;
                [[maybe_unused]] const auto read_back =
                    read(from == tuns_.size() ? timer : wake_, &drained, sizeof drained);
                continue;
            }
            for (;;) {
                const ssize_t size = read(tuns_[from], buffer.data(), buffer.size());
                if (size <= 0)
                    break;
                if (size < 20 || buffer[0] >> 4 != 4) // IPv4 only
                    continue;
                const uint32_t to_address = uint32_t(buffer[16]) << 24 |
                                            uint32_t(buffer[17]) << 16 | uint32_t(buffer[18]) << 8 |
                                            buffer[19];
                const auto to = std::find_if(hosts_.begin(), hosts_.end(), [&](const Host& h) {
                    return h.address == to_address;
                });
                if (to == hosts_.end())
                    continue;
                const int64_t sent =
                    through(up_free[from], now_ns(), size_t(size), hosts_[from].up_bytes_per_s);
                if (sent < 0)
                    continue;
                on_the_way.push({sent + delay_ns_,
                                 order++,
                                 size_t(to - hosts_.begin()),
                                 false,
                                 {buffer.begin(), buffer.begin() + size}});
            }
        }
        const int64_t now = now_ns();
        while (!on_the_way.empty() && on_the_way.top().due <= now) {
            // top() is const, but moving takes only the bytes; due and order stay intact for the
            // comparisons in pop().
            Packet packet = std::move(const_cast<Packet&>(on_the_way.top()));
            on_the_way.pop();
            if (packet.arrived) {
                [[maybe_unused]] const auto written =
                    write(tuns_[packet.to], packet.bytes.data(), packet.bytes.size());
                continue;
            }
            // Counts from the due time, not from now, so a late wake-up does not slow the
            // simulated line.
            const int64_t received = through(down_free[packet.to], packet.due, packet.bytes.size(),
                                             hosts_[packet.to].down_bytes_per_s);
            if (received < 0)
                continue;
            packet.due = received;
            packet.order = order++;
            packet.arrived = true;
            // If already due, it is delivered within this same loop.
            on_the_way.push(std::move(packet));
        }
    }
    close(timer);
    close(poller);
}
