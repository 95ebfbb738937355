#pragma once

#include "delta_download.h"
#include "package_download.h"
#include "swarm.h"

#include <QObject>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

// One package, fetched the cheapest sound way: from chunks of the file it replaces
// where the catalogue publishes an index, and whole otherwise, or after any doubt
// about the update from chunks. Whole, it comes through its swarm where there is
// one, and over HTTP when the swarm does not deliver. Its mirrors are asked only
// where the catalogue's size and SHA-256 can tell their bytes from the package's.
class PackageFetch : public QObject {
    Q_OBJECT
public:
    using Outcome = PackageDownload::Outcome;
    struct Package {
        QUrl url;
        std::vector<QString> mirrors;
        std::optional<QString> chunks; // the chunk index's address
        struct FineIndex {
            QString url;
            qint64 head = 0;
        };
        std::optional<FineIndex> fine_chunks;
        std::optional<qint64> size;
        std::optional<QByteArray> sha256; // lower-case hex
        QString old_file;                 // the file it replaces; empty when there is none
        struct Swarm {
            QString torrent;
            QByteArray info_hash; // 40 lower-case hex digits
        };
        std::optional<Swarm> swarm = {};
    };

    // `network`, `hosts` and `swarm` (none: no swarm) are shared with the job's other
    // transfers.
    PackageFetch(Package package, QString file_path, TransferLimits limits,
                 QNetworkAccessManager* network, QObject* parent, Hosts* hosts,
                 SwarmSession* swarm = nullptr, SwarmDownload::Timing swarm_timing = {});
    void start();
    // Stops it at once, also between two tries; ends with Cancelled.
    void cancel();
    bool file_created() const { return file_created_; }
    // As PackageDownload's, for the whole download.
    const QString& other_failures() const;
    bool main_host_mismatched() const;

signals:
    // How many bytes the old file gives, of the package's: once an update from
    // chunks is planned, and 0 when it falls back to the whole package.
    void planned(qint64 reused, qint64 size);
    void progress(qint64 received, qint64 total);
    // Of the bytes received through the swarm, those from other players.
    void from_peers(qint64 bytes, qint64 size);
    void retrying(int attempt, int attempts, int delay_ms);
    // The whole download starts over, or goes on after a pause.
    void resumed();
    // A try of the whole download begins on a mirror.
    void mirror(const QUrl& url);
    void finished(PackageFetch::Outcome outcome, const QString& description);

private:
    void start_delta();
    void start_whole();
    void start_http();

    Package package_;
    std::vector<QUrl> urls_; // the package's first, then its mirrors
    QString file_path_;
    TransferLimits limits_;
    QNetworkAccessManager* network_;
    Hosts* hosts_;
    DeltaDownload* delta_ = nullptr;
    PackageDownload* whole_ = nullptr;
    SwarmSession* session_;
    SwarmDownload::Timing swarm_timing_;
    SwarmDownload* swarm_ = nullptr;
    bool swarm_tried_ = false;
    bool file_created_ = false;
    bool cancelled_ = false;
};
