// A workbook of sheets of typed cells (inline texts, numbers, booleans), written row by row
// straight into its ZIP: nothing of a sheet is kept but the text not yet deflated. Each sheet
// has its column widths, optionally a frozen header row and an autofilter over all its rows;
// cells may be bold. Texts are cut to the cell limit of the spreadsheet programs (32,767 UTF-16
// units) and escaped so the parts stay well-formed XML whatever bytes they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/export/zip_stream.h"

namespace tallyfern {

// Limits of a worksheet in the file format.
inline constexpr std::size_t XLSX_MAX_ROWS = 1048576;
inline constexpr std::size_t XLSX_MAX_COLUMNS = 16384;
inline constexpr std::size_t XLSX_MAX_CELL_UNITS = 32767;

struct XlsxSheetLayout {
    std::string name;            // 1-31 characters, none of []:*?/\ (checked)
    std::vector<double> widths;  // of the first columns, in characters
    bool freeze_first_row = false;
    // Columns [0, filter_columns) of every row written get an autofilter; 0: none.
    std::size_t filter_columns = 0;
};

class XlsxWriter {
  public:
    // threads: deflating threads besides the caller's.
    XlsxWriter(const std::filesystem::path& path, unsigned threads);

    void begin_sheet(const XlsxSheetLayout& layout);
    // Cells of one row, in increasing column order.
    void text(std::size_t column, std::string_view value, bool bold = false);
    void number(std::size_t column, double value);
    void boolean(std::size_t column, bool value);
    // Ends the current row (an empty row is not written, only counted).
    void next_row();
    void end_sheet();
    // Writes the workbook's own parts and closes the file.
    void close();

    // Texts cut to the cell limit so far.
    std::size_t cut_cells() const { return cut_cells_; }
    // The next row's index (0-based) in the open sheet.
    std::size_t row() const { return row_; }

  private:
    struct Sheet {
        std::string name;
        std::size_t filter_columns = 0;
        std::size_t rows = 0;
    };

    void start_cell(std::size_t column, const char* type, bool bold);
    void append_text(std::string_view value);

    ZipStream zip_;
    std::vector<Sheet> sheets_;
    bool in_sheet_ = false;
    bool row_open_ = false;
    std::size_t row_ = 0;
    std::size_t next_column_ = 0;
    std::string row_number_;  // the open row's number as text
    std::vector<std::string> column_names_;
    std::size_t cut_cells_ = 0;
};

// The text as a cell keeps it: at most XLSX_MAX_CELL_UNITS UTF-16 units, cut on a character
// boundary (a malformed byte counts as the one character it is replaced by).
std::string_view xlsx_cell_limit(std::string_view text);

}  // namespace tallyfern
