#include "common/utf8.h"

namespace tallyfern {

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) belong to the code point before them.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace tallyfern
