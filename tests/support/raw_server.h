#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <thread>

// Answers every connection on 127.0.0.1 with the same bytes, written as they
// stand, then closes it: for answers an HTTP library would not send, such as an
// own reason phrase, or nothing at all.
class RawServer {
public:
    explicit RawServer(QByteArray answer);
    ~RawServer();
    QString url(const QString& path) const;

private:
    QByteArray answer_;
    std::atomic<int> port_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 whose connections are never accepted: its backlog is full
// and nothing takes from it, so a connection attempt hangs.
class Unanswered {
public:
    Unanswered();
    QString url(const QString& path) const;

private:
    QTcpServer server_;
    QTcpSocket fill_[2];
};
