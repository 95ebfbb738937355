/*
 * Connections wait for their request heads on one watcher thread and take a pool thread only once
 * a head has come. An accepted socket goes from process_and_close_socket() to await_head(), which
 * leaves it in arriving_; watch() polls it, gathers its bytes and hands it to dispatch(); serve()
 * then answers one request on the pool and gives the connection back to await_head(). mutex_
 * guards arriving_, pool_ and halted_, while the watcher's own list needs no lock. A connection
 * has one holder at a time, who must close its socket or pass it on.
 */
#include "gated_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

#ifdef _WIN32
using pollfd_t = WSAPOLLFD;
namespace {
int poll_sockets(pollfd_t* fds, size_t count, int timeout_ms) {
    return WSAPoll(fds, ULONG(count), timeout_ms);
}
int close_socket(socket_t socket) {
    return closesocket(socket);
}
constexpr int SEND_FLAGS = 0;
} // namespace
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using pollfd_t = pollfd;
namespace {
int poll_sockets(pollfd_t* fds, size_t count, int timeout_ms) {
    return ::poll(fds, nfds_t(count), timeout_ms);
}
int close_socket(socket_t socket) {
    return ::close(socket);
}
// On POSIX, sending to a peer that has gone raises SIGPIPE, which by default ends the process;
// with this flag send() just fails.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
} // namespace
#endif

namespace {

// httplib's pool starts all its threads at once; this one starts them as
// connections come, so that an idle server holds few (and starts at once under Wine).
class GrowingPool final : public httplib::TaskQueue {
public:
    explicit GrowingPool(size_t most) : most_(most) {}
    ~GrowingPool() override { shutdown(); }
    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // With no thread idle and most_ reached, the job stays queued and the notification wakes
        // nobody: a worker finds the job when it comes back, because wait() tests its condition
        // before it sleeps.
        if (idle_ == 0 && threads_.size() < most_)
            threads_.emplace_back([this] { work(); });
        else
            wake_.notify_one();
    }
    void shutdown() override {
        {
            // The lock ends with this block, before the joins: the workers need mutex_ to see
            // stopping_ and leave.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // Stopping does not drop jobs: with three still queued, the workers run all three and
            // return only when the queue is empty.
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) // stopping, nothing left
                return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs without the lock, so that other workers can go on, and so that a job
            // which ends by queueing the next request can enter enqueue() without a deadlock.
            lock.unlock();
            job();
            lock.lock();
        }
    }
    const size_t most_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// True also when poll reports a hang-up or an error, which the recv() or send() that follows then
// returns; false on a time-out or a failed poll.
bool wait_for(socket_t socket, short events, int timeout_ms) {
    pollfd_t fd{};
    fd.fd = socket;
    fd.events = events;
    return poll_sockets(&fd, 1, timeout_ms) > 0;
}

