#include "swarm.h"

#include "../common/diagnostics.h"
#include "../common/version.h"
#include "rate_limit.h"
#include "swarm_link.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QThread>
#include <QUrlQuery>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <variant>

namespace {
constexpr int TICK_MS = 100;
// How soon a download nobody has reached asks its trackers again: soon at first,
// when the players who started with it have only just announced, then every 10 s.
constexpr int FIRST_UNREACHED_ANNOUNCE_MS = 2000, UNREACHED_ANNOUNCE_MS = 10000;

QByteArray hex(const lt::sha1_hash& hash) {
    return QByteArray::fromStdString(lt::aux::to_hex(hash));
}

lt::sha1_hash hash_of(const QByteArray& hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return raw.size() == int(lt::sha1_hash::size()) ? lt::sha1_hash(raw.constData())
                                                    : lt::sha1_hash();
}

// The torrent as libtorrent reads it, where it is the one the catalogue vouches for;
// otherwise why not.
std::variant<std::shared_ptr<lt::torrent_info>, QString> vouched(const SwarmTorrent& torrent) {
    lt::error_code error;
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.bytes.constData(), torrent.bytes.size()), error,
        lt::from_span);
    if (error)
        return QStringLiteral("种子无法读取 (torrent unreadable): %1")
            .arg(QString::fromStdString(error.message()));
    // The torrent came over the network: only the signed info-hash makes it the package's.
    if (hex(info->info_hashes().v1) != torrent.info_hash)
        return QStringLiteral("种子与目录中的 info-hash 不符 (the torrent is not the signed one)");
    if (info->num_files() != 1 || info->total_size() != torrent.size)
        return QStringLiteral("种子所述的文件与目录不符 (the torrent names another file)");
    // Its web seeds are the catalogue's own addresses. Its trackers lie outside the
    // info-hash: they count only where the torrent's address names its bytes ("?v="
    // the start of their SHA-256, as the publisher writes it).
    info->set_web_seeds({});
    const QString version = QUrlQuery(torrent.address).queryItemValue(QStringLiteral("v"));
    const QByteArray sha256 =
        QCryptographicHash::hash(torrent.bytes, QCryptographicHash::Sha256).toHex();
    if (!version.isEmpty() && !sha256.startsWith(version.toLatin1()))
        return QStringLiteral(
            "种子与其地址中的校验值不符 (the torrent is not the one its address names)");
    if (version.size() < 16)
        info->clear_trackers();
    return info;
}

lt::add_torrent_params placed_at(std::shared_ptr<lt::torrent_info> info, const QString& path) {
    lt::add_torrent_params params;
    params.ti = std::move(info);
    const QFileInfo target(path);
    params.save_path = QDir::toNativeSeparators(target.absolutePath()).toStdString();
    params.renamed_files[lt::file_index_t(0)] = target.fileName().toStdString();
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    return params;
}

QString name_of(const QString& path) {
    return QFileInfo(path).fileName();
}
} // namespace

struct SwarmSession::Impl {
    SwarmSession& self;
    // Made with the first torrent and never taken down (see the header).
    std::unique_ptr<lt::session> session;
    struct Torrent {
        lt::torrent_handle handle;
        std::shared_ptr<SwarmLink> link; // a download's; none: a share
        // A download's:
        std::vector<QUrl> web_seeds;
        qint64 size = 0;
        int piece_length = 0;
        std::shared_ptr<transfer::RateLimit> rate;
        qint64 received = 0, from_peers = 0;
        std::map<int, qint64> unchecked; // bytes from players, by piece not yet checked
        QElapsedTimer announced;         // a download's, since it last asked its trackers
        QString failure;                 // why it is being removed
        QString path;                    // a share's file; a download's address, for its name
        FileStamp stamp;                 // a share's, as placed
        // When a download asks again while nobody has reached it.
        int announce_in_ms = FIRST_UNREACHED_ANNOUNCE_MS;
        bool removing = false;
    };
    std::map<lt::sha1_hash, Torrent> torrents;
    // Added once the torrent of the same hash is gone: a download of a package that
    // was still shared, or a share asked for again while it was leaving.
    struct Pending {
        std::shared_ptr<SwarmLink> link; // a download's; none: a share
        std::function<void()> add;
    };
    std::map<lt::sha1_hash, Pending> pending;
    QTimer ticks;
    bool listening = false;
    // The port it listened on last, taken again: peers and trackers that know the old
    // one reach a player who has just placed a package and shares it. Where another
    // program took it meanwhile, libtorrent takes one of the next ports.
    int port = 0;
    // Another player has connected to it since it began to listen: its shares wait to
    // be asked (see reach()).
    bool reached = false;
    int ticks_since_look = 0;
    qint64 upload_limit = 0, download_limit = 0;
    qint64 uploaded = 0; // by torrents gone

