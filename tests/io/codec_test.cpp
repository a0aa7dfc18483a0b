/*
 * Feeds raw byte strings to the text decoders and compares the results with expected UTF-8 text.
 * Lossy UTF-8 and UTF-16 are checked with tables that pair input bytes with the text or refusal
 * they must give. The Windows-1251 decoder is compared with iconv over the 256 byte values and
 * then tried on a short phrase. The tests share just the constant R, so their order does not
 * matter.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <vector>

#include "collector/io/text_codec.h"

namespace tallyfern::io {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(PhraseFilesCodec, LossyUtf8ReplacesEachMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\xFFb"
    // would be read as one oversized escape. The number of R follows the maximal subparts: after
    // ED a continuation byte must lie in 80..9F, so ED A0 80 breaks into three pieces, while E2 82
    // is a correct beginning and counts as one.
    const std::vector<Case> cases = {
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xE2\x82", R},                      // truncated three-byte sequence
        {"\xC0\x80", R + R},                  // overlong lead is never valid
        {"\xED\xA0\x80", R + R + R},          // encoded surrogate
        {"\xF0\x90\x80", R},                  // truncated four-byte sequence
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2(\xA1", R + "(" + R},
        {"\x80\x80", R + R},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
        // Valid text decodes to itself and invalid text gains at least one R, so comparing the two
        // columns gives the expected validity without another field.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

TEST(PhraseFilesCodec, BomIsSkippedOnlyAtTheStart) {
    EXPECT_EQ(skip_utf8_bom("\xEF\xBB\xBF"
                            "a\xEF\xBB\xBF"),
              "a\xEF\xBB\xBF");
    EXPECT_EQ(skip_utf8_bom("a"), "a");
}

TEST(PhraseFilesCodec, Utf16WithByteOrderMark) {
    struct Case {
        std::string bytes;
        // With strict set, damaged input must give nullopt; otherwise the damage becomes U+FFFD. A
        // missing mark gives nullopt even when strict is false.
        bool strict;
        std::optional<std::string> text;
    };
    // Lengths are given explicitly because a plain literal would end at its first zero byte. The
    // pair 3D D8 00 DE is D83D DE00, that is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    const std::vector<Case> cases = {
        {std::string("\xFF\xFE"
                     "a\0\x3A\x04",
                     6),
         true, "aк"},                                                            // little-endian
        {std::string("\xFE\xFF\0a\x04\x3A", 6), true, "aк"},                     // big-endian
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), true, "\xF0\x9F\x98\x80"},  // pair
        {std::string("\xFF\xFE\x3D\xD8"
                     "a\0",
                     6),
         true, std::nullopt},  // lone high half
        {std::string("\xFF\xFE\x3D\xD8"
                     "a\0",
                     6),
         false, R + "a"},
        {std::string("\xFF\xFE"
                     "a\0b",
                     5),
         false, "a" + R},  // odd byte
        {std::string("\xFF\xFE"
                     "a\0b",
                     5),
         true, std::nullopt},
        {"plain", false, std::nullopt},  // no mark
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf16_with_bom(c.bytes, c.strict), c.text);
    }
}

// The hand-written code page must agree with the C library's converter on every byte.
TEST(PhraseFilesCodec, Cp1251MatchesIconvForEveryByte) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int b = 0; b < 256; ++b) {
        char in[1] = {static_cast<char>(b)};
        char out[8] = {};
        char* in_ptr = in;
        char* out_ptr = out;
        std::size_t in_left = 1;
        std::size_t out_left = sizeof out;
        // Returns the converter to its initial state, so a byte that failed to convert cannot
        // affect the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const bool converted =
            iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1);
        const auto ours = decode_cp1251(std::string(1, static_cast<char>(b)));
        if (!converted) {
            EXPECT_FALSE(ours.has_value()) << "byte " << b;
        } else {
            ASSERT_TRUE(ours.has_value()) << "byte " << b;
            // iconv has moved out_ptr past its last written byte, so the range from out to out_ptr
            // is the whole converted character.
            EXPECT_EQ(*ours, std::string(out, out_ptr)) << "byte " << b;
        }
    }
    iconv_close(cd);
}

TEST(PhraseFilesCodec, Cp1251DecodesCyrillicText) {
    // "Ёжик №5" in Windows-1251.
    EXPECT_EQ(decode_cp1251("\xA8\xE6\xE8\xEA \xB9"
                            "5"),
              "Ёжик №5");
    // One undefined byte fails the whole text; the readable "ok" before it is not returned.
    EXPECT_FALSE(decode_cp1251("ok\x98").has_value());
}

}  // namespace
}  // namespace tallyfern::io
