#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Simulated internet lines between hosts that each live in a network namespace of
// their own: every host has a TUN link, and one thread carries each IPv4 packet from
// one to another as the internet would, through the sender's upload, a fixed one-way
// delay, then the receiver's download. Each line is a FIFO queue of its rate that
// drops what would wait longer than 400 ms; packets to no host (multicast) are dropped.
// The kernel here has no netem, and a mesh is more than the one-host link simulator.
class MeshSimulator {
public:
    struct Host {
        std::string link; // the TUN's name, to be moved into the host's namespace
        uint32_t address; // IPv4, host byte order
        double up_bytes_per_s;
        double down_bytes_per_s;
    };
    // Opens every host's TUN; `ok()` says whether all opened. Packets move once started.
    MeshSimulator(std::vector<Host> hosts, int one_way_delay_ms);
    ~MeshSimulator();
    bool ok() const { return ok_; }
    void start();

private:
    void run();

    std::vector<Host> hosts_;
    std::vector<int> tuns_;
    int64_t delay_ns_;
    int wake_ = -1; // an eventfd: stop
    bool ok_ = true;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
