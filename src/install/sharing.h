#pragma once

// What the launcher shares with other players while its window is open: the
// packages of its server's catalogue that stand as it placed them, through the
// program's swarm, read only. Not while a job runs or the game does.

#include "../catalogue/catalogue.h"
#include "../transfer/swarm.h"
#include "placed_packages.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;

// A placed package the catalogue offers a swarm for.
struct Shareable {
    QUrl torrent;
    QByteArray info_hash;
    qint64 size = 0;
    QString path;
    FileStamp stamp; // as placed
};
// Those of `entries` whose package stands in `folder` as the records say it was
// placed, with the bytes the catalogue names: a stat each, nothing read.
std::vector<Shareable> shareable(const std::vector<StatusEntry>& entries, const QString& folder,
                                 const PlacedPackages& placed);

class Sharing : public QObject {
    Q_OBJECT
public:
    Sharing(SwarmSession& session, QObject* parent);

    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    // For uploads; 0: none.
    void set_upload_limit(qint64 bytes_per_second);
    // Shares these from now on, their torrents fetched first. While `game_exe` runs,
    // nothing is shared.
    void offer(std::vector<Shareable> packages, const QString& game_exe);
    // Shares nothing until the next offer: a job is about to change the folder.
    void hold();
    // The game was just started: nothing is shared until it has run and ended.
    void game_started();
    // As the window closes: nothing is shared any more within a second.
    void stop();
    int shared() const { return session_.shared(); }

private:
    void fetch_torrents();
    void push();
    void look_for_game();

    SwarmSession& session_;
    bool enabled_ = true;
    bool held_ = true;
    std::vector<Shareable> offered_;
    QHash<QUrl, QByteArray> torrents_; // fetched, by address
    int fetching_ = 0;
    int generation_ = 0; // of the offer that fetches
    QNetworkAccessManager* network_ = nullptr;
    QString game_exe_;
    QTimer game_timer_;
    bool game_held_ = false, game_seen_ = false;
    QElapsedTimer since_game_started_;
};
