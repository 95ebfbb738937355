/*
 * Takes one package through the swarm and reports at most one outcome through `finished`. Control
 * runs from start(), which fetches the torrent, to torrent_fetched(), which hands it to the
 * session, and then to the calls posted back through the link: added(), moved() and removed(). Two
 * timers watch for silence; they and cancel() go through leave(), which remembers the outcome
 * until the fetch or the session has let go. Only end() emits `finished`, and `ended_` keeps it
 * from doing so twice.
 */
#include "swarm.h"

#include "../common/sha256.h"
#include "../common/version.h"
#include "swarm_link.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// A torrent of one package: 20 bytes a piece of at least 256 KiB, so 1 MiB holds
// the pieces of a 12 GiB package and more.
constexpr qint64 MAX_TORRENT_BYTES = 4 << 20;
constexpr int STALL_TICK_MS = 100; // how often a download looks for a stall

} // namespace

SwarmDownload::SwarmDownload(Source source, QString file_path, TransferLimits limits,
                             QNetworkAccessManager* network, SwarmSession* session, QObject* parent,
                             Timing timing)
    : QObject(parent), source_(std::move(source)), file_path_(std::move(file_path)),
      limits_(std::move(limits)), network_(network), session_(session), timing_(timing),
      link_(std::make_shared<SwarmLink>()) {
    link_->download = this;
    ticks_.setInterval(STALL_TICK_MS);
    connect(&ticks_, &QTimer::timeout, this, &SwarmDownload::tick);
    // From the start, the torrent's own fetch included: a swarm that does not start
    // costs these seconds and no more.
    deadline_.setSingleShot(true);
    deadline_.setInterval(timing_.first_bytes_ms);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        // Once a byte has arrived this does nothing: from then on tick() alone watches for a
        // stall.
        if (received_ == 0)
            leave(Outcome::Fallback, QStringLiteral("%1 秒内没有收到数据 (nothing came)")
                                         .arg(timing_.first_bytes_ms / 1000.0));
    });
}

SwarmDownload::~SwarmDownload() {
    {
        // The lock waits out a post() in progress; later ones find null and drop their call. Calls
        // already queued go with the object, since Qt discards the events of a destroyed receiver.
        const std::lock_guard lock(link_->mutex);
        link_->download = nullptr;
    }
    // After leave() the session has already been asked to remove the torrent.
    if (in_session_ && !leaving_)
        session_->remove_download(source_.info_hash);
}

QNetworkReply* fetch_torrent(QNetworkAccessManager* network, const QUrl& url, int timeout_ms) {
    QNetworkRequest request(url);
    request.setTransferTimeout(timeout_ms);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QByteArray("Tarrow/") + QByteArray(TARROW_VERSION));
    QNetworkReply* reply = network->get(request);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply](qint64 received, qint64) {
                         if (received > MAX_TORRENT_BYTES)
                             reply->abort();
                     });
    return reply;
}

void SwarmDownload::start() {
    deadline_.start();
    reply_ = fetch_torrent(network_, source_.torrent, limits_.stall_timeout_ms);
    QNetworkReply* reply = reply_;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { torrent_fetched(reply); });
}

void SwarmDownload::torrent_fetched(QNetworkReply* reply) {
    reply->deleteLater();
    reply_ = nullptr;
    if (ended_)
        return;
    // An aborted fetch arrives here as an error too, so this comes before the error check:
    // otherwise a cancel would end as Fallback.
    if (leaving_)
        return end(leave_outcome_, leave_why_);
    if (reply->error() != QNetworkReply::NoError)
        return end(
            Outcome::Fallback,
            QStringLiteral("种子无法获取 (torrent not fetched): %1").arg(reply->errorString()));
    SwarmTorrent torrent{source_.torrent, reply->readAll(), source_.info_hash, source_.size};
    in_session_ = true;
    session_->add_download(std::move(torrent), file_path_, source_.web_seeds, limits_.rate, link_);
    since_moved_.start();
    ticks_.start();
}

void SwarmDownload::added() {
    added_ = true;
}

void SwarmDownload::moved(qint64 received, qint64 from_peers) {
    // A report counts if either number changed, but `received_` never goes down: after 100 bytes,
    // a report of 80 with a new peer count keeps 100 and does not restart the stall clock.
    if (ended_ || (received <= received_ && from_peers == from_peers_))
        return;
    if (received > received_) {
        received_ = received;
        since_moved_.start();
    }
    from_peers_ = from_peers;
    emit progress(received_, source_.size);
}

void SwarmDownload::tick() {
    if (received_ > 0 && since_moved_.elapsed() >= timing_.stall_ms)
        leave(Outcome::Fallback, QStringLiteral("传输停滞 (stalled)"));
}

void SwarmDownload::cancel() {
    leave(Outcome::Cancelled, {});
}

void SwarmDownload::leave(Outcome outcome, const QString& why) {
    if (ended_ || leaving_)
        return;
    leaving_ = true;
    leave_outcome_ = outcome;
    leave_why_ = why;
    ticks_.stop();
    // abort() emits the reply's finished signal, so torrent_fetched() finds `leaving_` and the
    // outcome already set above.
    if (reply_)
        return reply_->abort(); // torrent_fetched() ends it
    if (!in_session_)
        return end(outcome, why);
    // No end() here: the session may still hold the file open, so `finished` waits for removed().
    session_->remove_download(source_.info_hash);
}

void SwarmDownload::removed(const QString& failure) {
    in_session_ = false;
    if (ended_)
        return;
    if (leaving_)
        return end(leave_outcome_, leave_why_);
    if (!failure.isEmpty())
        return end(Outcome::Fallback, failure);
    // libtorrent checked every piece against the torrent; the catalogue's SHA-256 is
    // the last word, as for any package.
    emit progress(source_.size, source_.size);
    // The size is compared first, which spares hashing a file of the wrong length.
    if (QFileInfo(file_path_).size() != source_.size || hash_file(file_path_) != source_.sha256)
        return end(Outcome::Fallback,
                   QStringLiteral("玩家传来的文件与目录不符 (the file is not the catalogue's)"));
    end(Outcome::Done, {});
}

void SwarmDownload::end(Outcome outcome, const QString& why) {
    if (ended_)
        return;
    ended_ = true;
    ticks_.stop();
    deadline_.stop();
    emit finished(outcome, why);
}
