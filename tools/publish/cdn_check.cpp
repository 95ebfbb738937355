/*
 * Fetches a catalogue over HTTP as a launcher would, compares what comes back with a reference
 * copy, and gathers one bilingual line for each finding in a CdnReport. Fetcher makes one blocking
 * request at a time and hands back an Answer. check_cdn() first gets the reference catalogue, then
 * holds the plain and the cache-passing answers to it, for the document and for its .minisig.
 * After that it walks the "mods" array of the reference and tests the packages' indexes and chunks
 * by the sizes and hashes found there. Without a readable reference it stops early; a fault in one
 * package only moves it on to the next.
 */
#include "cdn_check.h"

#include "common/chunks.h"
#include "common/fine_index.h"
#include "common/http.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

namespace {

// Bounds on what is read: a catalogue, an index, one chunk.
constexpr qint64 MAX_DOCUMENT = 64 << 20;

// An HTTP error such as 404 is still an answer: status holds the code and error stays empty.
// Status 0 means that no HTTP answer came, and only then is error filled, so messages print error
// if there is one and the code otherwise.
struct Answer {
    int status = 0;
    QByteArray body;
    QString error; // set when no answer came
};

// Turns Qt's asynchronous requests into blocking calls by running a local event loop for each one.
// It needs a living QCoreApplication, and requests follow one another, never in parallel.
class Fetcher {
public:
    explicit Fetcher(int timeout_ms) : timeout_ms_(timeout_ms) {}
    // `fresh`: past every cache, as launchers ask for the catalogue.
    Answer get(QUrl url, bool fresh = false, qint64 first = -1, qint64 last = -1) {
        // The current time in milliseconds, in base 36, makes an address that a cache keyed by the
        // full query has not stored. The address's own query items, such as "v", are kept.
        if (fresh) {
            QUrlQuery query(url);
            query.addQueryItem(QStringLiteral("fresh"),
                               QString::number(QDateTime::currentMSecsSinceEpoch(), 36));
            url.setQuery(query);
        }
        QNetworkRequest request(url);
        // Redirects are followed, but not from https down to http.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setTransferTimeout(timeout_ms_);
        // Setting this header by hand also turns off Qt's own gzip handling, so body sizes and
        // byte ranges count the bytes as stored, which the comparisons with the catalogue's sizes
        // and hashes need.
        request.setRawHeader("Accept-Encoding", "identity");
        if (fresh)
            request.setRawHeader("Cache-Control", "no-cache");
        // Both ends are inclusive: first 0 and last 99 ask for 100 bytes. The default of -1 asks
        // for the whole file.
        if (first >= 0)
            request.setRawHeader("Range", QByteArrayLiteral("bytes=") + QByteArray::number(first) +
                                              '-' + QByteArray::number(last));
        QNetworkReply* reply = network_.get(request);
        Answer answer;
        QEventLoop loop;
        // Reading as data arrives lets an oversized answer be cut off in mid-transfer. abort()
        // makes the reply emit finished, so the loop below still ends.
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            answer.body += reply->readAll();
            if (answer.body.size() > MAX_DOCUMENT)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        answer.body += reply->readAll();
        // With no HTTP answer the attribute is an invalid QVariant, which toInt() turns into 0.
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (answer.status == 0)
            answer.error = reply->errorString();
        reply->deleteLater();
        return answer;
    }

private:
    QNetworkAccessManager network_;
    int timeout_ms_;
};

// A missing member and one that is not a string both give an empty QString, so callers need no
// type check of their own; an empty address then fails is_web_url() or the request.
QString text(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                : QString();
}

} // namespace

