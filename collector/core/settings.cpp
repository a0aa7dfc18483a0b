/*
 * Turns the texts of a settings form into checked JSON settings, and stored settings back into
 * form texts. On the way in, current_settings reads every number first and checks ranges
 * afterwards, so text that is no number in a late field is reported before a bad range in an early
 * one; the first problem found is thrown as SettingsError. On the way back, settings_input_from
 * checks no ranges and fills gaps with defaults, leaving the judgement to the next
 * current_settings. Region lists have their own reader and checker, shared with parse_regions.
 */
#include "collector/core/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "collector/core/jobs.h"
#include "collector/core/ladder.h"
#include "collector/core/phrases.h"
#include "common/utf8.h"

namespace tallyfern {

namespace {

// Callers pass the stripped text, so a field of blanks counts as not filled in rather than as a
// bad number.
[[noreturn]] void not_a_number(std::string_view field, const std::string& text, bool whole) {
    if (text.empty()) throw SettingsError(fmt::format("{}: значение не указано.", field));
    throw SettingsError(fmt::format("{}: значение «{}» не является {}.", field, text,
                                    whole ? "целым числом" : "числом"));
}

// The sign is taken off by hand because from_chars accepts no plus, and no minus for an unsigned
// type. That allows "+5" and refuses "--5", and the end check refuses "12x".
long long parse_whole(std::string_view field, const std::string& raw) {
    const std::string text = strip_text(raw);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    unsigned long long magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further than the positive: -9223372036854775808 is valid,
    // 9223372036854775808 is not.
    const unsigned long long bound = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        magnitude > bound) {
        not_a_number(field, text, true);
    }
    if (!negative) return static_cast<long long>(magnitude);
    // The lowest value has no positive counterpart in long long, so casting and negating its
    // magnitude would overflow; it is returned directly.
    return magnitude == bound ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(magnitude);
}

// Value of an unsigned decimal text (digits, point, exponent) too large or too small for a
// double: infinity when its decimal magnitude is at least 1, otherwise zero.
double out_of_range_value(std::string_view text) {
    const std::size_t e_pos = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e_pos);
    long long magnitude = 0;  // decimal exponent of the first significant digit
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // Without a nonzero digit the value is zero whatever the exponent says.
    if (first == std::string_view::npos) return 0.0;
    // The position of the digit relative to the point gives its power of ten: "250" gives 2,
    // "0.001" gives -3. The exponent is added below, so "1e400" ends at 400 and becomes infinity,
    // while "0.001e-400" ends at -403 and becomes zero.
    magnitude = first < point ? static_cast<long long>(point - first) - 1
                              : -static_cast<long long>(first - point);
    if (e_pos != std::string_view::npos) {
        std::string_view exponent = text.substr(e_pos + 1);
        const bool minus = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
            exponent.remove_prefix(1);
        }
        long long e = 0;
        for (const char c : exponent) {
            // The cap keeps an exponent of any length from overflowing: e never exceeds 1000000000
            // before it is multiplied by ten.
            e = std::min(e * 10 + (c - '0'), 1000000000LL);
        }
        magnitude += minus ? -e : e;
    }
    return magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

double parse_decimal(std::string_view field, const std::string& raw) {
    const std::string typed = strip_text(raw);
    std::string text = typed;
    // A decimal comma works like a point, so "1,5" reads as 1.5. "1,000.5" turns into "1.000.5",
    // where parsing stops at the second point and the text is refused. The typed form is kept
    // apart for the error message.
    for (char& c : text) {
        if (c == ',') c = '.';
    }
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc::result_out_of_range && end == rest.data() + rest.size()) {
        // A well-formed number beyond the range of a double is infinite when large and zero
        // when tiny, as in ordinary decimal reading; the range checks then judge it.
        value = out_of_range_value(rest);
        ec = std::errc();
    }
    // "nan" would slip through every range check, so it is refused with the other non-numbers.
    if (rest.empty() || rest[0] == '+' || rest[0] == '-' || ec != std::errc() ||
        end != rest.data() + rest.size() || std::isnan(value)) {
        not_a_number(field, typed, false);
    }
    return negative ? -value : value;
}

// A string comes back without quotes, while other values take a printed form. A stored null
// therefore shows up as "None", which the number parsers refuse if it is submitted again.
std::string python_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::null:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_float:
            return format_real(value.get<double>());
        default:
            return dump_json(value);
    }
}

