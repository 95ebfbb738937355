#pragma once

#include "../common/files.h"
#include "request.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
struct SwarmLink; // how the session reaches a download

// How long a swarm may take to deliver before HTTP takes over.
struct SwarmTiming {
    int first_bytes_ms = 5000; // with nothing by then
    int stall_ms = 15000;      // nothing new for this long
};

// A package's torrent as fetched, and what the signed catalogue says of it: its
// info-hash and the package's size. The torrent counts only where they agree.
struct SwarmTorrent {
    QUrl address; // where it came from: a "?v=" there names its bytes
    QByteArray bytes;
    QByteArray info_hash; // 40 lower-case hex digits
    qint64 size = 0;
};

// Asks `network` for a package's torrent, as the launcher names itself, cut off past
// any size a torrent of one package can have.
QNetworkReply* fetch_torrent(QNetworkAccessManager* network, const QUrl& url, int timeout_ms);

// The program's one BitTorrent session (libtorrent), on the main thread: the
// downloads of every job and the packages shared with other players go through it.
// Peers come from the torrents' trackers and from Local Service Discovery, for
// players on one LAN. It listens, and announces, only while it has a torrent.
//
// libtorrent is called on the main thread alone, and its session is never taken
// down: under MinGW a thread that ran libtorrent may crash as it ends (its random
// engine is a thread_local with a destructor). The process ends without teardown.
// libtorrent stays behind this file pair: its definitions reach no other.
class SwarmSession : public QObject {
    Q_OBJECT
public:
    // Made at the first call, which must come from the main thread.
    static SwarmSession& program();
    ~SwarmSession() override;

    // A placed package to seed, as the records say it stands.
    struct Share {
        SwarmTorrent torrent;
        QString path;
        FileStamp stamp;
    };
    // Seeds these, read only, in place of what it shared before; none: nothing. When
    // it returns, the files it no longer shares are not open and are read no more.
    // A package whose file no longer stands as given, or whose torrent is not the
    // signed one, is left out (said on stdout). Each is checked again as it leaves:
    // a file whose size or time changed meanwhile is said on stdout.
    void share(const std::vector<Share>& shares);
    // For every upload, of shares and downloads alike; 0: none.
    void set_upload_limit(qint64 bytes_per_second);
    // Shares nothing more, and waits up to `wait_ms` for the trackers to hear it: as
    // the window closes.
    void stop(int wait_ms);

    // The TCP port it listens on for other players; 0: it does not listen.
    int port() const;
    int shared() const;      // packages seeded now
    qint64 uploaded() const; // to other players, since the program started
    qint64 upload_limit() const;

    struct Impl;

signals:
    void shares_changed();

private:
    SwarmSession();
    bool shared_or_leaving() const;
    friend class SwarmDownload; // its calls, from its own thread: run on the session's
    void add_download(SwarmTorrent torrent, QString file_path, std::vector<QUrl> web_seeds,
                      std::shared_ptr<transfer::RateLimit> rate, std::shared_ptr<SwarmLink> link);
    void remove_download(const QByteArray& info_hash);
    std::unique_ptr<Impl> impl_;
};

// A whole package through its swarm: from other players and from the package's own
// hosts as web seeds (BEP 19), into `file_path`, and checked against the catalogue's
// size and SHA-256 as any package is. Whatever goes wrong (the torrent is not the
// signed one, nothing moves within seconds, a stall, a bad file) ends it with
// Fallback, and the package comes over HTTP as before. Lives on a job's thread and
// talks to the session by queued calls.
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
    bool file_created() const { return added_; }

    // What the session posts back through its SwarmLink, on this object's thread.
    void added();
    void moved(qint64 received, qint64 from_peers);
    void removed(const QString& failure); // its file is closed; a failure ends it

signals:
    void progress(qint64 received, qint64 total);
    void finished(SwarmDownload::Outcome outcome, const QString& why);

private:
    void torrent_fetched(QNetworkReply* reply);
    void tick();
    // Takes the torrent out of the session; `removed` then ends it so.
    void leave(Outcome outcome, const QString& why);
    void end(Outcome outcome, const QString& why);

    Source source_;
    QString file_path_;
    TransferLimits limits_;
    QNetworkAccessManager* network_;
    SwarmSession* session_;
    Timing timing_;
    QPointer<QNetworkReply> reply_;
    std::shared_ptr<SwarmLink> link_;
    QTimer ticks_, deadline_;
    QElapsedTimer since_moved_;
    qint64 received_ = 0;
    qint64 from_peers_ = 0;
    bool in_session_ = false; // handed to the session, not yet removed
    bool added_ = false;
    bool leaving_ = false;
    Outcome leave_outcome_ = Outcome::Fallback;
    QString leave_why_;
    bool ended_ = false;
};
