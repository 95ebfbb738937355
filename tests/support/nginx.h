#pragma once

// Debian's nginx (nginx-light) on 127.0.0.1: a server owner's static web server, or
// a CDN's cache in front of one. Linux only here.

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <string>
#include <vector>

class Nginx {
public:
    // `servers`: the http block's server blocks; "%1" in them stands for a folder of
    // this instance's own (for caches). Each answer is logged as "METHOD URI STATUS
    // BODY-BYTES", the URI without its query. Listening once ports() accept.
    explicit Nginx(const QString& servers, std::vector<int> ports);
    // A static server of `folder` under /down/.
    static QString static_server(const QString& folder, int port);
    ~Nginx();
    static bool installed() {
        return !QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/bin"}).isEmpty();
    }
    // Whether every port accepted a connection in time.
    bool listening() const { return listening_; }
    std::vector<std::string> log() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    bool listening_ = false;
};

int free_port();
// Whether 127.0.0.1:port accepts a connection within 5 s.
bool accepts(int port);
