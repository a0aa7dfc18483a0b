/*
 * Turns raw UTF-8, UTF-16 or Windows-1251 bytes into UTF-8 strings. The UTF-8 check and the lossy
 * decoder both walk their input through one helper, which measures the next well-formed sequence
 * or says how many bytes to skip; the other two decoders work out code points and hand them to
 * append_utf8. No state is kept between calls. Strict paths give up at the first error with false
 * or nullopt, while lossy ones put U+FFFD and go on.
 */
#include "collector/io/text_codec.h"

#include <array>
#include <cstdint>

namespace tallyfern::io {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Windows-1251, bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order. 0 marks 0x98, which
// the code page leaves undefined.
constexpr std::array<char16_t, 64> CP1251_HIGH = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Length of the well-formed UTF-8 sequence starting at `i`, or 0; `valid_prefix` receives the
// number of bytes that still form the start of a possible sequence (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
    const auto b = static_cast<unsigned char>(s[i]);
    valid_prefix = 1;
    if (b < 0x80) return 1;
    std::size_t need = 0;
    // The lead byte narrows only the byte right after it: E0 80 fails because lo is then 0xA0, and
    // ED A0, the start of a surrogate, fails because hi is 0x9F. Later bytes use the full
    // 0x80..0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // For E2 82 41 the loop accepts 82, rejects 41 and returns 0 with valid_prefix 2, so the
    // caller skips two bytes and 41 is still decoded as a letter of its own.
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) return 0;
        valid_prefix = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string_view skip_utf8_bom(std::string_view bytes) {
    if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
    return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix = 0;
        const std::size_t len = utf8_sequence(bytes, i, prefix);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix = 0;
        const std::size_t len = utf8_sequence(bytes, i, prefix);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // The prefix is at least 1, so the loop advances on any input.
            i += prefix;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::optional<std::string> decode_utf16_with_bom(std::string_view bytes, bool strict) {
    bool big_endian = false;
    if (bytes.starts_with("\xFF\xFE")) {
        big_endian = false;
    } else if (bytes.starts_with("\xFE\xFF")) {
        big_endian = true;
    } else {
        return std::nullopt;
    }
    bytes.remove_prefix(2);
    // The index counts bytes, and the caller must have checked that i + 1 is in range. Without the
    // unsigned casts a byte such as 0xD0 could be sign-extended and spoil the unit.
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8) | b : (b << 8) | a;
    };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        char32_t cp = unit(i);
        i += 2;
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. If the second unit is not a
        // low half it is not consumed, so it gets decoded by itself on the next pass.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < bytes.size()) {
            const char32_t low = unit(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return std::nullopt;
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    if (i < bytes.size()) {
        if (strict) return std::nullopt;
        append_utf8(out, 0xFFFD);
    }
    return out;
}

std::optional<std::string> decode_cp1251(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
        } else if (b >= 0xC0) {
            // For example, 0xE6 becomes 0x0410 + 0x26 = U+0436.
            append_utf8(out, 0x0410 + (b - 0xC0));
        } else {
            const char16_t cp = CP1251_HIGH[b - 0x80];
            if (cp == 0) return std::nullopt;
            append_utf8(out, cp);
        }
    }
    return out;
}

// Picks the shortest form, so U+0416 becomes D0 96. Surrogates and values above U+10FFFF are not
// checked here; callers must replace or refuse them first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tallyfern::io