    explicit Impl(SwarmSession& session) : self(session) {}
    lt::session& started();
    void listen(bool on);
    void drain();
    void poll(); // the downloads' progress, and whether anyone has reached this player
    void reach(bool reached_now);
    void remove(Torrent& torrent, const QString& failure = {});
    void removed(const lt::sha1_hash& hash);
    void add_download(const SwarmTorrent& torrent, const QString& file_path,
                      const std::vector<QUrl>& web_seeds,
                      const std::shared_ptr<transfer::RateLimit>& rate,
                      const std::shared_ptr<SwarmLink>& link);
    void remove_download(const lt::sha1_hash& hash);
    void limit_downloads(qint64 limit);
    void post_moved(const Torrent& torrent);
    // Takes the bytes from players of a piece just checked.
    static qint64 unchecked_of(Torrent& torrent, int piece);
    void block_arrived(Torrent& torrent, const lt::block_finished_alert& block);
    void add_share(const Share& share, std::shared_ptr<lt::torrent_info> info);
};

SwarmSession& SwarmSession::program() {
    static SwarmSession* const session = [] {
        Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
        return new SwarmSession;
    }();
    return *session;
}

SwarmSession::SwarmSession() : impl_(std::make_unique<Impl>(*this)) {
    impl_->ticks.setInterval(TICK_MS);
    connect(&impl_->ticks, &QTimer::timeout, this, [this] {
        impl_->drain();
        impl_->poll();
    });
}

SwarmSession::~SwarmSession() = default;

lt::session& SwarmSession::Impl::started() {
    if (session)
        return *session;
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "");
    pack.set_str(lt::settings_pack::user_agent, std::string("Tarrow/") + TARROW_VERSION);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, true);
    // Out over TCP only. Players that find each other at once (on a LAN, by Local
    // Service Discovery) connect both ways at the same moment; over uTP each side then
    // drops the other's connection as a duplicate and keeps its own, which the other
    // dropped, and both wait seconds for nothing. Under Wine uTP is also far slower.
    // Other clients may still come in over uTP.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // A player who cannot take connections reaches others only by its own. Where the
    // other side is still trying the way back, libtorrent drops the one that works,
    // and the player tries again only after this many seconds (60 by default); the
    // other side gives up on a dead way sooner too (15).
    pack.set_int(lt::settings_pack::min_reconnect_time, 5);
    pack.set_int(lt::settings_pack::peer_connect_timeout, 7);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Players behind one address (a LAN, a café) are peers each.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // A slow owner's host holds small ranges only, while players could serve the rest.
    pack.set_int(lt::settings_pack::urlseed_max_request_bytes, 256 << 10);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    pack.set_int(lt::settings_pack::upload_rate_limit,
                 int(std::min<qint64>(upload_limit, INT_MAX)));
    // Its rule would refuse the "?v=" of every package's address on a LAN or this
    // machine. Every address the session is given is vouched for by the catalogue's
    // signature instead: the web seeds are the catalogue's, the trackers those of a
    // torrent whose bytes its address names.
    pack.set_bool(lt::settings_pack::ssrf_mitigation, false);
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::status | lt::alert_category::error |
                     lt::alert_category::storage | lt::alert_category::block_progress |
                     lt::alert_category::piece_progress);
    lt::session_params params(std::move(pack));
    // Plain reads and writes: a package's file is placed the moment it is whole, no
    // mapping of it may outlive the torrent, and a shared file is only ever read.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    // Its alerts are fetched by the ticks, not announced: a call into Qt from
    // libtorrent's thread crashes under MinGW's runtime.
    session = std::make_unique<lt::session>(std::move(params));
    return *session;
}

