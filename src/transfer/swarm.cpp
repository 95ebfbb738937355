#include "swarm.h"

#include "../common/sha256.h"
#include "../common/version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace {
// A torrent of one package: 20 bytes a piece of at least 256 KiB, so 1 MiB holds
// the pieces of a 12 GiB package and more.
constexpr qint64 MAX_TORRENT_BYTES = 4 << 20;
constexpr int TICK_MS = 200;
} // namespace

struct SwarmSession::Impl {
    std::unique_ptr<lt::session> session;
    std::map<lt::sha1_hash, SwarmDownload*> downloads;
    QElapsedTimer clock;
    int port = 0;
    qint64 download_limit = 0;
};

struct SwarmDownload::Torrent {
    lt::torrent_handle handle;
    lt::sha1_hash hash;
    int piece_length;
};

SwarmSession::SwarmSession(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {
    impl_->clock.start();
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:0,[::]:0");
    pack.set_str(lt::settings_pack::user_agent, std::string("Tarrow/") + TARROW_VERSION);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, true);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Players behind one address (a LAN, a café) are peers each.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // A slow owner's host holds small ranges only, while players could serve the rest.
    pack.set_int(lt::settings_pack::urlseed_max_request_bytes, 256 << 10);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    // Its rule would refuse the "?v=" of every package's address on a LAN or this
    // machine. Every address the session is given is vouched for by the catalogue's
    // signature instead: the web seeds are the catalogue's, the trackers those of a
    // torrent whose bytes its address names.
    pack.set_bool(lt::settings_pack::ssrf_mitigation, false);
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::status | lt::alert_category::error |
                     lt::alert_category::storage | lt::alert_category::block_progress);
    lt::session_params params(std::move(pack));
    // Plain reads and writes: a package's file is placed the moment it is whole, and
    // no mapping of it may outlive the torrent.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    impl_->session = std::make_unique<lt::session>(std::move(params));
    // Called on libtorrent's thread: only hands over to this object's.
    impl_->session->set_alert_notify(
        [this] { QMetaObject::invokeMethod(this, &SwarmSession::drain, Qt::QueuedConnection); });
}

SwarmSession::~SwarmSession() {
    impl_->session->set_alert_notify([] {});
    for (auto& [hash, download] : impl_->downloads)
        download->session_ = nullptr;
    // Waits for the trackers' "stopped" for a second at most.
    const lt::session_proxy stopping = impl_->session->abort();
    impl_->session.reset();
}

int SwarmSession::port() const {
    return impl_->port;
}

void SwarmSession::drain() {
    std::vector<lt::alert*> alerts;
    impl_->session->pop_alerts(&alerts);
    const auto download_of = [this](const lt::sha1_hash& hash) -> SwarmDownload* {
        const auto it = impl_->downloads.find(hash);
        return it == impl_->downloads.end() ? nullptr : it->second;
    };
    for (lt::alert* alert : alerts) {
        if (const auto* block = lt::alert_cast<lt::block_finished_alert>(alert)) {
            if (SwarmDownload* download = download_of(block->handle.info_hashes().v1))
                download->block_arrived(block->endpoint.address().to_string(),
                                        block->endpoint.port(), int(block->piece_index),
                                        block->block_index);
        } else if (const auto* listening = lt::alert_cast<lt::listen_succeeded_alert>(alert)) {
            if (listening->socket_type == lt::socket_type_t::tcp && impl_->port == 0)
                impl_->port = listening->port;
        } else if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(alert)) {
            if (SwarmDownload* download = download_of(removed->info_hashes.v1))
                download->removed();
        } else if (const auto* done = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
            if (SwarmDownload* download = download_of(done->handle.info_hashes().v1))
                download->torrent_finished();
        } else if (const auto* file = lt::alert_cast<lt::file_error_alert>(alert)) {
            if (SwarmDownload* download = download_of(file->handle.info_hashes().v1))
                download->torrent_failed(QString::fromStdString(file->error.message()));
        } else if (const auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
            if (SwarmDownload* download = download_of(error->handle.info_hashes().v1))
                download->torrent_failed(QString::fromStdString(error->error.message()));
        }
    }
}

