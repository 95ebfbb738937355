#include "package_server.h"

#include "byteranges_answer.h"
#include "catalogue_builder.h"
#include "common/file_name.h"
#include "common/sha256.h"
#include "gated_server.h"
#include "tracker.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>
#include <array>
#include <cerrno>
#include <chrono>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

namespace {

// Requests answered at once: enough for every player of a full server to
// download at once. Connections that wait between requests hold none.
constexpr size_t SERVER_THREADS = 512;

// How long a kept-alive connection may wait for its next request.
constexpr time_t KEEP_ALIVE_SECONDS = 2;

// How long a player's connection may take nothing before it is closed, as nginx's
// send_timeout: 30 players on a 20 Mbit/s line each wait seconds at a time for
// their turn, and httplib's 5 s cut them off again and again.
constexpr time_t WRITE_TIMEOUT_SECONDS = 60;

// The file a request names, or empty when it names nothing we may serve.
QString resolve(const QString& folder, const std::string& name) {
    const QString file = QString::fromStdString(name);
    // The launcher's rule: on Windows a device name would open the device.
    if (!file_name_refusal(file).isEmpty())
        return {};
    const QFileInfo info(QDir(folder).filePath(file));
    if (info.isSymLink() || !info.isFile() ||
        info.canonicalFilePath() != QDir(QDir(folder).canonicalPath()).filePath(file))
        return {};
    return info.filePath();
}

// Ranges that each start inside the file.
bool satisfiable(const httplib::Ranges& ranges, size_t size) {
    return std::all_of(ranges.begin(), ranges.end(), [size](const auto& range) {
        const auto [first, last] = range;
        if (first < 0) // a suffix: the last bytes
            return last > 0 && size > 0;
        return size_t(first) < size && (last < 0 || last >= first);
    });
}

// The body bytes actually sent of the answer under way: an answer is written on one
// thread, from its handler to its log line.
thread_local size_t body_sent = 0;
// What the log says of an announce instead of its query, which holds binary bytes.
// Plain bytes: a thread_local with a destructor hangs MinGW's threads as they end.
thread_local std::array<char, 256> announce_said{};

// The body bytes of an answer: for a range, the range's, not the file's.
size_t body_bytes(const httplib::Request& request, const httplib::Response& response) {
    const size_t size = response.content_length_;
    if (response.status != 206 || request.ranges.size() != 1 || size == 0)
        return size;
    const auto [first, last] = request.ranges.front();
    if (first < 0) // a suffix: the last bytes
        return std::min(size_t(last), size);
    const size_t end = last < 0 ? size - 1 : std::min(size_t(last), size - 1);
    return end - size_t(first) + 1;
}

// Validators of the file as it is now, so that a client resumes a download only
// while the file it began is still the one served.
std::string etag_of(const QFileInfo& info) {
    return QStringLiteral("\"%1-%2\"")
        .arg(info.size(), 0, 16)
        .arg(info.lastModified().toMSecsSinceEpoch(), 0, 16)
        .toStdString();
}

std::string http_date(const QDateTime& time) {
    return QLocale::c()
        .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toStdString();
}

// What a cache on the way may keep (a CDN honours it): a catalogue and its signature
// nothing, so that a republish is seen at once; an address whose "?v=" names the
// bytes it serves for good, since other bytes get another address; anything else
// for a minute.
constexpr char NO_CACHE[] = "no-cache";
constexpr char FOR_GOOD[] = "public, max-age=31536000, immutable";
constexpr char A_MINUTE[] = "public, max-age=60";

// The package a file serves the bytes of: itself, or the package its index describes.
QString package_of(const QString& path) {
    for (const char* suffix : {".chunks", ".fine"})
        if (path.endsWith(QLatin1String(suffix)) &&
            path.chopped(int(strlen(suffix))).endsWith(u".pak"))
            return path.chopped(int(strlen(suffix)));
    return path;
}

} // namespace

QByteArray PackageServer::sha256_of(const QString& path) {
    const QFileInfo info(path);
    const std::pair<qint64, qint64> stamp{info.size(), info.lastModified().toMSecsSinceEpoch()};
    std::shared_ptr<Hashed> entry;
    {
        const std::lock_guard lock(hashes_mutex_);
        std::shared_ptr<Hashed>& slot = hashes_[path];
        if (!slot)
            slot = std::make_shared<Hashed>();
        entry = slot;
    }
    // Read once for each version of the file: the players who ask for it meanwhile
    // wait for that one read, and other files' requests not at all.
    const std::lock_guard lock(entry->mutex);
    if (entry->stamp != stamp || entry->hex.isEmpty()) {
        entry->hex = hash_file(path);
        entry->stamp = stamp;
    }
    return entry->hex;
}