void SwarmSession::Impl::listen(bool on) {
    if (on == listening)
        return;
    listening = on;
    if (!on && session && session->listen_port() > 0)
        port = session->listen_port();
    if (!on)
        reach(false); // the next place may be behind a NAT
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 on ? QStringLiteral("0.0.0.0:%1,[::]:%1").arg(port).toStdString() : "");
    started().apply_settings(std::move(pack));
    if (on)
        ticks.start();
    else
        ticks.stop();
}

void SwarmSession::Impl::drain() {
    std::vector<lt::alert*> alerts;
    session->pop_alerts(&alerts);
    const auto torrent_of = [this](const lt::torrent_handle& handle) -> Torrent* {
        const auto it = torrents.find(handle.info_hashes().v1);
        return it == torrents.end() ? nullptr : &it->second;
    };
    for (lt::alert* alert : alerts) {
        if (const auto* block = lt::alert_cast<lt::block_finished_alert>(alert)) {
            if (Torrent* torrent = torrent_of(block->handle); torrent && torrent->link)
                block_arrived(*torrent, *block);
        } else if (const auto* gone = lt::alert_cast<lt::torrent_removed_alert>(alert)) {
            removed(gone->info_hashes.v1);
        } else if (const auto* done = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
            // A download is whole; its file is closed once the torrent is gone, then
            // checked. A share is whole from the start.
            if (Torrent* torrent = torrent_of(done->handle); torrent && torrent->link) {
                poll();
                remove(*torrent);
            }
        } else if (const auto* piece = lt::alert_cast<lt::piece_finished_alert>(alert)) {
            // Only what passed its check counts as having come from players.
            if (Torrent* torrent = torrent_of(piece->handle); torrent && torrent->link)
                torrent->from_peers += unchecked_of(*torrent, int(piece->piece_index));
        } else if (const auto* failed = lt::alert_cast<lt::hash_failed_alert>(alert)) {
            if (Torrent* torrent = torrent_of(failed->handle);
                torrent && torrent->link && unchecked_of(*torrent, int(failed->piece_index)) > 0)
                print_diagnostic(QStringLiteral("swarm: %1: a piece from a player failed its "
                                                "check, and is fetched again")
                                     .arg(name_of(torrent->path)));
        } else if (const auto* file = lt::alert_cast<lt::file_error_alert>(alert)) {
            if (Torrent* torrent = torrent_of(file->handle))
                remove(*torrent, QString::fromStdString(file->error.message()));
        } else if (const auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
            if (Torrent* torrent = torrent_of(error->handle))
                remove(*torrent, QString::fromStdString(error->error.message()));
        }
    }
}

void SwarmSession::Impl::limit_downloads(qint64 limit) {
    if (limit == download_limit)
        return;
    const int rate = int(std::min<qint64>(limit, INT_MAX));
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::download_rate_limit, rate);
    started().apply_settings(std::move(pack));
    // Peers on the LAN are a class of their own, which that setting leaves free. The
    // player's speed limit holds for them too; the upload limit, which spares the
    // player's line to the internet, does not.
    lt::peer_class_info local = session->get_peer_class(lt::session::local_peer_class_id);
    local.download_limit = rate;
    session->set_peer_class(lt::session::local_peer_class_id, local);
    download_limit = limit;
}

