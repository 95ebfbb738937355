/*
 * Decides which placed packages may be shared and hands them to the swarm session. shareable()
 * picks the candidates, offer() takes them over, fetch_torrents() collects their torrent files and
 * push() gives the session the resulting list. push() derives that list anew from the enabled,
 * held and game flags, so a method changes its flag first and then calls it. A timer looks for the
 * running game and pauses sharing meanwhile.
 */
#include "sharing.h"

#include "../common/diagnostics.h"
#include "../common/http.h"
#include "../common/proxy_login.h"
#include "../library/game_process.h"
#include "mod_file_name.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {
constexpr int GAME_LOOK_MS = 3000;
// A game started from here may take this long to show up as running.
constexpr int GAME_START_MS = 60000;
constexpr int STOP_WAIT_MS = 1000;
constexpr int FETCH_TIMEOUT_MS = 30000;
} // namespace

std::vector<Shareable> shareable(const std::vector<StatusEntry>& entries, const QString& folder,
                                 const PlacedPackages& placed) {
    std::vector<Shareable> packages;
    const QDir mods(folder);
    for (const StatusEntry& entry : entries) {
        if (!entry.swarm || !entry.size || !entry.sha256 || !entry.id ||
            !http::is_web_url(QUrl(entry.swarm->torrent)))
            continue;
        const QString name = mod_file_name(entry.url, *entry.id, entry.cloud_version).name;
        if (name.isEmpty())
            continue;
        // The record must agree with the catalogue's hash and size: an older package under the
        // same name has other contents than the torrent describes.
        const auto record = placed.find(folder, name);
        if (!record || record->sha256 != *entry.sha256 || record->stamp.size != *entry.size)
            continue;
        const QString path = mods.filePath(record->file_name);
        // Comparing stamps avoids hashing the file again; one altered since it was placed is left
        // out.
        if (file_stamp(path) != record->stamp)
            continue;
        packages.push_back(
            {QUrl(entry.swarm->torrent), entry.swarm->info_hash, *entry.size, path, record->stamp});
    }
    return packages;
}

Sharing::Sharing(SwarmSession& session, QObject* parent) : QObject(parent), session_(session) {
    game_timer_.setInterval(GAME_LOOK_MS);
    connect(&game_timer_, &QTimer::timeout, this, &Sharing::look_for_game);
}

void Sharing::set_enabled(bool on) {
    enabled_ = on;
    push();
}

void Sharing::set_upload_limit(qint64 bytes_per_second) {
    session_.set_upload_limit(bytes_per_second);
}

void Sharing::offer(std::vector<Shareable> packages, const QString& game_exe) {
    offered_ = std::move(packages);
    game_exe_ = game_exe;
    held_ = false;
    // Replies to an earlier offer may still be on their way. The new generation keeps them from
    // counting down fetching_, which from here counts this offer's requests alone.
    ++generation_;
    fetching_ = 0;
    // Looked for before the torrents are fetched, so the push that follows already knows whether
    // the game runs.
    look_for_game();
    fetch_torrents();
}

void Sharing::hold() {
    // Stays set until the next offer(); turning sharing off and on does not lift it.
    held_ = true;
    ++generation_; // torrents still coming wait for the next offer
    fetching_ = 0;
    push();
}

void Sharing::game_started() {
    game_held_ = true;
    // Forgets an earlier sighting, so the start allowance applies until the game is seen running.
    game_seen_ = false;
    since_game_started_.start();
    push();
}

// Does not go through push(), which could start the game timer again. Replies that arrive later
// belong to an old generation and do not push either.
void Sharing::stop() {
    held_ = true;
    ++generation_;
    game_timer_.stop();
    session_.stop(STOP_WAIT_MS);
}

void Sharing::fetch_torrents() {
    if (!enabled_)
        return push(); // fetched once it is turned on
    for (const Shareable& package : offered_) {
        // Torrents are kept by URL across offers. A failed fetch stores nothing, so the next offer
        // asks for it again.
        if (torrents_.contains(package.torrent))
            continue;
        if (!network_)
            network_ = proxy_login::watched_network(this);
        QNetworkReply* reply = fetch_torrent(network_, package.torrent, FETCH_TIMEOUT_MS);
        ++fetching_;
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, url = package.torrent, generation = generation_] {
                    reply->deleteLater();
                    if (reply->error() == QNetworkReply::NoError)
                        torrents_.insert(url, reply->readAll());
                    else
                        print_diagnostic(
                            QStringLiteral("swarm: %1 not shared: %2")
                                .arg(url.toString(QUrl::RemoveQuery), reply->errorString()));
                    // A late reply still fills the cache above, but only one of the current
                    // generation counts. With three requests out, the third to finish pushes,
                    // whether or not the others succeeded.
                    if (generation == generation_ && --fetching_ == 0)
                        push();
                });
    }
    if (fetching_ == 0)
        push();
}

void Sharing::push() {
    if (fetching_ > 0)
        return; // once every torrent is in
    std::vector<SwarmSession::Share> shares;
    // While sharing is off or paused the list stays empty, and the call below then withdraws what
    // the session still shares. A package whose torrent did not arrive is skipped without holding
    // back the others.
    if (enabled_ && !held_ && !game_held_)
        for (const Shareable& package : offered_)
            if (const auto it = torrents_.constFind(package.torrent); it != torrents_.constEnd())
                shares.push_back({{package.torrent, *it, package.info_hash, package.size},
                                  package.path,
                                  package.stamp});
    // Nothing asked and nothing shared: the session is not even started.
    if (!shares.empty() || session_.shared() > 0)
        session_.share(shares);
    // The game is watched even while sharing is paused, as these looks are what ends a pause for
    // the game.
    if (!offered_.empty() && !game_exe_.isEmpty() && enabled_) {
        if (!game_timer_.isActive())
            game_timer_.start();
    } else {
        game_timer_.stop();
    }
}

void Sharing::look_for_game() {
    const bool running = !game_exe_.isEmpty() && game_library::game_running(game_exe_);
    game_seen_ = game_seen_ || running;
    // A game that appears after 10 seconds and quits after 30 is released at the next look,
    // because it was seen. One that never appears holds sharing back until the 60 seconds have
    // passed.
    const bool held = running || (game_held_ && !game_seen_ && since_game_started_.isValid() &&
                                  since_game_started_.elapsed() < GAME_START_MS);
    if (held != game_held_) {
        game_held_ = held;
        if (!held)
            game_seen_ = false;
        push();
    }
}
