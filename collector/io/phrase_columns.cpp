#include "collector/io/phrase_columns.h"

#include <array>

#include "collector/core/phrases.h"
#include "collector/io/text_codec.h"

namespace tallyfern::io {

namespace {

constexpr std::array<std::string_view, 7> PHRASE_HEADERS = {
    "phrase", "keyword", "query", "фраза", "ключ", "ключевое слово", "запрос"};

// Lower case for the letters a header can consist of. Full Unicode lower-casing agrees with
// this on every text that can equal a header: only Latin and Cyrillic capitals and the Kelvin
// sign lower-case into those letters, and nothing else can become a blank.
std::string lower_header_letters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        char32_t cp = b;
        if (b >= 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else if (b >= 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xC0) {
            len = 2;
            cp = b & 0x1F;
        }
        if (i + len > text.size()) len = text.size() - i;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        if (len == 1 && b >= 'A' && b <= 'Z') {
            cp = b + 0x20;
        } else if (cp >= 0x0410 && cp <= 0x042F) {
            cp += 0x20;
        } else if (cp >= 0x0400 && cp <= 0x040F) {
            cp += 0x50;
        } else if (cp == 0x212A) {  // Kelvin sign
            cp = 'k';
        } else {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        append_utf8(out, cp);
        i += len;
    }
    return out;
}

}  // namespace

bool is_phrase_header(std::string_view cell) {
    const std::string key = lower_header_letters(normalize_phrase(cell));
    for (const auto header : PHRASE_HEADERS) {
        if (key == header) return true;
    }
    return false;
}

std::optional<std::size_t> find_phrase_header(const std::vector<std::string>& first_row) {
    for (std::size_t i = 0; i < first_row.size(); ++i) {
        if (is_phrase_header(first_row[i])) return i;
    }
    return std::nullopt;
}

}  // namespace tallyfern::io
