#pragma once

// The request core's readers of what Qt gives: the request it sends and what an
// answer's status and headers mean.

#include "byteranges.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <optional>

namespace transfer {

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
// A single-part 206's Content-Range.
std::optional<byteranges::ContentRange> content_range(const QNetworkReply* reply);
// An HTTP date, such as a Date or Last-Modified header's.
std::optional<QDateTime> http_date(const QByteArray& value);
// What a range may be asked under with If-Range: a strong ETag, else a
// Last-Modified at least a second older than the answer's Date; empty when the
// answer has neither.
QByteArray validator(const QNetworkReply* reply);

} // namespace transfer
