#include "collector/forecast/json_util.h"

#include <QChar>
#include <QString>

#include "collector/core/json_text.h"

namespace tallyfern {

namespace {

// Whether Python prints a code point as itself inside a quoted text: everything except
// controls, format characters, surrogates, private use, unassigned points and separators other
// than the plain space.
bool printable_in_repr(char32_t cp) {
    // The plain space belongs to Separator_Space, which is refused below, so it has to be let
    // through first.
    if (cp == U' ') return true;
    switch (QChar::category(cp)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            return true;
    }
}

// Writes the lowest `digits` hex digits, highest first: code point 0x1b with two digits takes
// shift 4 for "1", then shift 0 for "b", giving \x1b.
void append_hex(std::string& out, char kind, char32_t cp, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

// A text as Python's repr writes it: single quotes unless only double quotes avoid escaping.
std::string quoted_repr(const std::string& text) {
    // A text with a single quote and no double quote is wrapped in double quotes, so it's is
    // written "it's". With both kinds present the wrapper is single and the inner single quotes
    // are escaped.
    const bool has_single = text.find('\'') != std::string::npos;
    const char quote = has_single && text.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes the UTF-8 character takes.
        std::size_t len = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                                                  : 4;
        // A sequence cut off by the end of the text is read as one byte, which keeps the loop
        // below inside the string.
        if (i + len > text.size()) len = 1;
        // The mask removes the length bits of the lead byte, and each following byte adds six
        // bits. For the bytes D1 8F, 0x11 shifted by six plus 0x0F gives 0x44F, the letter "я".
        char32_t cp = len == 1 ? lead : static_cast<char32_t>(lead & (0xFF >> (len + 1)));
        for (std::size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        if (cp == U'\\' || cp == static_cast<char32_t>(quote)) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex(out, 'x', cp, 2);
        } else if (cp < 0x80 || printable_in_repr(cp)) {
            // The original bytes are copied, so nothing has to be encoded again.
            out.append(text, i, len);
        } else if (cp < 0x100) {
            append_hex(out, 'x', cp, 2);
        } else if (cp < 0x10000) {
            append_hex(out, 'u', cp, 4);
        } else {
            append_hex(out, 'U', cp, 8);
        }
        i += len;
    }
    out += quote;
    return out;
}

// A value as Python's repr writes the decoded JSON: lists and dicts with ", " and ": ".
std::string python_repr(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return quoted_repr(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i) out += ", ";
                out += python_repr(value[i]);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += quoted_repr(it.key()) + ": " + python_repr(it.value());
            }
            return out + "}";
        }
        default:
            // Containers and texts were handled above, so this call does not come back here with
            // the same null, boolean or number.
            return json_text_form(value);
    }
}

}  // namespace

std::string json_text_form(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::null:
            return "None";
        case Json::value_t::number_integer:
            return std::to_string(value.get<long long>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<unsigned long long>());
        case Json::value_t::number_float:
            return format_real(value.get<double>());
        default:
            return python_repr(value);
    }
}

std::string unicode_lower(std::string_view text) {
    // Both conversions use explicit sizes, so a zero byte does not end the text early. The result
    // may differ from the input in byte length.
    QByteArray lowered =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
    return std::string(lowered.constData(), static_cast<std::size_t>(lowered.size()));
}

}  // namespace tallyfern
