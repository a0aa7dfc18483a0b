// Phrases of the first worksheet of an XLSX workbook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallyfern::io {

// What a workbook may cost to read. Parts are inflated in chunks and checked against these as
// they go, so a hostile archive is refused before it can exhaust memory.
struct XlsxLimits {
    // Uncompressed sizes: a worksheet (streamed), the shared strings (streamed, but kept in
    // memory), the small parts read whole (workbook, relationships).
    std::uint64_t max_sheet_part = 1ull << 30;
    std::uint64_t max_shared_strings_part = 256ull << 20;
    std::uint64_t max_whole_part = 64ull << 20;
    // A part above ratio_check_from bytes that inflates by more than max_ratio is refused:
    // spreadsheet XML compresses by a factor of about ten, runs of one byte by about a thousand.
    std::uint64_t ratio_check_from = 8ull << 20;
    std::uint64_t max_ratio = 200;
    // Phrase text read in all: shared strings let a small sheet repeat a long text endlessly.
    std::uint64_t max_phrase_bytes = 1ull << 30;
};

// Throws std::runtime_error with a message for the user when the file is not a readable
// workbook, is damaged, or looks hostile (DOCTYPE, links out of the archive, ZIP bomb).
std::vector<std::string> read_xlsx_phrases(const std::filesystem::path& path,
                                           const XlsxLimits& limits = {});

// The text a number cell shows when read back: an integer literal as an integer ("12"),
// anything with a point or an exponent as a real ("12.0", "12.5", "1e+16"). Throws
// std::invalid_argument on a malformed number.
std::string xlsx_number_text(std::string_view literal);

// Resolves a relationship target against the part that holds the relationship ("xl/workbook.xml"
// + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml"). Empty when the target leaves the
// archive: an absolute address, a drive or a ".." above the root.
std::string resolve_part_target(std::string_view source_part, std::string_view target);

}  // namespace tallyfern::io
