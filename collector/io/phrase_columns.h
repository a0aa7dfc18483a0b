// The phrase column of a table (CSV, TSV, XLSX): found by a recognised header in the first row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyfern::io {

// Whether a cell of the first row names the phrase column ("phrase", "запрос", ...), compared
// after normalising and lower-casing.
bool is_phrase_header(std::string_view cell);

// Index of the first header cell, if any.
std::optional<std::size_t> find_phrase_header(const std::vector<std::string>& first_row);

}  // namespace tallyfern::io
