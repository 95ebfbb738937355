#pragma once

#include <QString>
#include <optional>

class QNetworkAccessManager;
class QNetworkProxy;
class QObject;
class QUrl;

// The login of a proxy that answers 407: asked of the player once a start, kept in
// memory only, and handed to every network manager that watches it.
namespace proxy_login {

struct Login {
    QString user;
    QString password;
};

// Answers the manager's proxy challenges with the login given for that proxy. A
// challenge of a proxy without one leaves the request to fail, and the proxy wanted.
void watch(QNetworkAccessManager* network);
// A new manager, watched.
QNetworkAccessManager* watched_network(QObject* parent);
// A proxy that asked for a login and was not given one yet (host:port), or empty.
QString wanted();
// The player's answer for the proxy; nothing when they declined, which stands too.
void give(const QString& proxy, std::optional<Login> login);
// Forgets every answer, as a new start does.
void forget();

// How a proxy is named to the player: host:port.
QString name(const QNetworkProxy& proxy);
// The proxy through which Qt fetches the address, or empty when it goes direct.
QString proxy_for(const QUrl& url);

} // namespace proxy_login