SwarmDownload::SwarmDownload(Source source, QString file_path, TransferLimits limits,
                             QNetworkAccessManager* network, SwarmSession* session, QObject* parent,
                             Timing timing)
    : QObject(parent), source_(std::move(source)), file_path_(std::move(file_path)),
      limits_(std::move(limits)), network_(network), session_(session), timing_(timing) {
    ticks_.setInterval(TICK_MS);
    connect(&ticks_, &QTimer::timeout, this, &SwarmDownload::tick);
    // From the start, the torrent's own fetch included: a swarm that does not start
    // costs these seconds and no more.
    deadline_.setSingleShot(true);
    deadline_.setInterval(timing_.first_bytes_ms);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        if (received_ > 0)
            return;
        const QString why = QStringLiteral("%1 秒内没有收到数据 (nothing came)")
                                .arg(timing_.first_bytes_ms / 1000.0);
        if (reply_) {
            fallback_why_ = why;
            reply_->abort(); // torrent_fetched() ends it
        } else {
            torrent_failed(why);
        }
    });
}

SwarmDownload::~SwarmDownload() {
    if (torrent_ && session_) {
        session_->impl_->downloads.erase(torrent_->hash);
        if (torrent_->handle.is_valid())
            session_->impl_->session->remove_torrent(torrent_->handle);
    }
}

void SwarmDownload::start() {
    if (!session_)
        return end(Outcome::Fallback, QStringLiteral("no session"));
    QNetworkRequest request(source_.torrent);
    request.setTransferTimeout(limits_.stall_timeout_ms);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QByteArray("Tarrow/") + QByteArray(TARROW_VERSION));
    deadline_.start();
    reply_ = network_->get(request);
    QNetworkReply* reply = reply_;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > MAX_TORRENT_BYTES)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { torrent_fetched(reply); });
}

void SwarmDownload::torrent_fetched(QNetworkReply* reply) {
    reply->deleteLater();
    reply_ = nullptr;
    if (ended_)
        return;
    if (cancelled_)
        return end(Outcome::Cancelled, {});
    if (reply->error() != QNetworkReply::NoError && !fallback_why_.isEmpty())
        return end(Outcome::Fallback, fallback_why_);
    if (reply->error() != QNetworkReply::NoError)
        return end(
            Outcome::Fallback,
            QStringLiteral("种子无法获取 (torrent not fetched): %1").arg(reply->errorString()));
    const QByteArray bytes = reply->readAll();
    lt::error_code error;
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.constData(), bytes.size()), error, lt::from_span);
    if (error)
        return end(Outcome::Fallback, QStringLiteral("种子无法读取 (torrent unreadable): %1")
                                          .arg(QString::fromStdString(error.message())));
    // The torrent came over the network: only the signed info-hash makes it the package's.
    if (QByteArray::fromStdString(lt::aux::to_hex(info->info_hashes().v1)) != source_.info_hash)
        return end(
            Outcome::Fallback,
            QStringLiteral("种子与目录中的 info-hash 不符 (the torrent is not the signed one)"));
    if (info->num_files() != 1 || info->total_size() != source_.size)
        return end(Outcome::Fallback,
                   QStringLiteral("种子所述的文件与目录不符 (the torrent names another file)"));
    // Its web seeds are the catalogue's own addresses. Its trackers lie outside the
    // info-hash: they count only where the torrent's address names its bytes ("?v="
    // the start of their SHA-256, as the publisher writes it).
    info->set_web_seeds({});
    const QString version = QUrlQuery(source_.torrent).queryItemValue(QStringLiteral("v"));
    const QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    if (!version.isEmpty() && !sha256.startsWith(version.toLatin1()))
        return end(Outcome::Fallback,
                   QStringLiteral("种子与其地址中的校验值不符 (the torrent is not the one its "
                                  "address names)"));
    if (version.size() < 16)
        info->clear_trackers();
    lt::add_torrent_params params;
    params.ti = info;
    const QFileInfo target(file_path_);
    params.save_path = QDir::toNativeSeparators(target.absolutePath()).toStdString();
    params.renamed_files[lt::file_index_t(0)] = target.fileName().toStdString();
    for (const QUrl& seed : source_.web_seeds)
        params.url_seeds.push_back(seed.toString(QUrl::FullyEncoded).toStdString());
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    // Made anew: whatever lies at the path (a planted link) is not written through.
    QFile::remove(file_path_);
    SwarmSession::Impl& session = *session_->impl_;
    const lt::sha1_hash hash = info->info_hashes().v1;
    if (session.downloads.count(hash))
        return end(Outcome::Fallback, QStringLiteral("already in the swarm"));
    const int piece_length = info->piece_length();
    torrent_ = std::make_unique<Torrent>(
        Torrent{session.session->add_torrent(params, error), hash, piece_length});
    if (error) {
        torrent_.reset();
        return end(Outcome::Fallback, QString::fromStdString(error.message()));
    }
    session.downloads[hash] = this;
    moved_ms_ = session.clock.elapsed();
    ticks_.start();
}