void SwarmSession::Impl::poll() {
    // The jobs' speed limit holds for the swarm as for their HTTP transfers, also
    // when it changes on the way.
    qint64 limit = 0;
    const bool look = !reached && ++ticks_since_look >= 1000 / TICK_MS;
    if (look)
        ticks_since_look = 0;
    for (auto& [hash, torrent] : torrents) {
        if (look && !torrent.removing && !torrent.link && torrent.handle.status().has_incoming)
            reach(true);
        if (torrent.removing || !torrent.link)
            continue;
        if (torrent.rate)
            limit = std::max(limit, torrent.rate->bytes_per_second());
        const lt::torrent_status status = torrent.handle.status();
        if (status.has_incoming) {
            reach(true);
        } else if (torrent.announced.elapsed() >= torrent.announce_in_ms) {
            // Nobody has reached it: it cannot take connections (a NAT, a firewall), so
            // it knows only the players who announced before it. It asks again, for
            // those who came after, as long as it downloads.
            torrent.handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
            torrent.announced.start();
            torrent.announce_in_ms = std::min(2 * torrent.announce_in_ms, UNREACHED_ANNOUNCE_MS);
        }
        if (status.total_wanted_done > torrent.received) {
            torrent.received = status.total_wanted_done;
            post_moved(torrent);
        }
    }
    if (session)
        limit_downloads(limit);
}

// A player others can reach lets them come to its shares: where a share also
// connects to a player who cannot take connections, libtorrent drops that player's
// own connection to it while the dead one is tried. One that nobody reaches (a NAT,
// a firewall that refuses) goes to them, or it could share with nobody.
void SwarmSession::Impl::reach(bool reached_now) {
    if (reached_now == reached || !session)
        return;
    reached = reached_now;
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::seeding_outgoing_connections, !reached);
    session->apply_settings(std::move(pack));
}

void SwarmSession::Impl::remove(Torrent& torrent, const QString& failure) {
    if (torrent.removing)
        return;
    torrent.removing = true;
    torrent.failure = failure;
    uploaded += torrent.handle.status().total_payload_upload;
    // Only read, never written: a file that changed while shared was changed by
    // another. Looked at now, before whoever ended the share changes it.
    if (!torrent.link && file_stamp(torrent.path) != torrent.stamp)
        print_diagnostic(
            QStringLiteral("swarm: %1 changed while shared").arg(name_of(torrent.path)));
    session->remove_torrent(torrent.handle);
}

void SwarmSession::Impl::removed(const lt::sha1_hash& hash) {
    const auto it = torrents.find(hash);
    if (it == torrents.end())
        return;
    const Torrent torrent = std::move(it->second);
    torrents.erase(it);
    if (torrent.link) {
        post_moved(torrent); // the pieces checked last count too
        torrent.link->post(
            [failure = torrent.failure](SwarmDownload& download) { download.removed(failure); });
    } else {
        emit self.shares_changed();
    }
    if (const auto next = pending.find(hash); next != pending.end()) {
        const auto add = std::move(next->second.add);
        pending.erase(next);
        add();
    }
    if (torrents.empty() && pending.empty())
        listen(false); // nothing to share or fetch: nothing listens or announces
}

