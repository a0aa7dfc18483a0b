// UTF-8 texts and std::filesystem paths, both ways, without exceptions: the library's own
// conversions throw on text that is not UTF-8 (on Windows), and such a throw would end the
// start in the internal-error box instead of a clear error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallyfern::launcher {

// The path for a UTF-8 text; nothing for a text that is not valid UTF-8 where the system needs
// the conversion (Windows). On POSIX the bytes are the path as they are.
std::optional<std::filesystem::path> fsPathFromUtf8(std::string_view utf8);

// A path as UTF-8 text; what cannot be converted becomes U+FFFD.
std::string utf8FromFsPath(const std::filesystem::path& path);

// The error text for a path that fsPathFromUtf8 refused.
std::string notUtf8PathText(std::string_view path);

}  // namespace tallyfern::launcher
