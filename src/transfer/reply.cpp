#include "reply.h"

#include "../common/proxy_login.h"
#include "../common/version.h"

#include <QLocale>
#include <QSysInfo>
#include <QTimer>

namespace transfer {

QNetworkRequest get_request(const QUrl& url, int timeout_ms) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(timeout_ms);
    // So that a server owner can tell launcher traffic in the access log.
    static const QByteArray agent = QStringLiteral("Tarrow/%1 (%2; %3)")
                                        .arg(QLatin1String(TARROW_VERSION), QSysInfo::kernelType(),
                                             QSysInfo::currentCpuArchitecture())
                                        .toLatin1();
    request.setHeader(QNetworkRequest::UserAgentHeader, agent);
    return request;
}

namespace {
constexpr char sent_property[] = "tarrow_request_sent";

bool error_status(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
}
} // namespace

void watch(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::requestSent, reply,
                     [reply] { reply->setProperty(sent_property, true); });
    // Each hop of a redirect is a request of its own: one that fails to reach its
    // target never reached the server, whatever the first hop did.
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [reply] { reply->setProperty(sent_property, false); });
    const int timeout_ms = reply->request().transferTimeout();
    if (timeout_ms <= 0)
        return;
    // Qt's transfer timer does not cover the later hops of a redirect: a target that
    // never takes the connection would hold the request for minutes. This one
    // covers every hop.
    auto* idle = new QTimer(reply);
    idle->setSingleShot(true);
    idle->setInterval(timeout_ms);
    QObject::connect(idle, &QTimer::timeout, reply, &QNetworkReply::abort);
    const auto activity = [idle] { idle->start(); };
    QObject::connect(reply, &QNetworkReply::downloadProgress, idle, activity);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, idle, activity);
    QObject::connect(reply, &QNetworkReply::redirected, idle, activity);
    idle->start();
}

Failure failure(const QNetworkReply* reply) {
    if (error_status(reply))
        return Failure::Unreachable;
    // An answer's status line proves the request got there: the requestSent signal
    // can come after the reply has ended (seen on Windows). A redirect's status
    // belongs to the hop before.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool sent = reply->property(sent_property).toBool() || (status >= 200 && status < 300);
    switch (reply->error()) {
    case QNetworkReply::NoError:
        return Failure::None;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::SslHandshakeFailedError:
        return Failure::Unreachable;
    default:
        // The transfer timer also runs while connecting: a request that never
        // went out never reached the server.
        return sent ? Failure::Broken : Failure::Unreachable;
    }
}

namespace {
QString bare_reason(const QNetworkReply* reply) {
    if (error_status(reply)) {
        const QString phrase =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return phrase.isEmpty()
                   ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString()
                   : phrase;
    }
    // The transfer timer ends a reply the same way abort() does.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("连接超时：%1 秒内没有收到数据")
            .arg(reply->request().transferTimeout() / 1000.0);
    return reply->errorString();
}
} // namespace

QString reason(const QNetworkReply* reply) {
    const QString why = bare_reason(reply);
    // The player may not know that a proxy stands between them and the server.
    const QString proxy = proxy_login::proxy_for(reply->url());
    if (proxy.isEmpty())
        return why;
    switch (reply->error()) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("代理服务器 %1 需要用户名和密码: %2").arg(proxy, why);
    // Through a proxy, the connection made is the proxy's.
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
        return QStringLiteral("代理服务器 %1: %2").arg(proxy, why);
    default:
        return QStringLiteral("%1（经代理服务器 %2）").arg(why, proxy);
    }
}

qint64 retry_after_ms(const QNetworkReply* reply) {
    const QByteArray value = reply->rawHeader("Retry-After").trimmed();
    if (value.isEmpty())
        return -1;
    bool number = false;
    const qint64 seconds = value.toLongLong(&number);
    if (number)
        return seconds < 0 ? -1 : std::min<qint64>(seconds, 1 << 30) * 1000;
    const std::optional<QDateTime> when = http_date(value);
    return when ? std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(*when)) : -1;
}

std::optional<QDateTime> http_date(const QByteArray& value) {
    // "Wed, 16 Dec 2026 10:00:00 GMT", the form every server sends.
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    if (!when.isValid())
        return std::nullopt;
    when.setTimeSpec(Qt::UTC);
    return when;
}

int status(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

std::optional<byteranges::ContentRange> content_range(const QNetworkReply* reply) {
    return byteranges::content_range(reply->rawHeader("Content-Range"));
}

QByteArray validator(const QNetworkReply* reply) {
    const QByteArray etag = reply->rawHeader("ETag");
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    // A file may change twice within the second its time names: only a time at least
    // a second before the answer's Date tells one version (Apache's weak ETag of a
    // file's first second comes with such a time).
    const QByteArray modified = reply->rawHeader("Last-Modified");
    const std::optional<QDateTime> at = http_date(modified),
                                   now = http_date(reply->rawHeader("Date"));
    return at && now && at->secsTo(*now) >= 1 ? modified : QByteArray();
}

} // namespace transfer
