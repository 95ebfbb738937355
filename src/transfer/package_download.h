#pragma once

#include "../common/sha256.h"
#include "hosts.h"
#include "policy.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

struct DownloadOptions : TransferLimits {
    std::optional<QByteArray> sha256; // lower-case hex
    std::optional<qint64> size;
};

// Streams one package into a file as it arrives, hashing it on the way.
// A transfer that drops or stalls is tried again. It resumes with a byte range
// only under a validator of the first answer (If-Range), and keeps a partial
// answer only when it continues that very file, so the result is never spliced
// from two versions of a package; otherwise it starts over. Answers that will
// not change (4xx, a status that brings no package, a refused connection, an
// unknown host) end it at once. It is done only when the file holds the whole
// length that the answers announced.
//
// Given several addresses of the same package (mirrors), a host that fails, or
// whose bytes are not the package's, hands the transfer to the next one, from the
// start: a resume stays on the host that began the file.
class PackageDownload : public QObject, private transfer::Sink {
    Q_OBJECT
public:
    enum class Outcome { Done, NetworkFailure, FileFailure, Corrupt, Cancelled };

    // `network` is shared with the job's other downloads, so that they reuse its
    // connections; so is `hosts`, if given, which orders `urls` and learns from them.
    PackageDownload(std::vector<QUrl> urls, QString file_path, DownloadOptions options,
                    QNetworkAccessManager* network, QObject* parent, Hosts* hosts = nullptr);
    void start();
    // Stops the transfer at once, also between two tries; ends with Cancelled.
    void cancel();
    // Whether a good answer began to arrive, so the file was created.
    bool file_created() const { return file_created_; }
    // When every host failed: how the others did, a line each (the outcome is the
    // first one's).
    const QString& other_failures() const { return other_failures_; }
    // The main host served bytes other than the catalogue's: perhaps a package
    // republished after the catalogue was read.
    bool main_host_mismatched() const { return main_host_mismatched_; }

signals:
    void progress(qint64 received, qint64 total); // total -1 when unknown
    void retrying(int attempt, int attempts, int delay_ms);
    void resumed();
    // A try begins on this host, when it is not the first address given.
    void mirror(const QUrl& url);
    void finished(PackageDownload::Outcome outcome, const QString& description);

private:
    void request();
    bool begin(bool whole) override;
    bool write(qint64 offset, const char* data, qint64 size) override;
    void on_finished(const transfer::Result& result);
    void follow(const transfer::Decision& decision);
    void complete();
    // This host will not give the package: the next one is asked, from the start.
    void host_failed(Outcome outcome, const QString& why);
    bool another_host() const { return host_ + 1 < urls_.size(); }
    void end(Outcome outcome, const QString& description);

    std::vector<QUrl> urls_; // in the order they are tried
    QUrl main_;              // the first address given
    size_t host_ = 0;
    Hosts* hosts_;
    struct HostFailure {
        Outcome outcome;
        QString why;
    };
    std::vector<HostFailure> failures_;
    QString other_failures_;
    QFile file_;
    DownloadOptions options_;
    QNetworkAccessManager* network_;
    transfer::Request* request_ = nullptr; // the try under way; null between two tries
    transfer::Version version_;            // what a resume must match
    transfer::Policy policy_;
    Sha256 hash_;
    qint64 received_ = 0; // bytes in the file
    bool main_host_mismatched_ = false;
    bool too_large_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    bool file_created_ = false;
    QElapsedTimer since_progress_;
};
