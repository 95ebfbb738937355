#pragma once

// Where httplib is built in (the Windows build's single header): a backlog that
// takes a whole server's players connecting at once.
#ifndef CPPHTTPLIB_LISTEN_BACKLOG
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#endif
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An httplib server whose connections hold a thread only while a request is being
// answered. httplib gives each connection a thread from its first byte, and its
// read time-out applies to each read, so connections that send their request heads
// a byte at a time can hold every thread for ever. Here one thread awaits every
// connection's next request head, each head with a deadline as a whole: no number
// of slow or idle connections keeps a new player waiting.
class GatedServer : public httplib::Server {
public:
    // `threads`: requests answered at once.
    explicit GatedServer(size_t threads);
    ~GatedServer() override;
    // Stops listening and drops the connections that wait; safe to call twice.
    void halt();

    // A request head must be whole this long after its first byte.
    static constexpr std::chrono::seconds HEAD_DEADLINE{10};
    // A new connection that sends nothing for this long is closed.
    static constexpr std::chrono::seconds FIRST_BYTE_DEADLINE{5};

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        socket_t socket;
        std::string pending; // bytes of the next request that came already
        size_t served = 0;   // requests answered on it
        Clock::time_point deadline{};
        bool begun = false; // the next head's first byte has come
    };

    bool process_and_close_socket(socket_t sock) override;
    // Awaits the connection's next request head without a thread of its own.
    void await_head(Connection connection);
    // Answers the request whose head has come, on a thread of the pool.
    void serve(Connection connection);
    void watch();
    void dispatch(Connection connection);
    void wake();
    static void close_connection(socket_t socket);

    const size_t threads_;
    std::mutex mutex_;
    std::vector<Connection> arriving_; // for the watcher to take
    httplib::TaskQueue* pool_ = nullptr;
    bool halted_ = false;
    socket_t wake_ = INVALID_SOCKET; // a UDP socket connected to itself
    std::thread watcher_;
};
