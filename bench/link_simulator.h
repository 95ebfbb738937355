#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// A simulated internet link on loopback: a TCP proxy on 127.0.0.1 that forwards
// every connection to a target port, holding each byte for a fixed one-way delay
// and letting all connections through it share one throughput cap (both
// directions together), as a player's line does. Plain POSIX, one thread.
class LinkSimulator {
public:
    LinkSimulator(int target_port, int one_way_delay_ms, double bytes_per_second);
    ~LinkSimulator();
    int port() const { return port_; }

private:
    void run();

    int target_port_;
    int delay_ms_;
    double rate_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
