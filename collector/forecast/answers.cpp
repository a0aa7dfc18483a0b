// Reading forecast answers: the yearly "shows" per phrase, reduced addresses and the
// privacy-safe summary kept in diagnostics.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "collector/core/phrases.h"
#include "collector/forecast/forecast.h"
#include "collector/forecast/json_util.h"

namespace tallyfern {
namespace {

// Looks a member up without throwing: a missing name or a value that is not an object gives a
// reference to one shared null, so callers test is_null() instead of catching errors. Otherwise
// the reference points into `object`, which must outlive its use.
const Json& member_or_null(const Json& object, const char* name) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

// A map member of the answer: missing or null is empty; anything but an object is malformed.
const Json& answer_map(const Json& data, const char* name) {
    // Static because the function returns a reference, and the empty object has to survive the
    // call.
    static const Json empty = Json::object();
    const Json& value = member_or_null(data, name);
    if (value.is_null()) return empty;
    if (!value.is_object()) {
        throw std::runtime_error(std::string("Некорректный ответ прогноза: ") + name +
                                 " не является объектом");
    }
    return value;
}

// The entry's key in text form; "" when missing (a null key reads "None", as any null does).
std::string entry_key(const Json& entry) {
    // A non-object has no key; parse_forecast rejects such entries before calling, while
    // response_debug_summary relies on this to get past them.
    if (!entry.is_object()) return "";
    auto md5 = entry.find("md5");
    return md5 == entry.end() ? std::string() : json_text_form(*md5);
}

// Searches the phrase-to-key map backwards by scanning it in full. Keys are compared in text form,
// so a key stored as the number 12 still matches "12". If several phrases share a key, the first
// in the map's iteration order wins.
std::optional<std::string> reverse_lookup(const Json& phrase2key, const std::string& key) {
    if (!phrase2key.is_object()) return std::nullopt;
    for (auto it = phrase2key.begin(); it != phrase2key.end(); ++it) {
        if (json_text_form(it.value()) == key) return it.key();
    }
    return std::nullopt;
}

// An integer written as text: surrounding white space, a sign, digits with single underscores
// between them.
std::optional<std::int64_t> integer_from_text(std::string_view text) {
    // Taking unsigned char matters: std::isspace is undefined for negative values, which bytes of
    // non-ASCII text can have where char is signed.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Requiring a digit at both ends rejects the empty text, a lone sign, "+ 5", "_5" and "5_"
    // here, so the loop has to look only at what stands between digits.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) ||
        !std::isdigit(static_cast<unsigned char>(text.back()))) {
        return std::nullopt;
    }
    // Accumulate negatively so that the smallest value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    char previous = 0;
    for (char c : text) {
        if (c == '_') {
            // A second underscore in a row is refused: "1_000" is read as 1000, "1__000" gives no
            // value.
            if (previous == '_') return std::nullopt;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            int digit = c - '0';
            // Checks before multiplying, since signed overflow is undefined. Division rounds
            // toward zero, which makes the bound exact: for digit 8 it is -922337203685477580, and
            // that value times ten minus 8 is exactly the lowest number. For digit 9 the bound is
            // -922337203685477579, so the same value is refused.
            if (value < (lowest + digit) / 10) return std::nullopt;
            value = value * 10 - digit;
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so 9223372036854775808 without a minus
        // sign is out of range, and negating it would overflow.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

// Converts a "shows" value to a 64-bit count, or none when it cannot be represented. Null,
// booleans, arrays and objects fall to the default and give none, so an unreadable count never
// becomes zero.
std::optional<std::int64_t> shows_value(const Json& shows) {
    switch (shows.type()) {
        case Json::value_t::number_integer:
            return shows.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto value = shows.get<std::uint64_t>();
            // Unsigned values reach twice as far as the signed result, so the upper half is
            // refused before the cast could turn it negative.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value);
        }
        case Json::value_t::number_float: {
            // The fraction is dropped toward zero, so 12.9 gives 12. The range test must come
            // before the cast, because converting an out-of-range double to an integer is
            // undefined.
            double value = std::trunc(shows.get<double>());
            // 2^63 is the first value past the range.
            if (!std::isfinite(value) || value < -9223372036854775808.0 ||
                value >= 9223372036854775808.0) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value);
        }
        case Json::value_t::string:
            return integer_from_text(shows.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

// Replaces a container by its kind and size, so [1, 2, 3] becomes type "list" with size 3 and its
// content stays out of the summary. Scalars, texts included, are kept as they are.
Json reduced_value(const Json& value) {
    if (value.is_array()) return Json{{"type", "list"}, {"size", value.size()}};
    if (value.is_object()) return Json{{"type", "dict"}, {"size", value.size()}};
    return value;
}

// Matches the words anywhere in the lower-cased name, so "CSRF_Token" is caught, and so is
// "author" through "auth". A false match costs one diagnostic field.
bool is_secret_name(const std::string& name) {
    static constexpr std::array<std::string_view, 7> words = {
        "token", "cookie", "session", "secret", "auth", "csrf", "password"};
    std::string lowered = unicode_lower(name);
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
        return lowered.find(word) != std::string::npos;
    });
}

// Flattens a map into [key, text] pairs, with values in the same text form that the key lookups
// compare. Anything but an object gives an empty list.
Json pairs_as_text(const Json& map) {
    Json list = Json::array();
    if (!map.is_object()) return list;
    for (auto it = map.begin(); it != map.end(); ++it) {
        list.push_back(Json::array({it.key(), json_text_form(it.value())}));
    }
    return list;
}

}  // namespace

// Tests presence alone: both members may still be null, which parse_forecast reads as empty.
bool is_forecast_answer(const Json& data) {
    return data.is_object() && data.contains("data_by_positions") && data.contains("key2phrase");
}

// Works in two passes: the entries are first gathered under their normalized phrase, then each
// requested phrase is looked up the same way. The result therefore has a value or an explicit none
// for every phrase sent, keyed by its original spelling, and phrases that were not asked for are
// left out.
ForecastValues parse_forecast(const Json& data, const std::vector<std::string>& phrases) {
    const Json& key2phrase = answer_map(data, "key2phrase");
    const Json& phrase2key = answer_map(data, "phrase2key");
    const Json& entries = member_or_null(data, "data_by_positions");
    if (!entries.is_null() && !entries.is_array()) {
        throw std::runtime_error(
            "Некорректный ответ прогноза: data_by_positions не является списком");
    }

    std::map<std::string, std::optional<std::int64_t>> by_phrase;
    if (entries.is_array()) {
        for (const Json& entry : entries) {
            if (!entry.is_object()) {
                throw std::runtime_error(
                    "Некорректный ответ прогноза: элемент data_by_positions не является объектом");
            }
            std::string key = entry_key(entry);
            std::optional<std::string> phrase;
            auto direct = key2phrase.find(key);
            // An empty or null phrase counts as not given, and the entry gets a second chance
            // through phrase2key.
            if (direct != key2phrase.end() && json_truthy(*direct)) {
                phrase = json_text_form(*direct);
            } else {
                phrase = reverse_lookup(phrase2key, key);
            }
            // An entry that neither map can name has no phrase to be filed under, so it is skipped
            // without failing the answer.
            if (!phrase) continue;
            // When two entries normalize to the same phrase the later one replaces the earlier,
            // even if its count is unreadable.
            by_phrase[normalize_phrase(*phrase)] = shows_value(member_or_null(entry, "shows"));
        }
    }

    ForecastValues values;
    for (const auto& phrase : phrases) {
        auto found = by_phrase.find(normalize_phrase(phrase));
        // None stands both for a phrase with no entry and for an entry whose count could not be
        // read.
        values[phrase] = found == by_phrase.end() ? std::nullopt : found->second;
    }
    return values;
}

// Cuts the address by hand into scheme, host and path, and puts back just those. The query,
// fragment, user name and password are left behind; a port stays with the host.
std::string safe_endpoint(std::string_view url) {
    std::string_view rest = url;
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(rest[0]))) {
        return std::string(url);
    }
    for (char c : rest.substr(0, colon)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '+' || c == '-' || c == '.')) return std::string(url);
    }
    std::string scheme(rest.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//") return std::string(url);
    rest.remove_prefix(2);
    // The host part ends at the first of these characters, so an "@" later in the path or query is
    // not taken for the end of a user name.
    auto netloc_end = rest.find_first_of("/?#");
    std::string_view netloc = rest.substr(0, netloc_end);
    rest = netloc_end == std::string_view::npos ? std::string_view() : rest.substr(netloc_end);
    // The last "@" is the separator, so a password that itself contains "@" is removed whole.
    auto at = netloc.rfind('@');
    if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
    if (netloc.empty() || netloc.front() == ':') return std::string(url);

    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    // Parameters of the last path segment (";...") are dropped as well.
    auto last_slash = path.rfind('/');
    // Searching from the last slash limits the cut to the final segment: "/a;x/b;y" becomes
    // "/a;x/b".
    auto params = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    if (params != std::string_view::npos) path = path.substr(0, params);

    std::string host = unicode_lower(netloc);
    return scheme + "://" + host + std::string(path);
}

