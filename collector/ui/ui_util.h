// Conversions between the core's UTF-8 texts and paths and Qt's strings, and the few settings
// that only the window shows.
#pragma once

#include <QDir>
#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

#include "collector/core/path_text.h"
#include "collector/core/user_failure.h"

namespace tallyfern {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string ss(const QString& text) {
    return text.toStdString();
}

// Qt's dialogs give paths with forward slashes on Windows too; the program keeps, logs and
// stores them with the system's own separators.
inline std::filesystem::path qstring_to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(QDir::toNativeSeparators(text).toStdWString());
#else
    return std::filesystem::path(text.toStdString());
#endif
}

inline QString path_to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QString::fromStdString(path.string());
#endif
}

// The short legal line of the window's last row.
inline constexpr const char* LEGAL_NOTICE_SHORT = "";

// The maker's web site: TALLYFERN_MAKER_SITE, else a placeholder in the reserved .example
// domain until the maker names one.
QString maker_site_url();
// What the footer link shows: the site's host name.
QString maker_site_name();

}  // namespace tallyfern