CdnReport check_cdn(const QUrl& catalogue_url, const QUrl& origin_url, int timeout_ms) {
    CdnReport report;
    // Only lines added through here count as problems. The "⚠" lines below go straight into the
    // report and leave the count, and so the command's exit code, alone.
    const auto problem = [&report](const QString& line) {
        report.lines << QStringLiteral("❌ ") + line;
        ++report.problems;
    };
    if (!http::is_web_url(catalogue_url)) {
        problem(QStringLiteral("不是 http(s) 地址 (not an http(s) address): %1")
                    .arg(catalogue_url.toString()));
        return report;
    }
    Fetcher fetcher(timeout_ms);
    // What the players should get: the origin's, or else the CDN's past its cache.
    const bool beside = origin_url.isValid() && !origin_url.isEmpty();
    const Answer origin = fetcher.get(beside ? origin_url : catalogue_url, true);
    if (origin.status != 200) {
        problem(QStringLiteral("无法读取目录 (cannot read the catalogue): %1")
                    .arg(origin.error.isEmpty() ? QStringLiteral("HTTP %1").arg(origin.status)
                                                : origin.error));
        return report;
    }
    // Extends the path and not the whole address, so a query stays behind it: /a.json?x=1 becomes
    // /a.json.minisig?x=1.
    const auto signature_of = [](QUrl url) {
        url.setPath(url.path() + QLatin1String(".minisig"));
        return url;
    };
    for (const bool signature : {false, true}) {
        const QUrl url = signature ? signature_of(catalogue_url) : catalogue_url;
        const Answer wanted =
            !signature ? origin : fetcher.get(beside ? signature_of(origin_url) : url, true);
        if (signature && wanted.status == 404)
            continue; // an unsigned catalogue
        // Without an origin the reference is itself the CDN's fresh answer, so the first
        // comparison below cannot fail and only the plain request can show a difference.
        const Answer fresh = beside ? fetcher.get(url, true) : wanted;
        const Answer plain = fetcher.get(url);
        if (fresh.status != wanted.status || fresh.body != wanted.body)
            problem(QStringLiteral("CDN 的缓存键不含查询串，启动器会拿到旧的 %1：请让缓存键保留"
                                   "查询串 (the CDN drops query strings from its cache key: "
                                   "launchers get an old %1; keep them in the key)")
                        .arg(url.fileName()));
        // Launchers of earlier releases ask under the plain address.
        else if (plain.status != wanted.status || plain.body != wanted.body)
            problem(QStringLiteral("CDN 缓存了旧的 %1：请把 .json 与 .minisig 的缓存时间设为 0 "
                                   "(the CDN keeps an old %1: give .json and .minisig a TTL of 0)")
                        .arg(url.fileName()));
    }
    nlohmann::json document;
    try {
        // The reference copy is parsed, not the CDN's plain answer, so a stale catalogue does not
        // bring stale sizes and hashes into the package checks.
        document = nlohmann::json::parse(origin.body.toStdString());
    } catch (const nlohmann::json::exception& error) {
        problem(QStringLiteral("目录不是有效的 JSON (the catalogue is not valid JSON): %1")
                    .arg(QString::fromUtf8(error.what())));
        return report;
    }
    const auto mods = document.is_object() ? document.find("mods") : document.end();
    if (!document.is_object() || mods == document.end() || !mods->is_array()) {
        problem(QStringLiteral("目录中没有 mods 数组 (the catalogue has no mods array)"));
        return report;
    }
    int checked = 0;
    for (const nlohmann::json& entry : *mods) {
        if (!entry.is_object())
            continue;
        const QUrl url(text(entry, "url"));
        const QString name = url.fileName().isEmpty() ? text(entry, "id") : url.fileName();
        const auto size_member = entry.find("size");
        // An entry without a web address or an integer size is passed over without a line, and is
        // not counted in the closing total.
        if (!http::is_web_url(url) || size_member == entry.end() ||
            !size_member->is_number_integer())
            continue;
        const qint64 size = size_member->get<qint64>();
        if (!QUrlQuery(url).hasQueryItem(QStringLiteral("v")))
            report.lines << QStringLiteral("⚠ %1: 地址不含 ?v=，CDN 可能一直提供旧文件；请用本版 "
                                           "tarrow-publish build 重新生成 (the address does not "
                                           "name its bytes: build again with this tarrow-publish)")
                                .arg(name);
        const Answer index = fetcher.get(QUrl(text(entry, "chunks")));
        const auto chunks =
            index.status == 200 ? chunks::read_index(index.body, size) : std::nullopt;
        if (!chunks || chunks->empty()) {
            report.lines << QStringLiteral("⚠ %1: 没有可读的分块索引，无法检查 (no chunk index to "
                                           "check against)")
                                .arg(name);
            continue;
        }
        // The indexes name the package's SHA-256 in the fine index's head: a cache that
        // serves another version's index serves another version's package too.
        const auto fine = entry.find("fine_chunks");
        if (fine != entry.end() && fine->is_object() && fine->value("head", 0) > 0) {
            const qint64 head = fine->value("head", qint64(0));
            const Answer part = fetcher.get(QUrl(text(*fine, "url")), false, 0, head - 1);
            // A 200 means the server ignored the Range header and sent the whole index, so only
            // the head is kept from it.
            const QByteArray bytes = part.status == 200 ? part.body.left(head) : part.body;
            if (!fine_index::read_head(bytes, *chunks, size,
                                       QByteArray::fromHex(text(entry, "sha256").toLatin1()))) {
                problem(QStringLiteral("%1: CDN 上的分块索引与目录不符（旧副本）(the CDN serves "
                                       "an old copy of its indexes)")
                            .arg(name));
                continue;
            }
        }
        // The first and the last chunk, as a player's update would read them.
        bool stale = false, unreadable = false;
        qint64 offset = 0;
        // Every chunk is visited to keep offset right, but only the first and last are fetched.
        // With lengths 100, 80 and 50 the requests are bytes 0-99 and 180-229; a single chunk is
        // fetched once.
        for (size_t i = 0; i < chunks->size() && !unreadable; offset += (*chunks)[i++].length) {
            if (i != 0 && i + 1 != chunks->size())
                continue;
            const chunks::Chunk& chunk = (*chunks)[i];
            const Answer part = fetcher.get(url, false, offset, offset + chunk.length - 1);
            // A whole-file answer is used only if it has exactly the catalogue's size, and the
            // chunk is then cut out of it. Any other answer leaves bytes empty, which counts as
            // unreadable and ends the loop.
            const QByteArray bytes = part.status == 206 ? part.body
                                     : part.status == 200 && part.body.size() == size
                                         ? part.body.mid(offset, chunk.length)
                                         : QByteArray();
            unreadable = bytes.isEmpty();
            if (unreadable)
                problem(QStringLiteral("%1: 无法读取 (cannot be read): %2")
                            .arg(name, part.error.isEmpty()
                                           ? QStringLiteral("HTTP %1").arg(part.status)
                                           : part.error));
            else
                stale = stale || chunks::truncated_hash(QCryptographicHash::hash(
                                     bytes, QCryptographicHash::Sha256)) != chunk.hash;
        }
        // Reported after the loop, so a package whose first and last chunks are both old gets one
        // line.
        if (stale)
            problem(QStringLiteral("%1: CDN 上的文件与目录不符（旧副本）(the CDN serves an old "
                                   "copy of it)")
                        .arg(name));
        ++checked;
    }
    if (report.problems == 0)
        report.lines << QStringLiteral("✅ 目录与 %1 个 MOD 包均与源站一致 (the catalogue and %1 "
                                       "packages are as the origin has them)")
                            .arg(checked);
    return report;
}
