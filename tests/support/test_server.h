#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// A real HTTP server on 127.0.0.1 at a port the system picks, answering each
// path as a test scripts it, faults included.
class TestServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string redirect_to;    // a path on this server, or a whole address
        int stall_before_ms = 0;    // silence before the status line
        long long cut_after = -1;   // send only this many body bytes, then close
        int stall_after_cut_ms = 0; // silence after the cut, before closing
        bool no_length =
            false;       // no Content-Length (and no ranges): the body ends with the connection
        int faults = -1; // the cut and stalls apply to this many requests only; -1: to all
        int pace_ms = 0; // pause between body chunks
        size_t chunk_bytes = 64 * 1024;
        std::string etag, last_modified; // validators sent; If-Range is honoured with them
        // A range request gets a well-formed part of only this many bytes (while the
        // faults last): a server that answers a range short of the package's end.
        size_t part_bytes = 0;
        bool no_ranges = false;      // Range is ignored: every answer is the whole body
        bool one_range_only = false; // a request for several ranges gets the whole body
        // Several ranges are answered by httplib 0.11 itself, whose parts all say the
        // body is 0 bytes long: a malformed multipart answer.
        bool own_multipart = false;
        // A request for several ranges gets a well-formed answer of only the first
        // this many (lighttpd's limit of 10); 0: all of them.
        size_t max_parts = 0;
        bool endless = false;          // the body never ends (up to 1 GiB): a stream without length
        bool if_range_ignored = false; // ranges are served whatever If-Range says
        // As Apache: an If-Range of a Last-Modified no older than the Date header
        // sent is no strong validator, and gets the whole body.
        bool if_range_needs_strong = false;
        std::vector<std::pair<std::string, std::string>> headers; // sent as they stand
        // Served instead once the faults are spent: the package as republished.
        std::shared_ptr<Reply> then;
    };

    // `send_buffer_bytes`: each connection's socket send buffer, so that what the
    // server counts as sent is what the client took (0: the system's own).
    explicit TestServer(int send_buffer_bytes = 0);
    ~TestServer();
    // A restart: refuses connections until it comes back on the same port.
    void go_down();
    bool come_back();

    void route(const std::string& path, Reply reply);
    void route(const std::string& path, std::string body) {
        Reply reply;
        reply.body = std::move(body);
        route(path, std::move(reply));
    }
    QString url(const std::string& path) const;
    // The name those addresses give; it listens on 127.0.0.1 whatever the name.
    QString host = QStringLiteral("127.0.0.1");
    int hits(const std::string& path) const;
    // The Range header of each request for the path, "" where there was none.
    std::vector<std::string> ranges(const std::string& path) const;
    // The same for If-Range, and for User-Agent.
    std::vector<std::string> if_ranges(const std::string& path) const;
    std::vector<std::string> user_agents(const std::string& path) const;
    // Each request's Via header: the proxies it came through.
    std::vector<std::string> vias(const std::string& path) const;
    // The most bodies that were being sent at one time.
    int max_in_flight() const { return max_in_flight_; }
    // Bytes sent of endless bodies.
    long long endless_sent() const { return endless_sent_; }
    // Body bytes written to the connections so far, by the millisecond since the
    // server started, in the order written.
    struct Sent {
        long long at_ms, bytes;
    };
    std::vector<Sent> sent() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    struct Seen {
        std::string range, if_range, user_agent, via;
    };
    std::map<std::string, std::vector<Seen>> requests_;
    std::vector<std::string> seen(const std::string& path, std::string Seen::*header) const;
    std::atomic<bool> stopping_{false};
    std::atomic<int> in_flight_{0}, max_in_flight_{0};
    std::atomic<long long> endless_sent_{0};
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<Sent> sent_;

    void sleep_unless_stopping(int ms) const;
    void listen();
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <QTemporaryDir>

// An https server on 127.0.0.1 with a certificate of its own that nothing trusts,
// answering every path with a small body.
class TlsServer {
public:
    TlsServer();
    ~TlsServer();
    QString url(const std::string& path) const;
    // Requests that got past the handshake.
    int requests() const { return requests_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};
#endif
