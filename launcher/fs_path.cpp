#include "launcher/fs_path.h"

#include "common/utf8.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tallyfern::launcher {

std::optional<std::filesystem::path> fsPathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
    if (utf8.empty()) return std::filesystem::path();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

std::string utf8FromFsPath(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    if (wide.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
#else
    return path.native();
#endif
}

std::string notUtf8PathText(std::string_view path) {
    // The raw bytes would only add more garbage to the box; show them with replacements.
    std::string shown;
    for (std::size_t pos = 0; pos < path.size();) {
        std::size_t start = pos;
        if (decode_utf8(path, pos) == INVALID_CODE_POINT)
            shown += "\xEF\xBF\xBD";
        else
            shown.append(path.substr(start, pos - start));
    }
    return "путь не в кодировке UTF-8: " + shown;
}

}  // namespace tallyfern::launcher
