#pragma once

#include <QDateTime>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <optional>

namespace http {

// Only these schemes are fetched or opened: anything else could reach local
// files or programs.
bool is_web_url(const QUrl& url);
// The host an address names, with its port when it gives one; never its user or password.
QString host_of(const QUrl& url);

// A GET request that follows redirects (never from https to http) and gives up
// after timeout_ms without any data moving, connecting included.
QNetworkRequest get_request(const QUrl& url, int timeout_ms);

enum class Failure {
    None,
    Unreachable, // no answer: name lookup, connect, send, or an HTTP error status
    Broken,      // an answer was awaited or arriving, and did not come whole
};

// Call right after the request is made, so that its end can be classed.
void watch(QNetworkReply* reply);
// How the finished reply failed, if it did.
Failure failure(const QNetworkReply* reply);
// The HTTP reason phrase for an error status, else a description of the failure.
QString reason(const QNetworkReply* reply);

int status(const QNetworkReply* reply);
// The answer's Retry-After (seconds, or an HTTP date) in milliseconds; -1 without one.
qint64 retry_after_ms(const QNetworkReply* reply);
// The longest wait a server may ask for before a transfer fails instead.
inline constexpr qint64 MAX_RETRY_AFTER_MS = 60000;
// A 206's "Content-Range: bytes first-last/total"; total -1 for "*".
struct ContentRange {
    qint64 first, last, total;
};
std::optional<ContentRange> content_range(const QNetworkReply* reply);
// An HTTP date, such as a Date or Last-Modified header's.
std::optional<QDateTime> date(const QByteArray& value);
// What a range may be asked under with If-Range: a strong ETag, else a
// Last-Modified at least a second older than the answer's Date; empty when the
// answer has neither.
QByteArray validator(const QNetworkReply* reply);

} // namespace http
