// Byte-to-text decoding for phrase files: UTF-8 (strict or with replacement) and Windows-1251.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyfern::io {

// Drops a leading UTF-8 byte-order mark.
std::string_view skip_utf8_bom(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the usual Unicode practice, so "\xE2\x82" is one replacement and "\xC0\x80" two).
std::string decode_utf8_lossy(std::string_view bytes);

// Text that starts with a UTF-16 byte-order mark (as Windows tools write "Unicode" text), decoded
// to UTF-8 without the mark. nullopt when there is no such mark, or when `strict` and the text
// holds an unpaired surrogate or an odd trailing byte; otherwise those become U+FFFD.
std::optional<std::string> decode_utf16_with_bom(std::string_view bytes, bool strict);

// Windows-1251 to UTF-8; nullopt when a byte has no character (0x98).
std::optional<std::string> decode_cp1251(std::string_view bytes);

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tallyfern::io
