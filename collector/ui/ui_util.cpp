#include "collector/ui/ui_util.h"

#include <QUrl>
#include <cstdlib>

#include "collector/core/user_failure.h"

namespace tallyfern {

QString maker_site_url() {
    const char* env = std::getenv("TALLYFERN_MAKER_SITE");
    QString url = env ? QString::fromUtf8(env).trimmed() : QString();
    if (url.isEmpty()) url = QStringLiteral("https://tallyfern.example");
    if (!url.contains(QStringLiteral("://"))) url.prepend(QStringLiteral("https://"));
    return url;
}

QString maker_site_name() {
    const QString host = QUrl(maker_site_url()).host();
    return host.isEmpty() ? maker_site_url() : host;
}

std::string shown_failure(std::string_view original) {
    const auto failure = user_failure_of(original);
    if (!failure) return std::string(original);
    return user_failure_sentence(*failure) + "\n\nПодробности: " + std::string(original);
}

}  // namespace tallyfern
