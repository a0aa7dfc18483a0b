// Spreadsheet cells and loose values, and keeping texts from being read as formulas.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tallyfern {

// A spreadsheet cell or any loose value: text, integer, real, boolean or empty.
using CellValue = std::variant<std::monostate, std::string, long long, double, bool>;
// Text form of a cell value: integers in decimal, reals as format_real ("12.0", "12.5"),
// booleans "True"/"False", empty as "".
std::string cell_text(const CellValue& value);
// Texts starting with "=", "+", "-" or "@" get an apostrophe in front; everything else as is.
CellValue excel_safe(const CellValue& value);
std::string excel_safe_text(std::string_view text);

}  // namespace tallyfern
