#pragma once

#include <QString>
#include <functional>
#include <memory>

class GatedServer;

// Serves the files that lie directly in one folder under "/down/", with GET,
// HEAD and single byte ranges. Nothing outside the folder is ever served:
// no separators or dot names in the request, and no links.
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
    QString folder_;
    std::unique_ptr<GatedServer> server_;
    int port_ = 0;
    qintptr socket_ = -1; // the listening socket
};