// Uses member_or_null rather than answer_map, so a malformed answer is still described where
// parse_forecast would throw. A map of the wrong kind then appears as an empty list.
Json response_debug_summary(const Json& data, const std::vector<std::string>& phrases,
                            const std::vector<std::string>& missing) {
    const Json& key2phrase = member_or_null(data, "key2phrase");
    const Json& phrase2key = member_or_null(data, "phrase2key");
    const Json& entries = member_or_null(data, "data_by_positions");

    Json returned = Json::array();
    if (entries.is_array()) {
        for (const Json& entry : entries) {
            std::string key = entry_key(entry);
            Json phrase = nullptr;
            const Json& direct = member_or_null(key2phrase, key.c_str());
            // Any value but null is recorded here, even an empty text, so the record shows what
            // the answer held.
            if (!direct.is_null()) {
                phrase = json_text_form(direct);
            } else if (auto reverse = reverse_lookup(phrase2key, key)) {
                phrase = *reverse;
            }
            returned.push_back(
                Json{{"md5", key}, {"phrase", phrase}, {"shows", member_or_null(entry, "shows")}});
        }
    }

    Json top_level_keys = Json::array();
    Json extra_fields = Json::object();
    if (data.is_object()) {
        std::vector<std::string> names;
        for (auto it = data.begin(); it != data.end(); ++it) {
            names.push_back(it.key());
            // The three known members are reported separately below. A secret-looking member keeps
            // its name in top_level_keys, but its value is not copied.
            if (it.key() == "key2phrase" || it.key() == "phrase2key" ||
                it.key() == "data_by_positions" || is_secret_name(it.key())) {
                continue;
            }
            extra_fields[it.key()] = reduced_value(it.value());
        }
        // Sorting makes the list independent of the order in which the object is iterated.
        std::sort(names.begin(), names.end());
        for (auto& name : names) top_level_keys.push_back(std::move(name));
    }

    Json summary = Json::object();
    summary["input_count"] = phrases.size();
    summary["missing_count"] = missing.size();
    summary["input_phrases"] = phrases;
    summary["missing_phrases"] = missing;
    summary["returned_count"] = entries.is_array() ? entries.size() : 0;
    summary["returned"] = std::move(returned);
    summary["phrase2key"] = pairs_as_text(phrase2key);
    summary["key2phrase"] = pairs_as_text(key2phrase);
    summary["top_level_keys"] = std::move(top_level_keys);
    summary["extra_fields"] = std::move(extra_fields);
    return summary;
}

}  // namespace tallyfern
