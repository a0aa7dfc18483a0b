/*
 * Turns cell values into plain text, and puts an apostrophe before texts that a spreadsheet could
 * take for formulas.
 */
#include "collector/core/cells.h"

#include "collector/core/json_text.h"

namespace tallyfern {

std::string cell_text(const CellValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(long long v) const { return std::to_string(v); }
        std::string operator()(double v) const { return format_real(v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
    };
    return std::visit(Visitor{}, value);
}

std::string excel_safe_text(std::string_view text) {
    // The test for empty comes first because text[0] needs a character to read.
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
        std::string out;
        out.reserve(text.size() + 1);
        out += '\'';
        out += text;
        return out;
    }
    return std::string(text);
}

CellValue excel_safe(const CellValue& value) {
    // Only the string alternative is checked: the text "-5" becomes "'-5", while the number -5
    // stays a number.
    if (const auto* text = std::get_if<std::string>(&value)) return excel_safe_text(*text);
    return value;
}

}  // namespace tallyfern