void SwarmDownload::tick() {
    if (!session_)
        return torrent_failed(QStringLiteral("no session"));
    SwarmSession::Impl& session = *session_->impl_;
    // The job's speed limit holds for the swarm as for its HTTP transfers.
    if (const qint64 limit = limits_.rate ? limits_.rate->bytes_per_second() : 0;
        limit != session.download_limit) {
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::download_rate_limit, int(std::min<qint64>(limit, INT_MAX)));
        session.session->apply_settings(std::move(pack));
        session.download_limit = limit;
    }
    const lt::torrent_status status = torrent_->handle.status();
    const qint64 now = session.clock.elapsed();
    if (status.total_wanted_done > received_) {
        received_ = status.total_wanted_done;
        moved_ms_ = now;
        emit progress(received_, source_.size);
    }
    if (received_ > 0 && now - moved_ms_ >= timing_.stall_ms)
        return torrent_failed(QStringLiteral("传输停滞 (stalled)"));
}

void SwarmDownload::block_arrived(const std::string& address, int port, int piece, int block) {
    // A web seed is one of the package's own hosts; any other sender is a player.
    for (const QUrl& seed : source_.web_seeds)
        if (seed.port(seed.scheme() == u"https" ? 443 : 80) == port &&
            (QHostAddress(seed.host()).isNull() ||
             QHostAddress(seed.host()) == QHostAddress(QString::fromStdString(address))))
            return;
    constexpr qint64 BLOCK = 16 << 10;
    const qint64 piece_start = qint64(piece) * torrent_->piece_length;
    const qint64 piece_size = std::min<qint64>(torrent_->piece_length, source_.size - piece_start);
    from_peers_ += std::min(BLOCK, piece_size - BLOCK * block);
}

void SwarmDownload::torrent_finished() {
    if (after_removal_ != After::Nothing)
        return;
    tick();
    if (after_removal_ != After::Nothing)
        return;
    ticks_.stop();
    // Its file is closed once the torrent is gone; then it is checked.
    after_removal_ = After::Verify;
    session_->impl_->session->remove_torrent(torrent_->handle);
}

void SwarmDownload::torrent_failed(const QString& why) {
    if (after_removal_ != After::Nothing)
        return;
    ticks_.stop();
    fallback_why_ = why;
    after_removal_ = After::Fallback;
    if (!session_)
        return end(Outcome::Fallback, why);
    session_->impl_->session->remove_torrent(torrent_->handle);
}

void SwarmDownload::cancel() {
    if (ended_ || cancelled_)
        return;
    cancelled_ = true;
    if (reply_) {
        reply_->abort(); // torrent_fetched() ends it
        return;
    }
    if (!torrent_ || !session_)
        return end(Outcome::Cancelled, {});
    ticks_.stop();
    if (after_removal_ == After::Nothing)
        session_->impl_->session->remove_torrent(torrent_->handle);
    after_removal_ = After::Cancel; // removed() ends it
}

void SwarmDownload::removed() {
    if (session_)
        session_->impl_->downloads.erase(torrent_->hash);
    torrent_->handle = {};
    switch (after_removal_) {
    case After::Cancel:
        return end(Outcome::Cancelled, {});
    case After::Fallback:
    case After::Nothing:
        return end(Outcome::Fallback, fallback_why_);
    case After::Verify:
        break;
    }
    // libtorrent checked every piece against the torrent; the catalogue's SHA-256 is
    // the last word, as for any package.
    emit progress(source_.size, source_.size);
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
    if (torrent_ && session_)
        session_->impl_->downloads.erase(torrent_->hash);
    emit finished(outcome, why);
}