std::set<std::string> PackageServer::tracked() {
    const std::lock_guard lock(catalogues_mutex_);
    std::map<QString, std::pair<std::pair<qint64, qint64>, std::set<std::string>>> now;
    // No name filter: it matches through a regular expression, whose JIT stack Qt
    // keeps in a thread_local that crashes this pool thread as it ends under MinGW.
    for (const QFileInfo& info : QDir(folder_).entryInfoList(QDir::Files)) {
        if (!info.fileName().endsWith(u".json", Qt::CaseInsensitive))
            continue;
        const std::pair<qint64, qint64> stamp{info.size(), info.lastModified().toMSecsSinceEpoch()};
        const auto known = catalogues_.find(info.filePath());
        if (known != catalogues_.end() && known->second.first == stamp) {
            now.insert(*known);
            continue;
        }
        std::set<std::string> hashes;
        QFile file(info.filePath());
        const auto document =
            file.open(QIODevice::ReadOnly)
                ? nlohmann::json::parse(file.readAll().toStdString(), nullptr, false)
                : nlohmann::json();
        if (document.is_object() && document.contains("mods") && document["mods"].is_array())
            for (const auto& mod : document["mods"]) {
                if (!mod.is_object() || !mod.contains("swarm") || !mod["swarm"].is_object())
                    continue;
                const auto hash = mod["swarm"].value("info_hash", nlohmann::json());
                if (!hash.is_string())
                    continue;
                const QByteArray raw =
                    QByteArray::fromHex(QByteArray::fromStdString(hash.get<std::string>()));
                if (raw.size() == 20 && hash.get<std::string>().size() == 40)
                    hashes.insert(raw.toStdString());
            }
        now[info.filePath()] = {stamp, std::move(hashes)};
    }
    catalogues_ = std::move(now);
    std::set<std::string> all;
    for (const auto& [path, catalogue] : catalogues_)
        all.insert(catalogue.second.begin(), catalogue.second.end());
    return all;
}

std::string PackageServer::cache_control(const QString& path, const std::string& version) {
    if (path.endsWith(u".json") || path.endsWith(u".minisig"))
        return NO_CACHE;
    if (version.size() == VERSION_DIGITS &&
        sha256_of(package_of(path)).startsWith(QByteArray::fromStdString(version)))
        return FOR_GOOD;
    return A_MINUTE;
}

