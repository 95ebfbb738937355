#pragma once

#include <QString>
#include <optional>

class QNetworkAccessManager;
class QObject;
class QUrl;

// The login of a proxy that answers 407: asked of the player once a start, kept in
// memory only, and handed to every network manager that watches it.
namespace proxy_login {

struct Login {
    QString user;
    QString password;
};

// A new network manager whose proxy challenges get the login given for that proxy. A
// challenge of a proxy without one leaves the request to fail, and the proxy wanted.
QNetworkAccessManager* watched_network(QObject* parent);
// A proxy that asked for a login and was not given one yet (host:port), or empty.
QString wanted();
// The player's answer for the proxy; nothing when they declined, which stands too.
void give(const QString& proxy, std::optional<Login> login);
// Forgets every answer, as a new start does.
void forget();

// The proxy through which Qt fetches the address (host:port), or empty when it goes
// direct.
QString proxy_for(const QUrl& url);

} // namespace proxy_login
