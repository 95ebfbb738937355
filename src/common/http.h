#pragma once

#include <QString>
#include <QUrl>

namespace http {

// Only these schemes are fetched or opened: anything else could reach local
// files or programs.
bool is_web_url(const QUrl& url);
// The host an address names, with its port when it gives one; never its user or password.
QString host_of(const QUrl& url);

} // namespace http
