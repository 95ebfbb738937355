/*
 * Writes a configuration into a temporary folder, runs nginx from it as a child process for the
 * object's lifetime, and measures traffic by reading the access log from where the last reading
 * stopped.
 */
#pragma once

// nginx on 127.0.0.1 as a server owner's static web server, for benchmarks that
// compare against it (Debian's nginx-light).

#include "bench_util.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <utility>

// Listening on port 0 makes the system choose. The probe closes on return, so nothing reserves the
// port until the caller binds it.
inline int free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx on 127.0.0.1 serving a folder under /down/, logging each answer's bytes.
class Nginx {
public:
    // `location` adds directives to the folder's location ("max_ranges 1;").
    Nginx(const QString& folder, int port, int connections = 64, const QString& location = {})
        : port_(port) {
        const QString conf = dir_.filePath("nginx.conf");
        // Running in the foreground as one process keeps nginx the direct child that the
        // destructor terminates. The byte count must stay last in the log format, since take_log()
        // reads the last field.
        write_file(conf, QStringLiteral(
                             "daemon off; master_process off; worker_processes 1;\n"
                             "pid %1/nginx.pid; error_log %1/error.log;\n"
                             "events { worker_connections %4; }\n"
                             "http {\n"
                             "  log_format bytes '$uri $status $bytes_sent';\n"
                             "  access_log %1/access.log bytes;\n"
                             "  client_body_temp_path %1; proxy_temp_path %1;\n"
                             "  fastcgi_temp_path %1; uwsgi_temp_path %1; scgi_temp_path %1;\n"
                             "  types { application/octet-stream pak chunks zsync; }\n"
                             "  server { listen 127.0.0.1:%2; location /down/ { alias %3/; %5 } }\n"
                             "}\n")
                             .arg(dir_.path())
                             .arg(port)
                             .arg(folder)
                             .arg(connections)
                             .arg(location)
                             .toUtf8());
        process_.start("nginx", {"-p", dir_.path(), "-c", conf, "-e", dir_.filePath("error.log")});
        process_.waitForStarted();
        // waitForStarted() only says that the process runs, not that it listens yet, hence the
        // pause.
        QThread::msleep(300);
    }
    int port() const { return port_; }
    ~Nginx() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    // Bytes sent (headers included) and requests since the last call.
    std::pair<qint64, int> take_log() {
        QFile log(dir_.filePath("access.log"));
        log.open(QIODevice::ReadOnly);
        log.seek(read_);
        const QByteArray text = log.readAll();
        // Moves past what was read, so the next call sees only newer lines.
        read_ += text.size();
        qint64 bytes = 0;
        int requests = 0;
        // The text ends in a newline, which leaves an empty last piece to skip. A line
        // "/down/package.pak 200 8388900" adds 8,388,900 bytes and one request.
        for (const QByteArray& line : text.split('\n'))
            if (!line.isEmpty()) {
                bytes += line.split(' ').last().toLongLong();
                ++requests;
            }
        return {bytes, requests};
    }

private:
    // Declared before the process so that it is destroyed after it, and the folder outlives nginx.
    QTemporaryDir dir_;
    QProcess process_;
    int port_;
    qint64 read_ = 0;
};
