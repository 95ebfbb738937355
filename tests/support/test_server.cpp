/*
 * Runs httplib servers on threads of their own and answers each request from a scripted reply. The
 * handler records the request, copies the path's reply under the mutex, then works on the copy
 * unlocked: stall, redirect, validators, ranges and finally a provider that sends the body in
 * paced chunks up to a cut. Routes, recorded requests and the log of sent bytes share that mutex;
 * counters and the stop flag are atomic. A port must be bound before the listening thread starts,
 * and the thread joined before the server goes.
 */
#include "test_server.h"

#include "byteranges_answer.h"

#include <QtGlobal>
#include <chrono>
#include <httplib.h>

TestServer::TestServer(int send_buffer_bytes) : server_(std::make_unique<httplib::Server>()) {
    // One request per connection, so a retry or a further range always arrives on a new one.
    server_->set_keep_alive_max_count(1);
    if (send_buffer_bytes > 0) // connections take it from the listening socket
        server_->set_socket_options([send_buffer_bytes](socket_t socket) {
            // Setting socket options replaces httplib's own, so address reuse has to be asked for
            // again here; without it come_back() could fail to bind a port whose old connections
            // still linger.
            const int yes = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                       sizeof yes);
            setsockopt(socket, SOL_SOCKET, SO_SNDBUF,
                       reinterpret_cast<const char*>(&send_buffer_bytes), sizeof send_buffer_bytes);
        });
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        Reply reply;
        {
            // Held only while recording and copying: a reply that stalls for seconds must not hold
            // up other connections or a test reading the counts.
            std::lock_guard lock(mutex_);
            auto& seen = requests_[request.path];
            // Recorded before the route is looked up, so requests answered 404 count as hits too.
            seen.push_back({request.get_header_value("Range"), request.get_header_value("If-Range"),
                            request.get_header_value("User-Agent"),
                            request.get_header_value("Via")});
            const auto it = routes_.find(request.path);
            if (it == routes_.end()) {
                response.status = 404;
                return;
            }
            reply = it->second;
            // `seen` already includes this request. With faults = 2 the first two requests get the
            // faults and the third, at size 3, does not; with 0 none does.
            if (reply.faults >= 0 && int(seen.size()) > reply.faults) {
                // The route still owns `then` while the lock is held, so overwriting the copy's
                // own pointer is harmless. Its cut, stalls and part size are cleared below as
                // well, and its own `then` is not followed.
                if (reply.then)
                    reply = *reply.then;
                reply.cut_after = -1;
                reply.stall_before_ms = reply.stall_after_cut_ms = 0;
                reply.part_bytes = 0;
            }
        }
        sleep_unless_stopping(reply.stall_before_ms);
        if (!reply.redirect_to.empty()) {
            // httplib takes only a 3xx status here, so a reply left at the default 200 redirects
            // with 302.
            response.set_redirect(reply.redirect_to.starts_with("http")
                                      ? reply.redirect_to
                                      : url(reply.redirect_to).toStdString(),
                                  reply.status);
            return;
        }
        if (!reply.etag.empty())
            response.set_header("ETag", reply.etag);
        if (!reply.last_modified.empty())
            response.set_header("Last-Modified", reply.last_modified);
        for (const auto& [name, value] : reply.headers)
            response.set_header(name, value);
        // A validator that no longer matches gets the whole body. httplib cuts the
        // body to any range it parsed, whatever the status, so the range goes.
        const std::string if_range = request.get_header_value("If-Range");
        // Returns before the in-flight count and the sent log, so endless bodies show up only in
        // endless_sent_. That is raised before the write and therefore includes a block the client
        // refuses.
        if (reply.endless) {
            response.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    if (stopping_ || offset >= (size_t(1) << 30))
                        return false;
                    static const std::string block(64 * 1024, 'x');
                    endless_sent_ += block.size();
                    return sink.write(block.data(), block.size());
                });
            return;
        }
        if (reply.one_range_only && request.ranges.size() > 1)
            const_cast<httplib::Request&>(request).ranges.clear();
        const auto date = std::find_if(reply.headers.begin(), reply.headers.end(),
                                       [](const auto& header) { return header.first == "Date"; });
        // The test supplies the Date header itself, and the comparison is by text: only a Date
        // identical to Last-Modified makes the validator weak.
        const bool weak_date = reply.if_range_needs_strong && if_range == reply.last_modified &&
                               date != reply.headers.end() && date->second == reply.last_modified;
        if (reply.no_ranges || weak_date ||
            (!reply.if_range_ignored && !if_range.empty() && if_range != reply.etag &&
             if_range != reply.last_modified))
            const_cast<httplib::Request&>(request).ranges.clear();
        if (reply.status != 200) // left unset, httplib answers a range with 206
            response.status = reply.status;
        // A range counted from the end has first = -1, which as size_t is beyond any body, so it
        // takes the ordinary path. Cuts, pacing and the in-flight count do not apply to a short
        // part.
        if (reply.part_bytes > 0 && request.ranges.size() == 1 &&
            size_t(request.ranges[0].first) < reply.body.size()) {
            const size_t from = size_t(request.ranges[0].first);
            // For a 100-byte body and part_bytes = 10, a range from 40 gives "bytes 40-49/100";
            // one from 95 has 5 bytes left and gives "bytes 95-99/100".
            const size_t n = std::min(reply.part_bytes, reply.body.size() - from);
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(from + n - 1) + "/" +
                                                     std::to_string(reply.body.size()));
            response.set_content(reply.body.substr(from, n), "application/octet-stream");
            // The body is now the part alone; with the range left in place httplib would cut it a
            // second time.
            const_cast<httplib::Request&>(request).ranges.clear();
            return;
        }
        std::string type = "application/octet-stream";
        if (request.ranges.size() > 1 && !reply.no_length && !reply.own_multipart) {
            // Several ranges: one answer of many parts. Cuts and pauses then fall on
            // the multipart body.
            auto spans = ByterangesAnswer::spans(request.ranges, reply.body.size());
            if (reply.max_parts > 0 && spans.size() > reply.max_parts)
                spans.resize(reply.max_parts);
            // With no spans the body stays as it is and goes out whole, since the ranges are
            // cleared either way.
            if (!spans.empty()) {
                const ByterangesAnswer answer(spans, reply.body.size(), type);
                std::string parts;
                for (const auto& part : answer.parts())
                    parts += part.headers + reply.body.substr(part.first, part.length);
                reply.body = parts + answer.close();
                type = answer.content_type();
                response.status = 206;
            }
            const_cast<httplib::Request&>(request).ranges.clear();
        }
        // The provider runs after this handler has returned, so it shares ownership of the body
        // and captures the other settings by value.
        const auto body = std::make_shared<std::string>(std::move(reply.body));
        // A position in the body, not a count for this request: with a cut at 100, a single range
        // starting at 50 gets 50 bytes, and one starting at 100 gets none.
        const size_t cut = reply.cut_after < 0 ? body->size() : size_t(reply.cut_after);
        const int stall = reply.stall_after_cut_ms;
        const int pace = reply.pace_ms;
        const size_t chunk = reply.chunk_bytes;
        auto provide = [this, body, cut, stall, pace, chunk](size_t offset,
                                                             httplib::DataSink& sink) {
            // Each call sends one chunk after its pause. A 150000-byte body at the default chunk
            // size goes out as 65536, 65536 and 18928 bytes.
            if (offset < cut) {
                sleep_unless_stopping(pace);
                const size_t n = std::min(cut - offset, chunk);
                if (!sink.write(body->data() + offset, n))
                    return false;
                const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started_);
                std::lock_guard lock(mutex_);
                sent_.push_back({at.count(), (long long)n});
                return true;
            }
            // Reached by an answer without length, which needs done() to end; with an announced
            // length httplib stops asking at the last byte.
            if (cut == body->size()) {
                sink.done();
                return true;
            }
            sleep_unless_stopping(stall);
            return false; // closes the connection short of the announced length
        };
        const int now = ++in_flight_;
        // Raises the maximum without a lock. A failed exchange reloads `most`: if now is 3 and
        // another thread has just stored 4, the loop ends and 4 stays.
        for (int most = max_in_flight_;
             now > most && !max_in_flight_.compare_exchange_weak(most, now);)
            ;
        // httplib calls this when it lets go of the response, whether or not the body was sent in
        // full, so the count comes down after cuts too.
        const auto sent = [this](bool) { --in_flight_; };
        if (reply.no_length)
            response.set_content_provider(type, provide, sent);
        else
            response.set_content_provider(
                body->size(), type,
                [provide](size_t offset, size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                },
                sent);
    };
    server_->Get(".*", handle);
    // Binding here, before the thread starts, makes the port known to url() and lets clients be
    // refused no longer than the wait in listen().
    port_ = server_->bind_to_any_port("127.0.0.1");
    listen();
}

