// Pure text tests of the protocol: challenge and login markers, CSRF patterns, handler paths.
#include <algorithm>
#include <array>
#include <cctype>

#include "collector/core/phrases.h"
#include "collector/forecast/forecast.h"
#include "collector/forecast/json_util.h"

namespace tallyfern {
namespace {

// The limits count code points rather than bytes, and the address that lowered_sample puts in
// front comes on top of them.
constexpr std::size_t CHALLENGE_SAMPLE_CHARS = 100000;
constexpr std::size_t LOGIN_SAMPLE_CHARS = 50000;

// The first `count` code points of a UTF-8 text (a stray byte counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only bytes that start a code point are counted, and the cut falls just before the one
        // after the last wanted, so a multi-byte character is never split. With count 1, "яa" (D1
        // 8F 61) is cut at index 2 and keeps both bytes of "я".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Address, a line feed and the text's first characters, lower-cased over all of Unicode so
// that Cyrillic capitals match too.
std::string lowered_sample(std::string_view text, std::string_view url, std::size_t limit) {
    std::string sample(url);
    // The line feed keeps a marker from matching half in the address and half in the text.
    sample += '\n';
    sample += utf8_prefix(text, limit);
    return unicode_lower(sample);
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Unicode whitespace at `pos`; its length in bytes, 0 when none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // ASCII is settled here. The separators 0x1C to 0x1F count as blanks too, although
    // std::isspace in the C locale rejects them.
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
    // The lead byte gives the length. A stray continuation byte, an invalid lead or a sequence cut
    // off by the end of the text counts as no space.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || pos + len > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 80 89 cp goes 0x2, 0x80, 0x2009.
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    return is_unicode_space(cp) ? len : 0;
}

// The result can equal text.size(), so callers must check it before indexing.
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t len = space_at(text, pos);
        if (len == 0) break;
        pos += len;
    }
    return pos;
}

// A quote followed by one or more non-quotes at `pos` (the `["']([^"']+)` tail); the captured
// text from `original`.
std::optional<std::string> quoted_capture(std::string_view original, std::size_t pos) {
    // Either kind of quote ends the capture, whichever opened it, and a missing closing quote lets
    // it run to the end of the text. An empty value gives nullopt, so callers go on searching.
    if (pos >= original.size() || !is_quote(original[pos])) return std::nullopt;
    std::size_t start = pos + 1;
    std::size_t end = start;
    while (end < original.size() && !is_quote(original[end])) ++end;
    if (end == start) return std::nullopt;
    return std::string(original.substr(start, end - start));
}

// `name=["']csrf_token["']` at `pos` of the lower-cased text.
bool csrf_name_at(std::string_view lower, std::size_t pos) {
    static constexpr std::string_view name = "name=";
    static constexpr std::string_view token = "csrf_token";
    // pos must not exceed lower.size(), or substr throws; the callers pass positions returned by
    // find. A shorter remainder just compares unequal.
    if (lower.substr(pos, name.size()) != name) return false;
    pos += name.size();
    if (pos >= lower.size() || !is_quote(lower[pos])) return false;
    ++pos;
    if (lower.substr(pos, token.size()) != token) return false;
    pos += token.size();
    return pos < lower.size() && is_quote(lower[pos]);
}

// 5 for name=, 10 for csrf_token and 1 for each quote. It must change together with the literals
// in csrf_name_at.
constexpr std::size_t CSRF_NAME_LENGTH = 17;  // name="csrf_token"

// name=["']csrf_token["'][^>]*value=["']([^"']+)
std::optional<std::string> csrf_name_then_value(std::string_view original, std::string_view lower) {
    for (std::size_t pos = lower.find("name="); pos != std::string_view::npos;
         pos = lower.find("name=", pos + 1)) {
        if (!csrf_name_at(lower, pos)) continue;
        std::size_t from = pos + CSRF_NAME_LENGTH;
        std::size_t tag_end = lower.find('>', from);
        // An unclosed tag extends to the end of the text.
        if (tag_end == std::string_view::npos) tag_end = lower.size();
        // The greedy [^>]* takes the last "value=" of the tag that is followed by a value.
        std::string_view region = lower.substr(0, tag_end);
        // Walks backwards from the end of the tag and stops at the name attribute. In
        // name="csrf_token" value="a" data-value="b" the last match sits inside data-value, so the
        // result is b; were that one empty, the walk would go on to a.
        for (std::size_t v = region.rfind("value="); v != std::string_view::npos && v >= from;
             v = v == 0 ? std::string_view::npos : region.rfind("value=", v - 1)) {
            if (auto token = quoted_capture(original, v + 6)) return token;
        }
    }
    return std::nullopt;
}

