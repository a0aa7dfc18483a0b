/*
 * Reads the maker's site address from the environment and derives the host name from it.
 */
#include "collector/ui/ui_util.h"

#include <QUrl>
#include <cstdlib>

namespace tallyfern {

QString maker_site_url() {
    const char* env = std::getenv("TALLYFERN_MAKER_SITE");
    QString url = env ? QString::fromUtf8(env).trimmed() : QString();
    if (url.isEmpty()) url = QStringLiteral("https://tallyfern.example");
    // Without a scheme QUrl takes "site.example" for a path, and host() comes back empty.
    if (!url.contains(QStringLiteral("://"))) url.prepend(QStringLiteral("https://"));
    return url;
}

QString maker_site_name() {
    const QString host = QUrl(maker_site_url()).host();
    return host.isEmpty() ? maker_site_url() : host;
}

}  // namespace tallyfern