PackageServer::PackageServer(QString folder, Log log, qint64 max_rate)
    : folder_(std::move(folder)), tracker_(std::make_unique<Tracker>([this] { return tracked(); })),
      server_(std::make_unique<GatedServer>(SERVER_THREADS)) {
    server_->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    server_->set_write_timeout(WRITE_TIMEOUT_SECONDS);
    // Unlike httplib's default (SO_REUSEPORT), a second server on a port in use fails.
    server_->set_socket_options([this](socket_t sock) {
        socket_ = qintptr(sock);
        int yes = 1;
#ifdef _WIN32
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes),
                   sizeof yes);
#else
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    server_->set_logger([log](const httplib::Request& request, const httplib::Response& response) {
        // What went out, not what was announced: a HEAD sends none, a player who
        // stopped got less.
        const size_t sent = std::exchange(body_sent, 0);
        const size_t announced = request.method == "HEAD" ? 0 : body_bytes(request, response);
        // Names as the owner wrote them, not percent-encoded.
        const std::string target =
            announce_said[0] == 0
                ? QUrl::fromPercentEncoding(QByteArray::fromStdString(request.target)).toStdString()
                : request.path + " (" + std::exchange(announce_said, {}).data() + ")";
        std::string line = request.method + " " + target + " " + std::to_string(response.status) +
                           " " + std::to_string(sent);
        if (sent < announced)
            line += " (中断 / cut: " + std::to_string(sent) + " of " + std::to_string(announced) +
                    " bytes)";
        log(line);
    });
    // Before the files: a file of that name is not served.
    server_->Get(std::string("/down") + ANNOUNCE_PATH, [this](const httplib::Request& request,
                                                              httplib::Response& response) {
        const size_t query = request.target.find('?');
        const Tracker::Answer answer = tracker_->announce(
            query == std::string::npos ? std::string_view()
                                       : std::string_view(request.target).substr(query + 1),
            request.remote_addr);
        const size_t said = std::min(answer.said.size(), announce_said.size() - 1);
        std::copy_n(answer.said.data(), said, announce_said.data());
        announce_said[said] = 0;
        body_sent = answer.body.size();
        response.set_header("Cache-Control", "no-store");
        response.set_content(answer.body, "text/plain");
    });
    server_->Get(R"(/down/([^/]+))", [this, max_rate](const httplib::Request& request,
                                                      httplib::Response& response) {
        body_sent = 0;
        const QString path = resolve(folder_, request.matches[1]);
        if (path.isEmpty()) {
            response.status = 404;
            return;
        }
        auto file = std::make_shared<QFile>(path);
        if (!file->open(QIODevice::ReadOnly)) {
            response.status = 404;
            return;
        }
        const size_t size = size_t(file->size());
        const QFileInfo info(path);
        const std::string etag = etag_of(info);
        const std::string modified = http_date(info.lastModified());
        response.set_header("ETag", etag);
        response.set_header("Last-Modified", modified);
        response.set_header("Cache-Control", cache_control(path, request.get_param_value("v")));
        // A cache on the way answers ranges from its copy only when the origin says it
        // could: else every update from chunks through it moves whole packages.
        response.set_header("Accept-Ranges", "bytes");
        // A launcher that holds this version hears so in one small answer.
        if (const std::string if_none_match = request.get_header_value("If-None-Match");
            if_none_match.empty()
                ? request.get_header_value("If-Modified-Since") == modified
                : if_none_match == "*" || if_none_match.find(etag) != std::string::npos) {
            response.status = 304;
            return;
        }
        // A range under a validator that no longer matches gets the whole file.
        // httplib cuts the body to any range it parsed, so the range goes.
        if (const std::string if_range = request.get_header_value("If-Range");
            !if_range.empty() && if_range != etag && if_range != modified)
            const_cast<httplib::Request&>(request).ranges.clear();
        if (!satisfiable(request.ranges, size)) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        const std::string type =
            path.endsWith(u".json") ? "application/json" : "application/octet-stream";
        // Bytes of the file, paced to the rate given.
        auto read = [file, max_rate, started = std::chrono::steady_clock::now(), sent = qint64(0)](
                        size_t offset, size_t length, httplib::DataSink& sink) mutable {
            QByteArray chunk(qsizetype(std::min<size_t>(length, 64 * 1024)), Qt::Uninitialized);
            if (max_rate > 0) // wait until this chunk is due
                std::this_thread::sleep_until(started +
                                              std::chrono::microseconds(sent * 1000000 / max_rate));
            if (!file->seek(qint64(offset)))
                return false;
            const qint64 n = file->read(chunk.data(), chunk.size());
            sent += n;
            if (n <= 0 || !sink.write(chunk.constData(), size_t(n)))
                return false;
            body_sent += size_t(n);
            return true;
        };
        auto& ranges = const_cast<httplib::Request&>(request).ranges;
        std::vector<ByterangesAnswer::Span> spans;
        if (ranges.size() > 1) {
            spans = ByterangesAnswer::spans(ranges, size);
            ranges.clear(); // none left: the whole file
            if (spans.size() == 1) {
                ranges.emplace_back(spans[0].first, spans[0].first + spans[0].length - 1);
                spans.clear();
            }
        }
        if (!spans.empty()) {
            // Several ranges: one answer of many parts, so that they cost one round trip.
            auto answer = std::make_shared<ByterangesAnswer>(spans, size, type);
            response.status = 206;
            response.set_content_provider(
                answer->length(), answer->content_type(),
                [answer, read](size_t offset, size_t length, httplib::DataSink& sink) mutable {
                    return answer->provide(
                        offset, length,
                        [&sink](const char* data, size_t n) {
                            body_sent += n;
                            return sink.write(data, n);
                        },
                        [&](size_t first, size_t n) { return read(first, n, sink); });
                });
            return;
        }
        // httplib answers one range (206, 416) and HEAD from this provider.
        response.set_content_provider(size, type, std::move(read));
    });
}

PackageServer::~PackageServer() = default;

QString PackageServer::bind(const QString& address, int port) {
    if (!QDir(folder_).exists())
        return QStringLiteral("文件夹不存在 (no such folder): %1").arg(folder_);
    if (port == 0)
        port_ = server_->bind_to_any_port(address.toStdString());
    else if (server_->bind_to_port(address.toStdString(), port))
        port_ = port;
    else
        port_ = -1;
#ifdef _WIN32
    const int why = WSAGetLastError();
    const bool refused = why == WSAEACCES, in_use = why == WSAEADDRINUSE;
#else
    const int why = errno;
    const bool refused = why == EACCES, in_use = why == EADDRINUSE;
#endif
    if (port_ <= 0 && refused)
        return QStringLiteral(
                   "无法监听 %1:%2：没有权限（1024 以下的端口需要管理员权限），请换一个端口，"
                   "例如 8328 (cannot listen on %1:%2: no permission; ports below 1024 "
                   "need administrator rights: use another, such as 8328)")
            .arg(address)
            .arg(port);
    if (port_ <= 0 && in_use)
        return QStringLiteral("无法监听 %1:%2：端口已被其他程序占用 (cannot listen on %1:%2: the "
                              "port is in use by another program)")
            .arg(address)
            .arg(port);
    if (port_ <= 0)
        return QStringLiteral("无法监听 %1:%2：地址不可用 (cannot listen on %1:%2: the address "
                              "is not available)")
            .arg(address)
            .arg(port);
#ifndef _WIN32
    // Debian's compiled httplib listens with a backlog of 5: players beyond that
    // who connect at once would wait for their SYN to be sent again, a second or
    // more. Listening again on the bound socket raises it.
    ::listen(int(socket_), SOMAXCONN);
#endif
    return {};
}

void PackageServer::run() {
    server_->listen_after_bind();
}

void PackageServer::stop() {
    server_->halt();
}