void SwarmSession::Impl::add_download(const SwarmTorrent& torrent, const QString& file_path,
                                      const std::vector<QUrl>& web_seeds,
                                      const std::shared_ptr<transfer::RateLimit>& rate,
                                      const std::shared_ptr<SwarmLink>& link) {
    const auto fail = [&link](const QString& why) {
        link->post([why](SwarmDownload& download) { download.removed(why); });
    };
    auto info = vouched(torrent);
    if (const QString* why = std::get_if<QString>(&info))
        return fail(*why);
    auto& vouched_info = std::get<std::shared_ptr<lt::torrent_info>>(info);
    const lt::sha1_hash hash = vouched_info->info_hashes().v1;
    if (const auto it = torrents.find(hash); it != torrents.end()) {
        if (it->second.link)
            return fail(QStringLiteral("already in the swarm"));
        // Shared until now: it is being repaired or replaced, so the share goes first.
        remove(it->second);
        pending[hash] = {link,
                         [=, this] { add_download(torrent, file_path, web_seeds, rate, link); }};
        return;
    }
    lt::add_torrent_params params = placed_at(vouched_info, file_path);
    for (const QUrl& seed : web_seeds)
        params.url_seeds.push_back(seed.toString(QUrl::FullyEncoded).toStdString());
    // Made anew: whatever lies at the path (a planted link) is not written through.
    QFile::remove(file_path);
    listen(true);
    if (rate)
        limit_downloads(std::max(download_limit, rate->bytes_per_second()));
    lt::error_code error;
    Torrent added;
    added.handle = started().add_torrent(std::move(params), error);
    if (error) {
        fail(QString::fromStdString(error.message()));
        if (torrents.empty())
            listen(false);
        return;
    }
    added.link = link;
    added.path = web_seeds.empty() ? file_path : web_seeds.front().path(); // for its name
    added.web_seeds = web_seeds;
    added.size = torrent.size;
    added.piece_length = vouched_info->piece_length();
    added.rate = rate;
    added.announced.start();
    torrents.emplace(hash, std::move(added));
    link->post([](SwarmDownload& download) { download.added(); });
}

void SwarmSession::Impl::remove_download(const lt::sha1_hash& hash) {
    if (const auto it = pending.find(hash); it != pending.end() && it->second.link) {
        it->second.link->post([](SwarmDownload& download) { download.removed({}); });
        pending.erase(it);
    } else if (const auto it = torrents.find(hash); it != torrents.end() && it->second.link) {
        remove(it->second);
    }
}

void SwarmSession::Impl::post_moved(const Torrent& torrent) {
    torrent.link->post([received = torrent.received, from_peers = torrent.from_peers](
                           SwarmDownload& download) { download.moved(received, from_peers); });
}

qint64 SwarmSession::Impl::unchecked_of(Torrent& torrent, int piece) {
    const auto it = torrent.unchecked.find(piece);
    if (it == torrent.unchecked.end())
        return 0;
    const qint64 bytes = it->second;
    torrent.unchecked.erase(it);
    return bytes;
}

void SwarmSession::Impl::block_arrived(Torrent& torrent, const lt::block_finished_alert& block) {
    // A web seed is one of the package's own hosts; any other sender is a player.
    const QHostAddress sender(QString::fromStdString(block.endpoint.address().to_string()));
    for (const QUrl& seed : torrent.web_seeds)
        if (seed.port(seed.scheme() == u"https" ? 443 : 80) == block.endpoint.port() &&
            (QHostAddress(seed.host()).isNull() || QHostAddress(seed.host()) == sender))
            return;
    constexpr qint64 BLOCK = 16 << 10;
    const qint64 piece_start = qint64(int(block.piece_index)) * torrent.piece_length;
    const qint64 piece_size = std::min<qint64>(torrent.piece_length, torrent.size - piece_start);
    torrent.unchecked[int(block.piece_index)] +=
        std::min(BLOCK, piece_size - BLOCK * block.block_index);
}

void SwarmSession::share(const std::vector<Share>& shares) {
    Impl& impl = *impl_;
    std::map<lt::sha1_hash, std::pair<Share, std::shared_ptr<lt::torrent_info>>> wanted;
    for (const Share& share : shares) {
        auto info = vouched(share.torrent);
        if (const QString* why = std::get_if<QString>(&info)) {
            print_diagnostic(
                QStringLiteral("swarm: %1 not shared: %2").arg(name_of(share.path), *why));
            continue;
        }
        auto& vouched_info = std::get<std::shared_ptr<lt::torrent_info>>(info);
        wanted[vouched_info->info_hashes().v1] = {share, vouched_info};
    }
    bool removed = false;
    for (auto& [hash, torrent] : impl.torrents)
        if (!torrent.link && !wanted.count(hash) && !torrent.removing) {
            impl.remove(torrent);
            removed = true;
        }
    // libtorrent reads a file on its network thread, opened for the read alone: once
    // a call there returns, it has taken the removals and holds none of their files.
    if (removed)
        impl.session->get_torrents();
    std::erase_if(impl.pending, [](const auto& entry) { return !entry.second.link; });
    for (const auto& [hash, wish] : wanted) {
        if (impl.pending.count(hash))
            continue; // being fetched
        if (const auto it = impl.torrents.find(hash); it != impl.torrents.end()) {
            if (it->second.removing && !it->second.link) // leaving: back once gone
                impl.pending[hash] = {
                    nullptr, [&impl, again = wish] { impl.add_share(again.first, again.second); }};
            continue;
        }
        impl.add_share(wish.first, wish.second);
    }
    if (impl.torrents.empty() && impl.pending.empty() && impl.session)
        impl.listen(false);
    emit shares_changed();
}

