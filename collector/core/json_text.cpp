#include "collector/core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "collector/core/unicode.h"
#include "common/utf8.h"

namespace tallyfern {

bool json_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            // empty() is false for every text: the text's own length decides.
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

std::string format_real(double value) {
    // Handled first because the layout code below counts on an exponent, and the text of nan or an
    // infinity has no exponent to read.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, then laid out as Python's repr lays them out: positional
    // notation for decimal exponents -4..15, scientific otherwise.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // to_chars writes no terminating zero, so the view must end at res.ptr.
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    // Dropping the point leaves bare digits, with the exponent giving the point's place: 1500
    // arrives as "1.5e+03" and becomes digits "15" and exponent 3.
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const auto int_len = static_cast<std::size_t>(exp) + 1;
            // Zeros fill the integer part when the digits run out before the point: "15" with
            // exponent 3 needs four places, giving "1500" and then ".0".
            if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.size() > int_len ? digits.substr(int_len) : "0";
        } else {
            out += "0.";
            // For 0.00025 the digits are "25" and the exponent -4, so three zeros go between the
            // point and the digits.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += exp_buf;
    }
    return out;
}

namespace {

void append_string(std::string& out, const std::string& text) {
    append_json_string(out, text);
}

// The indent must not be negative here: cast to an unsigned size, -1 would ask for a huge run of
// spaces at any depth above 0. Callers test it first.
void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void dump(std::string& out, const Json& value, int indent, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<long long>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<unsigned long long>());
            break;
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            out += std::isfinite(d) ? format_real(d) : "null";
            break;
        }
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            // Returning early keeps an empty array as "[]" even when indenting, with no line break
            // between the brackets.
            if (value.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                dump(out, item, indent, depth + 1);
            }
            // The closing bracket goes back to the depth of the line that opened it, one level
            // less than the items.
            if (indent >= 0) newline(out, indent, depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                append_string(out, key);
                out += ": ";
                dump(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(out, indent, depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
    std::string out;
    dump(out, value, indent, 0);
    return out;
}

std::optional<Json> parse_json(std::string_view text) {
    // The last two arguments mean no callback and no exceptions, so bad input comes back as a
    // discarded value. The text "null" is valid and yields a Json null, not nullopt.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace tallyfern
