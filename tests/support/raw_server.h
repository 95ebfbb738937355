#pragma once

#include <QByteArray>
#include <QString>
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