// The fallback covers only a missing key; a key holding null still yields "None".
std::string text_or(const Json& settings, const char* key, const char* fallback) {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string(fallback) : python_text(*it);
}

// The items of a region list: commas split it, and so do runs of spaces inside each piece. A
// blank piece between commas is an empty item (""); a text without commas that is all blank is
// one empty item, so it reads as today's missing value.
std::vector<std::string> region_items(const std::string& text) {
    std::vector<std::string> items;
    const auto split_words = [](std::string_view piece, std::vector<std::string>& out) {
        std::size_t pos = 0, word = std::string_view::npos;
        while (pos < piece.size()) {
            // decode_utf8 moves pos past the character, so its start is saved first: a word ends
            // where the space begins, not after it.
            const std::size_t at = pos;
            const bool space = is_unicode_space(decode_utf8(piece, pos));
            if (space && word != std::string_view::npos) {
                out.emplace_back(piece.substr(word, at - word));
                word = std::string_view::npos;
            } else if (!space && word == std::string_view::npos) {
                word = at;
            }
        }
        if (word != std::string_view::npos) out.emplace_back(piece.substr(word));
    };
    std::size_t start = 0;
    const bool listed = text.find(',') != std::string::npos;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        // An unchanged count after splitting means the piece held no word. So "1,,2" gives three
        // items with an empty one in the middle, and "1 2" gives two.
        const std::size_t before = items.size();
        split_words(piece, items);
        if (items.size() == before && listed) items.emplace_back();
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (items.empty()) items.emplace_back();
    return items;
}

}  // namespace

namespace {

// Both vectors run in parallel: ids[i] is the number read from items[i], whose text is kept for
// error messages.
struct RegionList {
    std::vector<std::string> items;
    std::vector<long long> ids;
};

// The reading half of the checks: every item a whole number.
RegionList read_regions(const std::string& text) {
    RegionList list{region_items(text), {}};
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        // In a list the error names the position counted from 1, so "5,,7" reports item 2. A lone
        // empty item goes on to parse_whole, which reports a missing value.
        if (list.items[i].empty() && list.items.size() > 1)
            throw SettingsError(fmt::format("Region ID: пустой элемент списка (№{}).", i + 1));
        list.ids.push_back(parse_whole("Region ID", list.items[i]));
    }
    return list;
}

// The value half, made after every field has been read, as for the other ranges.
void check_regions(const RegionList& list) {
    if (list.ids.size() == 1) {
        if (list.ids[0] < 1) throw SettingsError("Некорректный Region ID.");
        return;
    }
    for (std::size_t i = 0; i < list.ids.size(); ++i) {
        if (list.ids[i] < 1)
            throw SettingsError(fmt::format("Некорректный Region ID: «{}».", list.items[i]));
        // Looks only among the ids before this one and compares numbers, not texts: "5, 05" is a
        // duplicate, reported as "05".
        if (std::find(list.ids.begin(), list.ids.begin() + static_cast<std::ptrdiff_t>(i),
                      list.ids[i]) != list.ids.begin() + static_cast<std::ptrdiff_t>(i))
            throw SettingsError(
                fmt::format("Region ID: регион «{}» указан в списке дважды.", list.items[i]));
    }
}

}  // namespace

// The result has at least one id, since region_items yields at least one item and each is either
// read or thrown on.
std::vector<long long> parse_regions(const std::string& text) {
    RegionList list = read_regions(text);
    check_regions(list);
    return std::move(list.ids);
}

// Reads stored settings without throwing for a missing key or a wrong type, and without range
// checks. The list is taken whole or not at all: with [5, "7"] it is passed over for region_id,
// and failing that for DEFAULT_REGION.
std::vector<long long> settings_regions(const Json& settings) {
    if (settings.is_object()) {
        if (const auto it = settings.find("regions");
            it != settings.end() && it->is_array() && it->size() > 1) {
            std::vector<long long> regions;
            for (const Json& region : *it)
                if (region.is_number_integer()) regions.push_back(region.get<long long>());
            if (regions.size() == it->size()) return regions;
        }
        if (const auto it = settings.find("region_id");
            it != settings.end() && it->is_number_integer())
            return {it->get<long long>()};
    }
    return {DEFAULT_REGION};
}