// Where a request head ends: its empty line.
bool head_complete(const std::string& bytes) {
    // The first pattern is the end of "\r\n\r\n", the second takes bare line feeds. The whole
    // buffer is searched, so a body or a next request behind the head does not hide its end.
    return bytes.find("\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}
// A head that has not ended by now is no head httplib would take: it answers it.
constexpr size_t MAX_HEAD_BYTES = 64 * 1024;

// On failure ip and port stay as the caller set them. The numeric flags avoid a name lookup, which
// could hold the thread.
void address_of(socket_t socket, bool remote, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = remote ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                           : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (got != 0 || getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host,
                                service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// A connection's bytes for httplib, the bytes that came before its thread first.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t socket, std::string pending, int read_ms, int write_ms)
        : socket_(socket), buffer_(std::move(pending)), read_ms_(read_ms), write_ms_(write_ms) {}

    bool is_readable() const override {
        // Bytes in hand count as readable without asking the socket, which may stay silent when
        // the whole request came before this thread.
        return at_ < buffer_.size() || wait_for(socket_, POLLIN, read_ms_);
    }
    bool is_writable() const override { return wait_for(socket_, POLLOUT, write_ms_); }
    ssize_t read(char* data, size_t size) override {
        if (at_ == buffer_.size()) { // httplib reads a head a byte at a time: read ahead
            if (!wait_for(socket_, POLLIN, read_ms_))
                return -1;
            buffer_.resize(4096);
            const auto got = recv(socket_, buffer_.data(), int(buffer_.size()), 0);
            // Cut to what came, and to nothing on a close or an error, so that old bytes are not
            // read again. If 300 bytes came and httplib asks for one, at_ becomes 1 and the other
            // 299 are served from memory.
            buffer_.resize(got > 0 ? size_t(got) : 0);
            at_ = 0;
            if (got <= 0)
                return got;
        }
        const size_t n = std::min(size, buffer_.size() - at_);
        std::memcpy(data, buffer_.data() + at_, n);
        at_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char* data, size_t size) override {
        if (!wait_for(socket_, POLLOUT, write_ms_))
            return -1;
        // May send less than asked, and returns how much went. The cap of 1 GiB keeps the size
        // within an int.
        return send(socket_, data, int(std::min<size_t>(size, 1 << 30)), SEND_FLAGS);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(socket_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(socket_, false, ip, port);
    }
    socket_t socket() const override { return socket_; }
    // What came of the next request while this one was read.
    std::string rest() const { return buffer_.substr(at_); }

private:
    socket_t socket_;
    std::string buffer_;
    size_t at_ = 0;
    int read_ms_, write_ms_;
};

} // namespace

GatedServer::GatedServer(size_t threads) : threads_(threads) {
    // httplib calls this when it begins to listen and owns the pool it gets; pool_ only borrows it
    // for dispatch(), which may run on the watcher thread, hence the lock.
    new_task_queue = [this] {
        auto* pool = new GrowingPool(threads_);
        std::lock_guard lock(mutex_);
        pool_ = pool;
        return pool;
    };
    // The watcher's wake-up: a byte sent to itself makes it readable.
    wake_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at zero, so bind() picks a free one and getsockname() tells which, for
    // connect() to aim the socket at itself.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    if (wake_ == INVALID_SOCKET ||
        bind(wake_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        getsockname(wake_, reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
        connect(wake_, reinterpret_cast<sockaddr*>(&loopback), length) != 0) {
        if (wake_ != INVALID_SOCKET)
            close_socket(wake_);
        wake_ = INVALID_SOCKET; // the watcher then looks every few milliseconds instead
    }
    // Started last, since the watcher reads wake_ without the lock.
    watcher_ = std::thread([this] { watch(); });
}

GatedServer::~GatedServer() {
    halt();
    if (wake_ != INVALID_SOCKET)
        close_socket(wake_);
}

// The order matters: halted_ first makes await_head() and dispatch() close what they are given,
// the wake-up ends a poll that could last a second, and the watcher is joined before the listening
// stops.
void GatedServer::halt() {
    {
        std::lock_guard lock(mutex_);
        halted_ = true;
    }
    wake();
    if (watcher_.joinable())
        watcher_.join();
    stop();
}

void GatedServer::close_connection(socket_t socket) {
#ifdef _WIN32
    shutdown(socket, SD_BOTH);
#else
    shutdown(socket, SHUT_RDWR);
#endif
    close_socket(socket);
}

void GatedServer::wake() {
    if (wake_ != INVALID_SOCKET)
        send(wake_, "w", 1, 0);
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    // Returns at once with the socket still open, which frees the pool thread; whoever holds the
    // connection later closes it.
    await_head({sock, {}, 0, {}, false});
    return true;
}

void GatedServer::await_head(Connection connection) {
    const auto now = Clock::now();
    if (!connection.pending.empty()) { // pipelined: its head began with the last answer
        connection.begun = true;
        connection.deadline = now + HEAD_DEADLINE;
        if (head_complete(connection.pending))
            return dispatch(std::move(connection));
    } else {
        // A connection's first request is awaited for FIRST_BYTE_DEADLINE, a later one for the
        // keep-alive time.
        connection.deadline =
            now + (connection.served == 0
                       ? Clock::duration(FIRST_BYTE_DEADLINE)
                       : Clock::duration(std::chrono::seconds(keep_alive_timeout_sec_)));
    }
    {
        std::lock_guard lock(mutex_);
        if (!halted_) {
            arriving_.push_back(std::move(connection));
            // Moving a Connection copies its socket number, so this marks that the watcher has it
            // now; otherwise the test below would close a socket in use.
            connection.socket = INVALID_SOCKET;
        }
    }
    if (connection.socket != INVALID_SOCKET)
        return close_connection(connection.socket);
    wake();
}

void GatedServer::dispatch(Connection connection) {
    std::unique_lock lock(mutex_);
    // The lock is held through enqueue(), so halt() cannot come between this test and the
    // queueing. The pool's own mutex is taken inside this one, never the other way round: workers
    // release it before they run a job.
    if (halted_ || !pool_) {
        lock.unlock();
        return close_connection(connection.socket);
    }
    pool_->enqueue(
        [this, connection = std::move(connection)]() mutable { serve(std::move(connection)); });
}

void GatedServer::serve(Connection connection) {
    ConnectionStream stream(connection.socket, std::move(connection.pending),
                            int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                            int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    // The connection's last allowed request is known before it is answered, so httplib can
    // announce the close in the response.
    const bool last = ++connection.served >= keep_alive_max_count_;
    bool closed = false;
    if (!process_request(stream, last, closed, nullptr) || closed || last)
        return close_connection(connection.socket);
    // The stream reads ahead, so it may hold the start of the next request, which would be lost
    // with it.
    connection.pending = stream.rest();
    connection.begun = false;
    await_head(std::move(connection));
}

void GatedServer::watch() {
    std::vector<Connection> waiting;
    std::vector<pollfd_t> fds;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (halted_)
                break;
            std::move(arriving_.begin(), arriving_.end(), std::back_inserter(waiting));
            arriving_.clear();
        }
        auto now = Clock::now();
        auto until = now + std::chrono::seconds(1);
        for (const Connection& connection : waiting)
            until = std::min(until, connection.deadline);
        // Slot 0 is the wake-up socket's even when there is none, so fds[i + 1] belongs to
        // waiting[i] in both cases.
        fds.assign(1, pollfd_t{});
        fds[0].fd = wake_;
        fds[0].events = POLLIN;
        for (const Connection& connection : waiting) {
            pollfd_t fd{};
            fd.fd = connection.socket;
            fd.events = POLLIN;
            fds.push_back(fd);
        }
        // Rounded up, or a deadline 0.4 ms away would give 0 and the loop would spin; a deadline
        // already past gives 0, not a negative time-out, which would wait without end.
        const int timeout_ms =
            wake_ == INVALID_SOCKET
                ? 5
                : int(std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, {}))
                          .count());
        // The wake-up socket leads; without one it is skipped.
        pollfd_t* first = wake_ == INVALID_SOCKET ? fds.data() + 1 : fds.data();
        poll_sockets(first, size_t(fds.data() + fds.size() - first), timeout_ms);
        // Many wake-ups may be taken as one: each connection was put in arriving_ before its
        // wake-up was sent, so the next turn finds them all.
        if (wake_ != INVALID_SOCKET && (fds[0].revents & POLLIN)) {
            char drain[64];
            while (wait_for(wake_, POLLIN, 0) && recv(wake_, drain, sizeof drain, 0) > 0)
                ;
        }
        now = Clock::now();
        std::vector<Connection> still;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Connection& connection = waiting[i];
            if (fds[i + 1].revents != 0) {
                char bytes[16 * 1024];
                const auto got = recv(connection.socket, bytes, int(sizeof bytes), 0);
                if (got <= 0) { // closed, or broken
                    close_connection(connection.socket);
                    continue;
                }
                // The deadline is set at the first byte and not moved by later ones: a client
                // sending one byte a second is closed after ten seconds, not kept.
                if (!connection.begun) {
                    connection.begun = true;
                    connection.deadline = now + HEAD_DEADLINE;
                }
                connection.pending.append(bytes, size_t(got));
                if (head_complete(connection.pending) ||
                    connection.pending.size() >= MAX_HEAD_BYTES) {
                    dispatch(std::move(connection));
                    continue;
                }
            }
            // Tested after the read, so a head completed in this turn is still answered even if
            // its time has just run out.
            if (now >= connection.deadline) {
                close_connection(connection.socket);
                continue;
            }
            still.push_back(std::move(connection));
        }
        waiting = std::move(still);
    }
    for (const Connection& connection : waiting)
        close_connection(connection.socket);
    // Nothing can join arriving_ after halted_ is set, so this closes the last of the connections
    // that were never taken over.
    std::lock_guard lock(mutex_);
    for (const Connection& connection : arriving_)
        close_connection(connection.socket);
    arriving_.clear();
}
