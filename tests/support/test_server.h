#pragma once

#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// A real HTTP server on 127.0.0.1 at a port the system picks, answering each
// path as a test scripts it, faults included.
class TestServer {
public:
    struct Reply {
        int status = 200;
        std::string reason; // empty: the standard phrase
        std::string body;
        std::string redirect_to; // a path on this server
        int stall_before_ms = 0; // silence before the status line
        long long cut_after = -1; // send only this many body bytes, then close
        int stall_after_cut_ms = 0; // silence after the cut, before closing
        bool no_length = false; // no Content-Length: the body ends when the connection closes
    };

    TestServer();
    ~TestServer();

    void route(const std::string& path, Reply reply);
    void route(const std::string& path, std::string body) {
        Reply reply;
        reply.body = std::move(body);
        route(path, std::move(reply));
    }
    QString url(const std::string& path) const;
    int hits(const std::string& path) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, int> hits_;
    std::atomic<bool> stopping_{false};

    void sleep_unless_stopping(int ms) const;
};
