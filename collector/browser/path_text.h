// Paths as UTF-8 text and back. The driver speaks UTF-8 JSON; on Windows path::string() would
// use the ANSI code page and spoil a profile folder under a Cyrillic user name.
#pragma once

#include <filesystem>
#include <string>

namespace tallyfern {

inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_text(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tallyfern
