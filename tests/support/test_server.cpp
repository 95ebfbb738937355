#include "test_server.h"

#include <chrono>
#include <httplib.h>

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            auto& seen = requests_[request.path];
            seen.push_back(request.get_header_value("Range"));
            const auto it = routes_.find(request.path);
            if (it == routes_.end()) {
                response.status = 404;
                return;
            }
            reply = it->second;
            if (reply.faults >= 0 && int(seen.size()) > reply.faults) {
                reply.cut_after = -1;
                reply.stall_before_ms = reply.stall_after_cut_ms = 0;
            }
        }
        sleep_unless_stopping(reply.stall_before_ms);
        if (!reply.redirect_to.empty()) {
            response.set_redirect(url(reply.redirect_to).toStdString(), reply.status);
            return;
        }
        if (reply.status != 200) // left unset, httplib answers a range with 206
            response.status = reply.status;
        const auto body = std::make_shared<std::string>(std::move(reply.body));
        const size_t cut = reply.cut_after < 0 ? body->size() : size_t(reply.cut_after);
        const int stall = reply.stall_after_cut_ms;
        const int pace = reply.pace_ms;
        auto provide = [this, body, cut, stall, pace](size_t offset, httplib::DataSink& sink) {
            if (offset < cut) {
                sleep_unless_stopping(pace);
                const size_t n = std::min<size_t>(cut - offset, 64 * 1024);
                return sink.write(body->data() + offset, n);
            }
            if (cut == body->size()) {
                sink.done();
                return true;
            }
            sleep_unless_stopping(stall);
            return false; // closes the connection short of the announced length
        };
        if (reply.no_length)
            response.set_content_provider("application/octet-stream", provide);
        else
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [provide](size_t offset, size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
    };
    server_->Get(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
}

void TestServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
}

QString TestServer::url(const std::string& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QString::fromStdString(path));
}

int TestServer::hits(const std::string& path) const {
    return int(ranges(path).size());
}

std::vector<std::string> TestServer::ranges(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? std::vector<std::string>{} : it->second;
}

void TestServer::sleep_unless_stopping(int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