// The order is fixed, and the names must stay the ones settings_input_from looks for, or a saved
// choice would not come back.
std::vector<std::string> selected_modes(const SettingsInput& input) {
    std::vector<std::string> modes;
    if (input.mode_base) modes.emplace_back("base");
    if (input.mode_phrase) modes.emplace_back("phrase");
    if (input.mode_exact) modes.emplace_back("exact");
    return modes;
}

Json current_settings(const SettingsInput& input, bool require_modes) {
    const std::vector<std::string> modes = selected_modes(input);
    if (require_modes && modes.empty()) {
        throw SettingsError("Выберите хотя бы один тип частотности.");
    }
    const RegionList region_list = read_regions(input.region_id);
    const std::vector<long long>& regions = region_list.ids;
    const long long batch = parse_whole("Размер ручной пачки", input.batch_size);
    const bool adaptive = input.adaptive_batch;
    const double delay = parse_decimal("Пауза между пачками", input.batch_delay);
    const double cooldown = parse_decimal("Пауза после проверки", input.challenge_cooldown);

    check_regions(region_list);
    if (batch < 1 || batch > 200) {
        throw SettingsError("Размер ручной пачки должен быть от 1 до 200.");
    }
    // An oversized entry such as "1e400" arrives as infinity and fails here. NaN would pass both
    // comparisons, which is why parse_decimal refuses it.
    if (delay < 0 || delay > 300) {
        throw SettingsError("Пауза между пачками должна быть от 0 до 300 секунд.");
    }
    if (cooldown < 0 || cooldown > 900) {
        throw SettingsError("Пауза после проверки должна быть от 0 до 900 секунд.");
    }

    Json settings = Json::object();
    // front() relies on read_regions having returned at least one id.
    settings["region_id"] = regions.front();
    // Older versions read region_id alone and so still open the project with its first region.
    if (regions.size() > 1) settings["regions"] = regions;
    settings["batch_size"] = batch;
    settings["adaptive_batch"] = adaptive;
    // The candidates, the text limit and the period are constants recorded with the settings;
    // settings_input_from does not read them back.
    settings["adaptive_batch_candidates"] =
        Json(std::vector<int>(ADAPTIVE_BATCH_CANDIDATES.begin(), ADAPTIVE_BATCH_CANDIDATES.end()));
    settings["forecast_text_limit"] = MAX_FORECAST_TEXT_CHARS;
    settings["batch_delay"] = delay;
    settings["challenge_cooldown"] = cooldown;
    settings["period"] = std::string(PERIOD_VALUE);
    settings["period_label"] = std::string(PERIOD_LABEL);
    // Can be an empty array when require_modes is false; settings_input_from reads that as "exact"
    // alone.
    settings["modes"] = modes;
    return settings;
}

std::optional<SettingsInput> settings_input_from(const Json& settings) {
    if (!settings.is_object() || settings.empty()) return std::nullopt;
    SettingsInput input;
    input.region_id = text_or(settings, "region_id", "29630");
    // A list of several regions replaces the region_id text. It is joined in a form region_items
    // can split again: [5, 7] becomes "5, 7". Unlike settings_regions, this keeps items that are
    // not integers, so they appear in the field.
    if (const auto it = settings.find("regions");
        it != settings.end() && it->is_array() && it->size() > 1) {
        std::string listed;
        for (const Json& region : *it) listed += (listed.empty() ? "" : ", ") + python_text(region);
        input.region_id = listed;
    }
    input.batch_size = text_or(settings, "batch_size", "100");
    input.batch_delay = text_or(settings, "batch_delay", "1.0");
    input.challenge_cooldown = text_or(settings, "challenge_cooldown", "30.0");
    const auto adaptive = settings.find("adaptive_batch");
    input.adaptive_batch =
        adaptive == settings.end() ? DEFAULT_ADAPTIVE_BATCH : json_truthy(*adaptive);

    // A stored non-empty list decides the boxes even when it names no known mode.
    std::vector<std::string> modes = {"exact"};
    if (const auto it = settings.find("modes");
        it != settings.end() && it->is_array() && !it->empty()) {
        modes.clear();
        // Items that are not strings are skipped, so [1, 2] leaves all three boxes off.
        for (const auto& mode : *it) {
            if (mode.is_string()) modes.push_back(mode.get<std::string>());
        }
    }
    const auto has = [&](const char* mode) {
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    };
    input.mode_base = has("base");
    input.mode_phrase = has("phrase");
    input.mode_exact = has("exact");
    return input;
}

}  // namespace tallyfern
