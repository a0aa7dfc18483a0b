// UTF-8 helpers shared by both programs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyfern {

inline constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

// Number of Unicode code points in a valid UTF-8 text (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it. A malformed or truncated sequence
// (overlong forms and surrogates included) gives INVALID_CODE_POINT and advances by one byte.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return INVALID_CODE_POINT;
    }
    if (text.size() - pos <= extra) {  // truncated at the end
        ++pos;
        return INVALID_CODE_POINT;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return INVALID_CODE_POINT;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return INVALID_CODE_POINT;
    }
    pos += extra + 1;
    return cp;
}

// Appends `text` as a JSON string literal: non-ASCII characters as themselves, control
// characters escaped, malformed UTF-8 replaced by U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tallyfern
