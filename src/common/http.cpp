/*
 * Judges and names web addresses from their parsed parts alone; nothing here touches the network.
 */
#include "http.h"

namespace http {

bool is_web_url(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QString host_of(const QUrl& url) {
    return url.adjusted(QUrl::RemoveUserInfo).authority();
}

} // namespace http