void SwarmSession::Impl::add_share(const Share& share, std::shared_ptr<lt::torrent_info> info) {
    if (file_stamp(share.path) != share.stamp) {
        print_diagnostic(QStringLiteral("swarm: %1 not shared: it changed since it was placed")
                             .arg(name_of(share.path)));
        return;
    }
    lt::add_torrent_params params = placed_at(std::move(info), share.path);
    // Whole as placed: its pieces are checked as players ask for them, and it never
    // downloads, so nothing is ever written to the file.
    params.flags |= lt::torrent_flags::seed_mode | lt::torrent_flags::upload_mode;
    listen(true);
    lt::error_code error;
    Torrent added;
    added.handle = started().add_torrent(std::move(params), error);
    if (error) {
        print_diagnostic(QStringLiteral("swarm: %1 not shared: %2")
                             .arg(name_of(share.path), QString::fromStdString(error.message())));
        if (torrents.empty() && pending.empty())
            listen(false);
        return;
    }
    added.path = share.path;
    added.stamp = share.stamp;
    const lt::sha1_hash hash = added.handle.info_hashes().v1;
    torrents.emplace(hash, std::move(added));
}

void SwarmSession::set_upload_limit(qint64 bytes_per_second) {
    impl_->upload_limit = bytes_per_second;
    if (!impl_->session)
        return; // set as it starts
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit,
                 int(std::min<qint64>(bytes_per_second, INT_MAX)));
    impl_->session->apply_settings(std::move(pack));
}

void SwarmSession::stop(int wait_ms) {
    share({});
    QElapsedTimer clock;
    clock.start();
    while (shared_or_leaving() && clock.elapsed() < wait_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

bool SwarmSession::shared_or_leaving() const {
    return std::any_of(impl_->torrents.begin(), impl_->torrents.end(),
                       [](const auto& entry) { return !entry.second.link; });
}

int SwarmSession::port() const {
    return impl_->listening ? impl_->session->listen_port() : 0;
}

int SwarmSession::shared() const {
    return int(std::count_if(impl_->torrents.begin(), impl_->torrents.end(), [](const auto& entry) {
        return !entry.second.link && !entry.second.removing;
    }));
}

qint64 SwarmSession::uploaded() const {
    qint64 uploaded = impl_->uploaded;
    for (const auto& [hash, torrent] : impl_->torrents)
        if (!torrent.removing)
            uploaded += torrent.handle.status().total_payload_upload;
    return uploaded;
}

qint64 SwarmSession::upload_limit() const {
    return impl_->upload_limit;
}

// A download's calls, from its job's thread: run on the session's.

void SwarmSession::add_download(SwarmTorrent torrent, QString file_path,
                                std::vector<QUrl> web_seeds,
                                std::shared_ptr<transfer::RateLimit> rate,
                                std::shared_ptr<SwarmLink> link) {
    QMetaObject::invokeMethod(
        this, [this, torrent = std::move(torrent), path = std::move(file_path),
               seeds = std::move(web_seeds), rate = std::move(rate),
               link = std::move(link)] { impl_->add_download(torrent, path, seeds, rate, link); });
}

void SwarmSession::remove_download(const QByteArray& info_hash) {
    QMetaObject::invokeMethod(this,
                              [this, hash = hash_of(info_hash)] { impl_->remove_download(hash); });
}
