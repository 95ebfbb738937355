/*
 * Answers proxy challenges from one table of logins, shared by the network managers of several
 * threads under one mutex. A challenge without an entry notes the proxy for wanted(); give() then
 * stores the answer, which later challenges find. Nothing here repeats the request that failed
 * meanwhile.
 */
#include "proxy_login.h"

#include <QAuthenticator>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <mutex>

namespace proxy_login {
namespace {

// The managers live on their jobs' threads.
std::mutex mutex;
// A missing key means not asked yet; a key holding nullopt means declined, so that proxy is not
// noted as wanted again.
QHash<QString, std::optional<Login>> answers; // by proxy
QString wanted_proxy;

QString name_of(const QNetworkProxy& proxy) {
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

void watch(QNetworkAccessManager* network) {
    // The connection must be direct: Qt reads the authenticator as soon as the signal returns, so
    // a queued slot would fill it too late.
    QObject::connect(
        network, &QNetworkAccessManager::proxyAuthenticationRequired, network,
        [](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
            const QString asking = name_of(proxy);
            std::lock_guard lock(mutex);
            const auto answer = answers.constFind(asking);
            if (answer == answers.cend()) {
                wanted_proxy = asking;
                return;
            }
            // The same login again after a refusal makes Qt end the request.
            if (answer->has_value()) {
                authenticator->setUser((*answer)->user);
                authenticator->setPassword((*answer)->password);
            }
        },
        Qt::DirectConnection);
}

} // namespace

QString proxy_for(const QUrl& url) {
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    // Only the first proxy of the list counts.
    if (proxies.isEmpty() || proxies.front().type() == QNetworkProxy::NoProxy ||
        proxies.front().type() == QNetworkProxy::DefaultProxy)
        return {};
    return name_of(proxies.front());
}

QNetworkAccessManager* watched_network(QObject* parent) {
    auto* network = new QNetworkAccessManager(parent);
    watch(network);
    return network;
}

QString wanted() {
    std::lock_guard lock(mutex);
    return wanted_proxy;
}

void give(const QString& proxy, std::optional<Login> login) {
    std::lock_guard lock(mutex);
    answers.insert(proxy, std::move(login));
    // Another proxy may have asked since; its name stays wanted.
    if (wanted_proxy == proxy)
        wanted_proxy.clear();
}

void forget() {
    std::lock_guard lock(mutex);
    answers.clear();
    wanted_proxy.clear();
}

} // namespace proxy_login
