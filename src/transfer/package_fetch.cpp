/*
 * Brings one package to a file by up to three ways in turn: a delta against an old file, a swarm,
 * then plain HTTP. start picks the first way that the package's data allows, and a Fallback
 * outcome leads to the next. One transfer runs at a time, and its pointer (delta_, swarm_ or
 * whole_) tells cancel where to go, so the first two are cleared before a successor starts. The
 * signals of each are passed on as this object's own.
 */
#include "package_fetch.h"

#include "../common/diagnostics.h"
#include "../common/http.h"

#include <QFileInfo>

PackageFetch::PackageFetch(Package package, QString file_path, TransferLimits limits,
                           QNetworkAccessManager* network, QObject* parent, Hosts* hosts,
                           SwarmSession* swarm, SwarmDownload::Timing swarm_timing)
    : QObject(parent), package_(std::move(package)), file_path_(std::move(file_path)),
      limits_(std::move(limits)), network_(network), hosts_(hosts), session_(swarm),
      swarm_timing_(swarm_timing) {
    urls_.push_back(package_.url);
    // Mirrors are used only when size and SHA-256 are both known, as without them wrong bytes from
    // a mirror would go unnoticed. The package's own address stays in front, which PackageDownload
    // takes as the main one.
    if (package_.size && package_.sha256)
        for (const QString& mirror : package_.mirrors)
            if (const QUrl url(mirror); http::is_web_url(url) && url != urls_.front())
                urls_.push_back(url);
}

void PackageFetch::start() {
    // cancel has already reported the end in this case, so nothing is emitted again.
    if (cancelled_)
        return;
    const bool has_old_file = !package_.old_file.isEmpty() && QFileInfo(package_.old_file).isFile();
    if (package_.chunks && package_.size && package_.sha256 && has_old_file &&
        http::is_web_url(QUrl(*package_.chunks)))
        start_delta();
    else
        start_whole();
}

// A running transfer reports its own end through its finished signal; only when there is none is
// Cancelled emitted here. The flag is set first because the swarm's handler reads it.
void PackageFetch::cancel() {
    cancelled_ = true;
    if (delta_)
        delta_->cancel();
    else if (swarm_)
        swarm_->cancel();
    else if (whole_)
        whole_->cancel();
    else
        emit finished(Outcome::Cancelled, {});
}

const QString& PackageFetch::other_failures() const {
    // Gives the returned reference something lasting to point to while there is no HTTP transfer.
    static const QString none;
    return whole_ ? whole_->other_failures() : none;
}

bool PackageFetch::main_host_mismatched() const {
    return whole_ && whole_->main_host_mismatched();
}

// Dereferences chunks, size and sha256 unchecked: start has tested all three.
void PackageFetch::start_delta() {
    DeltaDownload::Source source{
        urls_.front(),  QUrl(*package_.chunks), package_.old_file,
        *package_.size, *package_.sha256,       std::vector<QUrl>(urls_.begin() + 1, urls_.end())};
    if (const auto& fine = package_.fine_chunks; fine && http::is_web_url(QUrl(fine->url)))
        source.fine = {QUrl(fine->url), fine->head};
    delta_ = new DeltaDownload(std::move(source), file_path_, limits_, network_, this, hosts_);
    // The second argument is replaced by the package's full size, so the reused bytes are always
    // given against the whole.
    connect(delta_, &DeltaDownload::planned, this,
            [this](qint64 reused, qint64) { emit planned(reused, *package_.size); });
    connect(delta_, &DeltaDownload::progress, this, &PackageFetch::progress);
    connect(delta_, &DeltaDownload::retrying, this, &PackageFetch::retrying);
    connect(delta_, &DeltaDownload::finished, this,
            [this](DeltaDownload::Outcome outcome, const QString&) {
                file_created_ = file_created_ || delta_->file_created();
                // Cleared before the outcome is handled, so that a cancel from here on does not
                // reach the finished delta. Deletion waits for the event loop because this runs
                // inside the object's own signal.
                std::exchange(delta_, nullptr)->deleteLater();
                switch (outcome) {
                case DeltaDownload::Outcome::Fallback:
                    // Whatever went wrong, the whole package is still to be had.
                    emit planned(0, *package_.size);
                    return start_whole();
                case DeltaDownload::Outcome::Done:
                    return emit finished(Outcome::Done, {});
                case DeltaDownload::Outcome::Cancelled:
                    return emit finished(Outcome::Cancelled, {});
                }
            });
    delta_->start();
}

// Reached directly from start or after a delta fell back; goes straight to HTTP when any condition
// for the swarm is missing.
void PackageFetch::start_whole() {
    // Only where the catalogue's size and SHA-256 check what players send.
    if (!session_ || !package_.swarm || !package_.size || !package_.sha256 || swarm_tried_ ||
        !http::is_web_url(QUrl(package_.swarm->torrent)))
        return start_http();
    swarm_tried_ = true;
    swarm_ = new SwarmDownload({QUrl(package_.swarm->torrent), package_.swarm->info_hash, urls_,
                                *package_.size, *package_.sha256},
                               file_path_, limits_, network_, session_, this, swarm_timing_);
    connect(swarm_, &SwarmDownload::progress, this, [this](qint64 received, qint64 total) {
        emit from_peers(swarm_->from_peers(), total); // the caption, then the bar
        emit progress(received, total);
    });
    connect(swarm_, &SwarmDownload::finished, this,
            [this](SwarmDownload::Outcome outcome, const QString& why) {
                file_created_ = file_created_ || swarm_->file_created();
                std::exchange(swarm_, nullptr)->deleteLater();
                // Comes before the outcome, so a swarm that falls back after a cancel does not
                // start an HTTP transfer.
                if (cancelled_)
                    return emit finished(Outcome::Cancelled, {});
                switch (outcome) {
                case SwarmDownload::Outcome::Done:
                    return emit finished(Outcome::Done, {});
                case SwarmDownload::Outcome::Cancelled:
                    return emit finished(Outcome::Cancelled, {});
                case SwarmDownload::Outcome::Fallback:
                    print_diagnostic(QStringLiteral("swarm: %1: over HTTP instead: %2")
                                         .arg(QFileInfo(package_.url.path()).fileName(), why));
                    // Sets the peers' share back to 0, since HTTP starts the package from the
                    // beginning.
                    emit from_peers(0, *package_.size);
                    return start_http();
                }
            });
    swarm_->start();
}

void PackageFetch::start_http() {
    // The last way, so its outcome is final. whole_ is not cleared when it ends, because
    // other_failures and main_host_mismatched still read from it.
    whole_ = new PackageDownload(urls_, file_path_,
                                 DownloadOptions{limits_, package_.sha256, package_.size}, network_,
                                 this, hosts_);
    connect(whole_, &PackageDownload::progress, this, &PackageFetch::progress);
    connect(whole_, &PackageDownload::retrying, this, &PackageFetch::retrying);
    connect(whole_, &PackageDownload::resumed, this, &PackageFetch::resumed);
    connect(whole_, &PackageDownload::mirror, this, &PackageFetch::mirror);
    connect(whole_, &PackageDownload::finished, this,
            [this](Outcome outcome, const QString& description) {
                // Keeps a true left by an earlier way: a file that the delta or swarm created
                // still counts when HTTP created none.
                file_created_ = file_created_ || whole_->file_created();
                emit finished(outcome, description);
            });
    // Must follow the connections: PackageDownload::start can emit mirror before it returns, when
    // the first host tried is not the main one.
    whole_->start();
}
