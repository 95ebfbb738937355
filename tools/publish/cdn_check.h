#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// What players' launchers get through the address they are given (a CDN's): the
// catalogue as a cache answers a plain request beside the origin's own, and of
// each package its first and last chunk against the catalogue's chunk index. For
// `tarrow-publish check`. With `origin_url`, the owner's own address of the same
// catalogue, what the CDN gives is held to it: else to the CDN's answer past its
// cache, which a CDN that drops query strings from its key cannot give.
struct CdnReport {
    QStringList lines; // one a finding, in Chinese and English
    int problems = 0;
};
CdnReport check_cdn(const QUrl& catalogue_url, const QUrl& origin_url = {}, int timeout_ms = 30000);
