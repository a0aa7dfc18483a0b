// The conversions themselves differ between the systems and live in platform/*/files_*.cpp.
#include "launcher/fs_path.h"

#include "common/utf8.h"

namespace tallyfern::launcher {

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
