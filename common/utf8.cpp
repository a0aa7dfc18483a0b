/*
 * Counts code points and writes JSON string literals, the latter by stepping through the text with
 * decode_utf8.
 */
#include "common/utf8.h"

#include <cstdio>

namespace tallyfern {

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) belong to the code point before them.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // decode_utf8 moves pos by at least one byte, so the loop ends; start lets the default
        // case copy the original bytes.
        const std::size_t start = pos;
        const char32_t cp = decode_utf8(text, pos);
        switch (cp) {
            case INVALID_CODE_POINT:
                // One U+FFFD for each rejected byte: a text ending in the cut sequence E2 82 gets
                // two.
                out += "\xEF\xBF\xBD";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
                    out += esc;
                } else {
                    out.append(text, start, pos - start);
                }
        }
    }
    out += '"';
}

}  // namespace tallyfern
