/*
 * Writes an nginx configuration into a temporary folder, runs nginx on it as a child process and
 * polls its ports until they accept. Configuration, pid, logs and temporary files stay in that
 * folder, and the request log is read back from it. Destruction stops the process before the
 * folder goes.
 */
#include "nginx.h"

#include "window_fixture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

Nginx::Nginx(const QString& servers, std::vector<int> ports) {
    const QString conf = dir_.filePath("nginx.conf");
    // The folder is put into `servers` first because a two-argument arg() fills both places in one
    // pass and leaves a "%1" inside inserted text alone.
    write_file(conf, QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log;
events { worker_connections 256; }
http {
    log_format tarrow '$request_method $uri $status $body_bytes_sent';
    access_log %1/access.log tarrow;
    client_body_temp_path %1; proxy_temp_path %1; fastcgi_temp_path %1;
    uwsgi_temp_path %1; scgi_temp_path %1;
    types { application/octet-stream pak chunks fine; application/json json; }
%2
}
)")
                         .arg(dir_.path(), QString(servers).replace("%1", dir_.path()))
                         .toUtf8());
    process_.start("nginx", {"-p", dir_.path(), "-c", conf, "-e", dir_.filePath("error.log")});
    listening_ = process_.waitForStarted();
    // A process that did not start skips the polling, about 5 s for a port that refuses.
    for (int port : ports)
        listening_ = listening_ && accepts(port);
}

QString Nginx::static_server(const QString& folder, int port) {
    return QStringLiteral("server { listen 127.0.0.1:%1; location /down/ { alias %2/; } }")
        .arg(port)
        .arg(folder);
}

Nginx::~Nginx() {
    process_.terminate();
    process_.waitForFinished(5000);
}

std::vector<std::string> Nginx::log() const {
    std::vector<std::string> lines;
    for (const QByteArray& line : read_file(dir_.filePath("access.log")).split('\n'))
        if (!line.isEmpty())
            lines.push_back(line.toStdString());
    return lines;
}

int free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The probe closes on return, which frees the number for the server about to use it.
    return probe.serverPort();
}

bool accepts(int port) {
    for (int i = 0; i < 500; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (socket.waitForConnected(100))
            return true;
        QTest::qWait(10);
    }
    return false;
}
