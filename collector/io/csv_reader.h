// Delimited text tables (CSV, TSV) for phrase files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyfern::io {

// Delimiter used when detection finds none.
inline constexpr char CSV_FALLBACK_DELIMITER = ';';
// Code points of the text looked at to detect the delimiter.
inline constexpr std::size_t CSV_SNIFF_CHARS = 5000;

// Picks comma, semicolon or tab from the start of a decoded text: the delimiter that splits
// (nearly) every record into the same number of cells, quotes respected. nullopt when none does.
std::optional<char> sniff_csv_delimiter(std::string_view text);

// The delimiter (tab, semicolon, comma, in that order) that splits the first record into two or
// more cells, one of them a recognised phrase header; nullopt when none does.
std::optional<char> header_csv_delimiter(std::string_view text);

// Parses CSV with double quotes (doubled inside a quoted cell). Records end at CR, LF or CRLF
// outside quotes; a line break inside quotes stays in the cell. An empty line is a record with
// no cells. Returns false from on_row to stop early.
void parse_csv(std::string_view text, char delimiter,
               const std::function<bool(const std::vector<std::string>&)>& on_row);

// Phrases of a CSV/TSV file's bytes (UTF-8, else Windows-1251). Throws std::runtime_error with
// "Не удалось прочитать CSV" when the bytes are neither.
std::vector<std::string> read_csv_phrases(std::string_view bytes);

}  // namespace tallyfern::io
