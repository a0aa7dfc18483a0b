/*
 * Turns raw form bodies into ordered name and value pairs, checks them against the exact forms
 * expected, and escapes, encodes or hashes text. A body goes through parse_form, which decodes
 * each part with url_decode; the resulting Fields then go to validation_form_fault or
 * forecast_form_fault, which both compare through form_fault. The phrase rules are a separate
 * check, list_fault, which needs the phrases both split and joined. Checks report by text: an
 * empty result means passed, anything else says what differs. The functions keep no state between
 * calls.
 */
#include "standin/wire.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace tallyfern::standin {

namespace {

// The -1 for a non-digit is what lets url_decode tell a malformed escape from a real one.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
    // count as one. The text is not checked for being valid UTF-8.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool all_digits(const std::string& text) {
    // The empty check is needed because all_of is true for an empty range. The unsigned char
    // parameter keeps bytes above 127 from reaching isdigit as negative values, which is
    // undefined.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // A literal plus sign therefore has to arrive as %2B.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // For "%2B" this is 2 * 16 + 11 = 43, the plus sign. A "%" with fewer than two
            // characters after it, as in "100%", falls to the last branch and is kept.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index outside the digit
    // table. A space becomes %20, not "+".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Fields parse_form(std::string_view body) {
    Fields fields;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" separates, so "a=b=c" gives "a" with "b=c", and a name without "="
        // gets an empty value. Splitting comes before decoding, so an encoded %26 or %3D stays
        // inside its value.
        const auto eq = pair.find('=');
        fields.emplace_back(url_decode(pair.substr(0, eq)),
                            eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1)));
    }
    return fields;
}

std::string field(const Fields& fields, const std::string& name) {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return "";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The "<=" yields the last line even when it is empty: "a\n" gives "a" and "", and an empty
    // text gives one empty line.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Why a form differs from the tool's own ("" when it does not); `free` fields may hold anything.
std::string form_fault(const Fields& fields, const Fields& want,
                       const std::set<std::string>& free) {
    // This must come first: the loop below indexes fields by positions of want. Order counts too,
    // so the right fields in another order are refused.
    if (fields.size() != want.size())
        return "expected " + std::to_string(want.size()) + " fields, got " +
               std::to_string(fields.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (fields[i].first != want[i].first)
            return "field " + std::to_string(i + 1) + " is " + fields[i].first;
        if (!free.count(want[i].first) && fields[i].second != want[i].second)
            return want[i].first + " is \"" + fields[i].second + "\"";
    }
    return "";
}

// The phrase list's own rules: no empty phrase, at most 200, at most 3,900 characters joined
// unless a single phrase travels alone.
std::string list_fault(const std::vector<std::string>& phrases, const std::string& text) {
    for (const auto& phrase : phrases)
        if (phrase.empty()) return "empty phrase in the list";
    if (phrases.size() > MAX_PHRASES) return std::to_string(phrases.size()) + " phrases";
    // Separators present in the joined text count towards the limit.
    if (phrases.size() > 1 && code_points(text) > MAX_TEXT_CHARS)
        return std::to_string(code_points(text)) + " characters";
    return "";
}

std::string validation_form_fault(const Fields& fields) {
    return form_fault(fields,
                      {{"csrf_token", ""},
                       {"cmd", VALIDATION_COMMAND},
                       {"phrases", ""},
                       {"json_minus_words", "[]"}},
                      {"csrf_token", "phrases"});
}

// Names, order and fixed values must all match; period_num must be present but empty, since it is
// not among the free fields.
std::string forecast_form_fault(const Fields& fields) {
    return form_fault(fields,
                      {{"csrf_token", ""},
                       {"cmd", FORECAST_COMMAND},
                       {"advanced_forecast", "yes"},
                       {"period", "year"},
                       {"period_num", ""},
                       {"phrases", ""},
                       {"json_minus_words", "[]"},
                       {"geo", ""},
                       {"unglue", "1"},
                       {"fixate_stopwords", "1"},
                       {"currency", "BYN"}},
                      {"csrf_token", "phrases", "geo"});
}

void allow_credentialed_origin(const httplib::Request& req, httplib::Response& res) {
    const std::string from = req.get_header_value("Origin");
    if (from.empty()) return;
    // The caller's origin is echoed because browsers reject the "*" wildcard for requests with
    // credentials.
    res.set_header("Access-Control-Allow-Origin", from);
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Requested-With, Accept");
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
}

}  // namespace tallyfern::standin
