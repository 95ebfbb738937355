#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class GatedServer;
class Tracker;

// Serves the files that lie directly in one folder under "/down/", with GET,
// HEAD and single byte ranges. Nothing outside the folder is ever served:
// no separators or dot names in the request, and no links. "/down/announce" is the
// tracker of the torrents that the folder's catalogues name.
class PackageServer {
public:
    using Log = std::function<void(const std::string& line)>;

    // max_rate: bytes per second for each transfer, 0 for no limit (a demo can
    // show a download in progress on a loopback link).
    PackageServer(QString folder, Log log, qint64 max_rate = 0);
    ~PackageServer();

    // Binds; returns an error description, empty on success. Port 0 picks one.
    QString bind(const QString& address, int port);
    int port() const { return port_; }
    // Serves until stop() is called from another thread.
    void run();
    void stop();

private:
    // The file's SHA-256 in hex, read once for each size and time it has.
    QByteArray sha256_of(const QString& path);
    // The Cache-Control of an answer for the file, asked for under `version` ("?v=").
    std::string cache_control(const QString& path, const std::string& version);
    // The info-hashes (20 bytes) that the folder's catalogues name, each catalogue
    // read again only when its size or time changed.
    std::set<std::string> tracked();

    QString folder_;
    struct Hashed {
        std::mutex mutex;                        // held while the file is read
        std::pair<qint64, qint64> stamp{-1, -1}; // size and time when read
        QByteArray hex;
    };
    std::mutex hashes_mutex_;
    std::map<QString, std::shared_ptr<Hashed>> hashes_;
    std::mutex catalogues_mutex_;
    std::map<QString, std::pair<std::pair<qint64, qint64>, std::set<std::string>>> catalogues_;
    std::unique_ptr<Tracker> tracker_;
    std::unique_ptr<GatedServer> server_;
    int port_ = 0;
    qintptr socket_ = -1; // the listening socket
};