namespace {

// Until the server accepts connections. A socket that could not be bound stops it
// at once, so briefly running that a poll may miss it: that fails loudly rather
// than waiting for ever.
void wait_until_listening(const httplib::Server& server, int port) {
    if (port <= 0)
        qFatal("the test server could not bind a port on 127.0.0.1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > until)
            qFatal("the test server on port %d did not start listening", port);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

void TestServer::listen() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib's stop() does nothing to a server that is not running yet, and the join after it
    // would then never return.
    wait_until_listening(*server_, port_);
}

void TestServer::go_down() {
    // `stopping_` stays false, so the join waits for stalls in progress to run out. Routes and
    // recorded requests survive the restart.
    server_->stop();
    thread_.join();
}

bool TestServer::come_back() {
    // Call only after go_down(): listen() assigns thread_, and assigning over a joinable thread
    // ends the program.
    if (!server_->bind_to_port("127.0.0.1", port_))
        return false;
    listen();
    return true;
}

TestServer::~TestServer() {
    // Set first, so that sleeping handlers and endless bodies give up and the join does not wait
    // out their stalls.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) // not after a restart that failed
        thread_.join();
}

void TestServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    // Replaces the reply but keeps the path's request count: after two requests, a new reply with
    // faults = 1 shows no faults at all.
    routes_[path] = std::move(reply);
}

QString TestServer::url(const std::string& path) const {
    return QStringLiteral("http://%1:%2%3").arg(host).arg(port_).arg(QString::fromStdString(path));
}

std::vector<TestServer::Sent> TestServer::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int TestServer::hits(const std::string& path) const {
    return int(ranges(path).size());
}

std::vector<std::string> TestServer::seen(const std::string& path,
                                          std::string Seen::*header) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    // find() rather than [], so asking about a path never requested gives an empty list and adds
    // no entry.
    if (const auto it = requests_.find(path); it != requests_.end())
        for (const Seen& request : it->second)
            result.push_back(request.*header);
    return result;
}

