// Paths as UTF-8 text and back, for the log, messages, the configuration, SQLite and the driver's
// JSON. On Windows path::string() would use the ANSI code page and spoil a Cyrillic path.
#pragma once

#include <filesystem>
#include <string>

namespace tallyfern {

inline std::string path_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tallyfern
