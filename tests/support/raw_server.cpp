/*
 * Serves canned bytes on a loopback port from a thread of its own, one connection at a time, and
 * offers a second port where connection attempts hang. The constructors return once the port is
 * known, so url() can be used straight away.
 */
#include "raw_server.h"

RawServer::RawServer(QByteArray answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost);
        port_ = server.serverPort();
        while (!stopping_) {
            // The wait is short so that stopping_ is noticed within about 20 ms when no one
            // connects.
            if (!server.waitForNewConnection(20))
                continue;
            QTcpSocket* socket = server.nextPendingConnection();
            QByteArray request;
            while (!request.contains("\r\n\r\n") && socket->waitForReadyRead(2000))
                request += socket->readAll();
            socket->write(answer_);
            socket->waitForBytesWritten(2000);
            socket->disconnectFromHost();
            if (socket->state() != QAbstractSocket::UnconnectedState)
                socket->waitForDisconnected(500);
            delete socket;
        }
    });
    while (port_ == 0)
        std::this_thread::yield();
}

RawServer::~RawServer() {
    stopping_ = true;
    thread_.join();
}

QString RawServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_.load()).arg(path);
}

Unanswered::Unanswered() {
    server_.setListenBacklogSize(0);
    server_.listen(QHostAddress::LocalHost);
    server_.pauseAccepting();
    for (QTcpSocket& socket : fill_)
        socket.connectToHost(QHostAddress::LocalHost, server_.serverPort());
    // The first filler's connection is waited for so that the backlog is taken up before a test
    // connects.
    fill_[0].waitForConnected(1000);
}

QString Unanswered::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
}
