// Phrases of the first worksheet of an XLSX workbook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallyfern::io {

// Largest uncompressed size accepted for a worksheet or the shared strings (streamed), and for
// the small parts read whole (workbook, relationships).
inline constexpr std::uint64_t XLSX_MAX_STREAMED_PART = 1ull << 30;
inline constexpr std::uint64_t XLSX_MAX_WHOLE_PART = 64ull << 20;
// A part above this size whose compression ratio exceeds XLSX_MAX_RATIO is refused: spreadsheet
// XML compresses by a factor of tens, runs of one repeated byte by about a thousand.
inline constexpr std::uint64_t XLSX_RATIO_CHECK_FROM = 8ull << 20;
inline constexpr std::uint64_t XLSX_MAX_RATIO = 200;

// Throws std::runtime_error with a message for the user when the file is not a readable
// workbook, is damaged, or looks hostile (DOCTYPE, links out of the archive, ZIP bomb).
std::vector<std::string> read_xlsx_phrases(const std::filesystem::path& path);

// The text a number cell shows when read back: an integer literal as an integer ("12"),
// anything with a point or an exponent as a real ("12.0", "12.5", "1e+16"). Throws on a
// malformed number.
std::string xlsx_number_text(std::string_view literal);

// Resolves a relationship target against the part that holds the relationship ("xl/workbook.xml"
// + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml"). Empty when the target leaves the
// archive: an absolute address, a drive or a ".." above the root.
std::string resolve_part_target(std::string_view source_part, std::string_view target);

}  // namespace tallyfern::io
