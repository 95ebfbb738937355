#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QUrl>
#include <vector>

// What a job has learnt of the hosts that serve its packages: which failed, which
// served bytes other than the catalogue's, and how fast each delivers. Every
// transfer starts on the host that suits it best, so that a slow host carries fewer
// of them and a bad one never keeps a player from the good ones.
class Hosts {
public:
    // Where each of `urls` is to be tried: first the one whose share of the transfers
    // under way is smallest for what it delivers, the others in their own order;
    // behind them those of hosts that failed or served one package's wrong bytes,
    // and last those that served wrong bytes of two packages or more.
    std::vector<QUrl> order(const std::vector<QUrl>& urls) const;
    void failed(const QUrl& url);
    // Its bytes were not the package's. Once may be a package republished before its
    // catalogue; for two packages the host is what is wrong.
    void lied(const QUrl& url);
    void started(const QUrl& url);
    void stopped(const QUrl& url);
    void delivered(const QUrl& url, qint64 bytes);

private:
    struct Host {
        bool failed = false;
        QSet<QString> lied_about; // the paths of the packages it served wrongly
        int active = 0;
        qint64 bytes = 0;
        qint64 busy_ms = 0;  // while it had transfers, those before the current stretch
        QElapsedTimer since; // the current stretch with transfers
        // Bytes a millisecond while busy; -1 before any came.
        double rate() const;
    };
    static QString key(const QUrl& url);
    QHash<QString, Host> hosts_;
};
