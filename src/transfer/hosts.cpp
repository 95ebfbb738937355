/*
 * Keeps a record for each host, fed by the transfers as they start, deliver, stop or fail, and
 * sorts addresses by it. A measured rate divides bytes by the time with at least one transfer
 * under way, so each `started` needs its `stopped`.
 */
#include "hosts.h"

#include <algorithm>

// The port is always written out, so an https address with and without :443 shares one record.
QString Hosts::key(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return QStringLiteral("%1://%2:%3")
        .arg(scheme, url.host().toLower())
        .arg(url.port(scheme == u"https" ? 443 : 80));
}

double Hosts::Host::rate() const {
    const qint64 ms = busy_ms + (active > 0 && since.isValid() ? since.elapsed() : 0);
    return bytes > 0 && ms > 0 ? double(bytes) / double(ms) : -1;
}

std::vector<QUrl> Hosts::order(const std::vector<QUrl>& urls) const {
    std::vector<QUrl> good, failed, lying;
    for (const QUrl& url : urls) {
        const Host host = hosts_.value(key(url));
        if (host.lied_about.size() >= 2)
            lying.push_back(url);
        else
            (host.failed || !host.lied_about.isEmpty() ? failed : good).push_back(url);
    }
    // A host not yet measured is taken to be as fast as the fastest one.
    double fastest = -1;
    for (const QUrl& url : good)
        fastest = std::max(fastest, hosts_.value(key(url)).rate());
    const auto load = [&](const QUrl& url) {
        const Host host = hosts_.value(key(url));
        const double rate = host.rate() > 0 ? host.rate() : fastest > 0 ? fastest : 1;
        // The one counts the transfer about to start: 3 active at rate 400 give 0.01, which beats
        // an idle host at 50 with 0.02.
        return (host.active + 1) / rate;
    };
    const auto best = std::min_element(
        good.begin(), good.end(), [&](const QUrl& a, const QUrl& b) { return load(a) < load(b); });
    if (best != good.end())
        std::rotate(good.begin(), best, best + 1);
    good.insert(good.end(), failed.begin(), failed.end());
    good.insert(good.end(), lying.begin(), lying.end());
    return good;
}

void Hosts::failed(const QUrl& url) {
    hosts_[key(url)].failed = true;
}

void Hosts::lied(const QUrl& url) {
    // A set of paths: the same package served wrongly twice counts once.
    hosts_[key(url)].lied_about.insert(url.path());
}

void Hosts::started(const QUrl& url) {
    Host& host = hosts_[key(url)];
    // Overlapping transfers share one stretch, so their time is not counted twice.
    if (host.active++ == 0)
        host.since.start();
}

void Hosts::stopped(const QUrl& url) {
    Host& host = hosts_[key(url)];
    if (host.active > 0 && --host.active == 0)
        host.busy_ms += host.since.elapsed();
}

void Hosts::delivered(const QUrl& url, qint64 bytes) {
    hosts_[key(url)].bytes += bytes;
}