// value=["']([^"']+)["'][^>]*name=["']csrf_token["']
std::optional<std::string> csrf_value_then_name(std::string_view original, std::string_view lower) {
    for (std::size_t pos = lower.find("value="); pos != std::string_view::npos;
         pos = lower.find("value=", pos + 1)) {
        auto token = quoted_capture(original, pos + 6);
        if (!token) continue;
        // Index of the closing quote: 6 for value=, 1 for the opening quote, then the token. With
        // value="ab" at 0 that is 7 + 2 = 9.
        std::size_t close = pos + 7 + token->size();
        if (close >= lower.size()) continue;  // the closing quote is required
        std::size_t tag_end = lower.find('>', close + 1);
        if (tag_end == std::string_view::npos) tag_end = lower.size();
        // Only the start of name= is checked against tag_end. That is enough, because the text
        // csrf_name_at accepts contains no '>' and so cannot reach past the tag.
        for (std::size_t n = lower.find("name=", close + 1);
             n != std::string_view::npos && n < tag_end; n = lower.find("name=", n + 1)) {
            if (csrf_name_at(lower, n)) return token;
        }
    }
    return std::nullopt;
}

// csrf_token["']?\s*[:=]\s*["']([^"']+)
std::optional<std::string> csrf_member(std::string_view original, std::string_view lower) {
    static constexpr std::string_view token = "csrf_token";
    for (std::size_t pos = lower.find(token); pos != std::string_view::npos;
         pos = lower.find(token, pos + 1)) {
        std::size_t p = pos + token.size();
        // The optional quote closes a quoted key, as in "csrf_token": "Ab1", which yields Ab1 in
        // its original case.
        if (p < lower.size() && is_quote(lower[p])) ++p;
        p = skip_spaces(lower, p);
        // A mention without a separator does not end the search; the next occurrence is tried.
        if (p >= lower.size() || (lower[p] != ':' && lower[p] != '=')) continue;
        p = skip_spaces(lower, p + 1);
        if (auto value = quoted_capture(original, p)) return value;
    }
    return std::nullopt;
}

}  // namespace

bool looks_like_challenge(std::string_view text, std::string_view url) {
    // Markers must be written in lower case, since they are compared with a lowered sample. One
    // hit is enough, in the address or in the text.
    static constexpr std::array<std::string_view, 8> markers = {"showcaptcha",
                                                                "smartcaptcha",
                                                                "captcha",
                                                                "вы не робот",
                                                                "подтвердите, что вы не робот",
                                                                "robot check",
                                                                "robot-check",
                                                                "challenge-platform"};
    std::string sample = lowered_sample(text, url, CHALLENGE_SAMPLE_CHARS);
    return std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) {
        return sample.find(marker) != std::string::npos;
    });
}

bool looks_like_login(std::string_view text, std::string_view url) {
    std::string sample = lowered_sample(text, url, LOGIN_SAMPLE_CHARS);
    std::string account = account_host_name_without_tld();
    // An empty name has to be ruled out first, because find of an empty string succeeds at 0 and
    // every page would look like a login.
    return (!account.empty() && sample.find(account) != std::string::npos) ||
           sample.find("auth?retpath=") != std::string::npos ||
           sample.find("войти в аккаунт") != std::string::npos;
}

std::optional<std::string> find_csrf_in_markup(std::string_view markup) {
    // ASCII lower-casing keeps byte positions, so captures come from the original text.
    std::string lower = ascii_lowered(markup);
    // Each pattern scans the whole markup before the next is tried, so a form field wins over a
    // script member that stands earlier.
    if (auto token = csrf_name_then_value(markup, lower)) return token;
    if (auto token = csrf_value_then_name(markup, lower)) return token;
    return csrf_member(markup, lower);
}

std::vector<std::string> extract_main_hash_paths(std::string_view text) {
    static constexpr std::string_view prefix = "/registered/main.";
    std::vector<std::string> paths;
    for (std::size_t pos = text.find(prefix); pos != std::string_view::npos;
         pos = text.find(prefix, pos + 1)) {
        std::size_t p = pos + prefix.size();
        std::size_t name_start = p;
        while (p < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[p]);
            // The 0x80 test keeps names to ASCII even if the locale's isalnum accepts more. A dot
            // also ends the name, so .pl has to follow the first dot after it.
            if (!(std::isalnum(c) || c == '_' || c == '-') || c >= 0x80) break;
            ++p;
        }
        if (p == name_start || text.substr(p, 3) != ".pl") continue;
        std::string path(text.substr(pos, p + 3 - pos));
        // Paths keep the order of first appearance, and repeats are dropped.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

std::string resolve_direct_address(std::string_view address) {
    if (address.empty()) return "";
    auto colon = address.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(address[0]))) {
        bool scheme = std::all_of(
            address.begin(), address.begin() + static_cast<long>(colon),
            [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
        if (scheme) return std::string(address);
    }
    std::string origin = direct_origin();
    if (address.substr(0, 2) == "//")
        return origin.substr(0, origin.find("://") + 1) + std::string(address);
    if (address.front() == '/') return origin + std::string(address);
    // Other relative addresses are resolved against the root of the origin, not against the
    // directory of a page.
    return origin + "/" + std::string(address);
}

}  // namespace tallyfern