std::vector<std::string> TestServer::ranges(const std::string& path) const {
    return seen(path, &Seen::range);
}

std::vector<std::string> TestServer::if_ranges(const std::string& path) const {
    return seen(path, &Seen::if_range);
}

std::vector<std::string> TestServer::user_agents(const std::string& path) const {
    return seen(path, &Seen::user_agent);
}

std::vector<std::string> TestServer::vias(const std::string& path) const {
    return seen(path, &Seen::via);
}

void TestServer::sleep_unless_stopping(int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Slept in 5 ms slices so that destruction is noticed soon; 0 ms returns at once.
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <QDir>
#include <QProcess>

TlsServer::TlsServer() {
    const QString cert = QDir(dir_.path()).filePath("cert.pem");
    const QString key = QDir(dir_.path()).filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                              "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    // Both files must be complete before the server below is constructed, because it loads them
    // there.
    openssl.waitForFinished(30000);
    server_ = std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(),
                                                   key.toLocal8Bit().constData());
    server_->Get(".*", [this](const httplib::Request&, httplib::Response& response) {
        ++requests_;
        response.set_content("{}", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    wait_until_listening(*server_, port_);
}

TlsServer::~TlsServer() {
    server_->stop();
    thread_.join();
}

QString TlsServer::url(const std::string& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(QString::fromStdString(path));
}
#endif
