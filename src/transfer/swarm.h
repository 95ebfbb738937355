#pragma once

#include "request.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <map>
#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class SwarmDownload;

// How long a swarm may take to deliver before HTTP takes over.
struct SwarmTiming {
    int first_bytes_ms = 5000; // with nothing by then
    int stall_ms = 15000;      // nothing new for this long
};

// One BitTorrent session (libtorrent) for a job's downloads through a swarm. Peers
// come from the torrents' trackers and from Local Service Discovery, for players on
// one LAN. libtorrent stays behind this file pair: its definitions reach no other.
class SwarmSession : public QObject {
    Q_OBJECT
public:
    explicit SwarmSession(QObject* parent = nullptr);
    ~SwarmSession() override;
    // The port it listens on for other players, 0 until it listens.
    int port() const;

    struct Impl;

private:
    friend class SwarmDownload;
    void drain(); // the session's alerts, on this object's thread
    std::unique_ptr<Impl> impl_;
};

// A whole package through its swarm: from other players and from the package's own
// hosts as web seeds (BEP 19), into `file_path`, and checked against the catalogue's
// size and SHA-256 as any package is. Whatever goes wrong (the torrent is not the
// signed one, nothing moves within seconds, a stall, a bad file) ends it with
// Fallback, and the package comes over HTTP as before.
class SwarmDownload : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Done, Fallback, Cancelled };
    struct Source {
        QUrl torrent;
        QByteArray info_hash;        // 40 lower-case hex digits, from the catalogue
        std::vector<QUrl> web_seeds; // the package's own addresses
        qint64 size = 0;
        QByteArray sha256; // lower-case hex
    };
    using Timing = SwarmTiming;

    SwarmDownload(Source source, QString file_path, TransferLimits limits,
                  QNetworkAccessManager* network, SwarmSession* session, QObject* parent,
                  Timing timing = {});
    ~SwarmDownload() override;
    void start();
    void cancel();
    // Of the bytes received, those that came from other players.
    qint64 from_peers() const { return from_peers_; }
    // Whether the torrent was added, so its file may have been made.
    bool file_created() const { return torrent_ != nullptr; }

signals:
    void progress(qint64 received, qint64 total);
    void finished(SwarmDownload::Outcome outcome, const QString& why);

private:
    friend class SwarmSession;
    void torrent_fetched(QNetworkReply* reply);
    void tick();
    void block_arrived(const std::string& address, int port, int piece, int block);
    void torrent_finished();
    void torrent_failed(const QString& why);
    void removed();
    void end(Outcome outcome, const QString& why);

    Source source_;
    QString file_path_;
    TransferLimits limits_;
    QNetworkAccessManager* network_;
    QPointer<SwarmSession> session_;
    Timing timing_;
    QPointer<QNetworkReply> reply_;
    struct Torrent;
    std::unique_ptr<Torrent> torrent_;
    QTimer ticks_, deadline_;
    qint64 received_ = 0;
    qint64 from_peers_ = 0;
    qint64 moved_ms_ = 0; // on the session's clock
    enum class After { Nothing, Verify, Fallback, Cancel } after_removal_ = After::Nothing;
    QString fallback_why_;
    bool cancelled_ = false;
    bool ended_ = false;
};
