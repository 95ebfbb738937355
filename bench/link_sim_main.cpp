// The simulated link on its own, for trying a client by hand:
//   link_sim TARGET_PORT [one-way delay ms, default 25] [Mbit/s, default 50]
// prints the port it listens on and runs until killed.
#include "link_simulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: link_sim TARGET_PORT [delay_ms] [mbit_per_s]\n");
        return 2;
    }
    const int delay = argc > 2 ? std::atoi(argv[2]) : 25;
    const double mbit = argc > 3 ? std::atof(argv[3]) : 50;
    LinkSimulator link(std::atoi(argv[1]), delay, mbit * 1e6 / 8);
    std::printf("%d\n", link.port());
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
