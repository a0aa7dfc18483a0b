/*
 * Builds an XLSX package by appending XML text straight to ZIP members, one worksheet part per
 * sheet and then the parts that tie them together. A sheet runs from begin_sheet() through cell
 * calls and next_row() to end_sheet(); start_cell() opens rows on demand and holds the checks that
 * cells share. What outlives a sheet is its entry in sheets_ (name, filter width, row count), from
 * which close() derives part names, relationship ids and filter ranges. The position in sheets_ is
 * therefore the link between parts: sheet number i is sheet<i>.xml and rId<i> wherever it is
 * mentioned.
 */
#include "collector/export/xlsx_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "common/utf8.h"

namespace tallyfern {

namespace {

// zlib's level 1: the parts are plain, repetitive XML, which it still packs to about a sixth,
// at several times the speed of the default level (figures in the architecture notes).
constexpr int DEFLATE_LEVEL = 1;

// An XML declaration is valid only at the very start of a document, so this has to be the first
// text added to each member.
constexpr std::string_view XML_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view REL_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Bytes the text escape must look at: XML's specials, control characters other than tab and
// line feed, and every byte of a multi-byte character (checked to be well-formed UTF-8).
constexpr std::array<bool, 256> SPECIAL = [] {
    // Carriage return stays special because an XML parser would turn a bare one into a line feed;
    // escaped, it survives.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = c != '\t' && c != '\n';
    t['&'] = t['<'] = t['>'] = true;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    return t;
}();

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Escapes a text for element content or a double-quoted attribute.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Copies the longest run of ordinary bytes in one append, then handles the single special
    // character that ended it. For "a<b" the run "a" is copied, "&lt;" is added and the loop goes
    // on at "b".
    while (i < n) {
        std::size_t run = i;
        while (run < n && !SPECIAL[static_cast<unsigned char>(text[run])]) ++run;
        out.append(text.data() + i, run - i);
        if (run == n) return;
        const unsigned char c = static_cast<unsigned char>(text[run]);
        if (c >= 0x80) {
            // decode_utf8() moves pos past what it read, whether valid or not, so the loop goes on
            // from there. Valid characters are copied unchanged.
            std::size_t pos = run;
            if (decode_utf8(text, pos) == INVALID_CODE_POINT) {
                out += REPLACEMENT;
            } else {
                out.append(text.data() + run, pos - run);
            }
            i = pos;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default: {
                // Not allowed in XML at all: written in the format's own escape, which the
                // spreadsheet programs turn back into the character.
                static constexpr char HEX[] = "0123456789ABCDEF";
                // Only characters below 0x20 get here, so two hex digits after the fixed "00" are
                // enough: 0x0B becomes _x000B_.
                out += "_x00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
                out += '_';
            }
        }
        i = run + 1;
    }
}

// Attributes also need the double quote escaped; only our own fixed names and sheet names go
// there.
void append_attribute(std::string& out, std::string_view text) {
    // append_escaped() lets double quotes through, so the text is split at them and the pieces are
    // escaped separately. The view shrinks past each quote until none is left.
    for (std::size_t quote; (quote = text.find('"')) != std::string_view::npos;) {
        append_escaped(out, text.substr(0, quote));
        out += "&quot;";
        text.remove_prefix(quote + 1);
    }
    append_escaped(out, text);
}

// Whole numbers below 2^53 in magnitude go through long long, which holds them exactly, and come
// out as plain digits: 100000 rather than the shortest double form 1e+05. Others get the shortest
// text that reads back as the same double, which fits in the 32 bytes.
void append_number(std::string& out, double value) {
    char buffer[32];
    std::to_chars_result r;
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    } else {
        r = std::to_chars(buffer, buffer + sizeof buffer, value);
    }
    out.append(buffer, r.ptr);
}

// Letters form a base-26 number without a zero digit, hence the n - 1 in both steps. Column 27
// starts as n = 28: 27 % 26 gives 'B', then n = 27 / 26 = 1 gives 'A', so the name is "AB".
std::string column_name(std::size_t column) {
    std::string name;
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
    return name;
}

// The length test comes first so that front() and back() are not reached for an empty name.
// Apostrophes at the ends are refused too, as they delimit sheet names in references.
void check_sheet_name(std::string_view name) {
    const std::size_t length = utf8_length(name);
    if (length == 0 || length > 31 || name.find_first_of("[]:*?/\\") != std::string_view::npos ||
        name.front() == '\'' || name.back() == '\'')
        throw std::invalid_argument("XlsxWriter: invalid sheet name");
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Returns a view into the caller's text, so it is valid only as long as that text. Having more
// bytes than the limit does not mean a cut: if the units fit, the loop reaches the end and the
// whole text comes back.
std::string_view xlsx_cell_limit(std::string_view text) {
    // A character takes at least as many bytes as UTF-16 units.
    if (text.size() <= XLSX_MAX_CELL_UNITS) return text;
    std::size_t pos = 0;
    std::size_t units = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const char32_t cp = decode_utf8(text, next);
        // Code points from 0x10000 up are surrogate pairs in UTF-16. With 32,766 units used such a
        // character would make 32,768, so the cut falls before it and the cell ends one unit
        // short.
        const std::size_t width = cp != INVALID_CODE_POINT && cp >= 0x10000 ? 2 : 1;
        if (units + width > XLSX_MAX_CELL_UNITS) break;
        units += width;
        pos = next;
    }
    return text.substr(0, pos);
}

XlsxWriter::XlsxWriter(const std::filesystem::path& path, unsigned threads)
    : zip_(path, DEFLATE_LEVEL, threads) {}

// All checks come before the first change, so a refused layout leaves sheets_ and the ZIP as they
// were. The text written here ends inside sheetData, ready for rows.
void XlsxWriter::begin_sheet(const XlsxSheetLayout& layout) {
    if (in_sheet_) throw std::logic_error("XlsxWriter: a sheet is open");
    check_sheet_name(layout.name);
    for (const Sheet& s : sheets_)
        if (s.name == layout.name) throw std::invalid_argument("XlsxWriter: sheet name repeats");
    if (layout.widths.size() > XLSX_MAX_COLUMNS || layout.filter_columns > XLSX_MAX_COLUMNS)
        throw std::invalid_argument("XlsxWriter: too many columns");
    // Pushed before the member is named, so that size() is the sheet's 1-based number. The row
    // count is filled in by end_sheet().
    sheets_.push_back({layout.name, layout.filter_columns, 0});
    zip_.begin_member("xl/worksheets/sheet" + std::to_string(sheets_.size()) + ".xml");
    std::string& out = zip_.text();
    out += XML_HEAD;
    out += "<worksheet xmlns=\"";
    out += MAIN_NS;
    out += "\" xmlns:r=\"";
    out += REL_NS;
    out += "\"><sheetViews><sheetView ";
    // Only the first sheet is marked as selected; several selected sheets would open as a group
    // and be edited together.
    if (sheets_.size() == 1) out += "tabSelected=\"1\" ";
    out += "workbookViewId=\"0\"";
    if (layout.freeze_first_row) {
        out +=
            "><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
            "<selection pane=\"bottomLeft\"/></sheetView>";
    } else {
        out += "/>";
    }
    out += "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
    // The format wants at least one col inside cols, so the element is left out when there are no
    // widths. Its column numbers are 1-based.
    if (!layout.widths.empty()) {
        out += "<cols>";
        for (std::size_t c = 0; c < layout.widths.size(); ++c) {
            out += "<col min=\"";
            out += std::to_string(c + 1);
            out += "\" max=\"";
            out += std::to_string(c + 1);
            out += "\" width=\"";
            append_number(out, layout.widths[c]);
            out += "\" customWidth=\"1\"/>";
        }
        out += "</cols>";
    }
    out += "<sheetData>";
    in_sheet_ = true;
    row_open_ = false;
    row_ = 0;
}

// Opens the row if needed and writes the cell's start tag; the caller adds the value and closes
// the cell. Misuse throws a logic_error or its subclass invalid_argument, while too many rows,
// which depends on the data, throws a runtime_error.
void XlsxWriter::start_cell(std::size_t column, const char* type, bool bold) {
    if (!in_sheet_) throw std::logic_error("XlsxWriter: no sheet is open");
    if (column >= XLSX_MAX_COLUMNS) throw std::invalid_argument("XlsxWriter: column out of range");
    std::string& out = zip_.text();
    if (!row_open_) {
        // row_ is 0-based, so index 1,048,575 is the last one allowed and is written as row
        // 1048576.
        if (row_ >= XLSX_MAX_ROWS)
            throw std::runtime_error("Не удалось записать XLSX: на листе больше 1 048 576 строк");
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, row_ + 1);
        row_number_.assign(buffer, r.ptr);
        out += "<row r=\"";
        out += row_number_;
        out += "\">";
        row_open_ = true;
        next_column_ = 0;
    } else if (column < next_column_) {
        throw std::logic_error("XlsxWriter: cells out of order");
    }
    next_column_ = column + 1;
    // Names are computed once and kept across rows and sheets. A first cell in column 2 adds A, B
    // and C.
    while (column_names_.size() <= column)
        column_names_.push_back(column_name(column_names_.size()));
    out += "<c r=\"";
    out += column_names_[column];
    out += row_number_;
    out += '"';
    // An index into cellXfs in the styles part that close() writes; the order there must match.
    if (bold) out += " s=\"1\"";
    // Without a type the format takes the value as a number.
    if (type != nullptr) {
        out += " t=\"";
        out += type;
        out += '"';
    }
    out += '>';
}

void XlsxWriter::text(std::size_t column, std::string_view value, bool bold) {
    // The cut is made before escaping, so the limit counts characters of the text and not the
    // longer escapes written for them.
    const std::string_view kept = xlsx_cell_limit(value);
    if (kept.size() != value.size()) ++cut_cells_;
    start_cell(column, "inlineStr", bold);
    std::string& out = zip_.text();
    // Spreadsheet programs drop white space at the ends unless told to keep it.
    if (!kept.empty() && (is_space(kept.front()) || is_space(kept.back()))) {
        out += "<is><t xml:space=\"preserve\">";
    } else {
        out += "<is><t>";
    }
    append_escaped(out, kept);
    out += "</t></is></c>";
}

// A skipped value returns before start_cell(), so it neither opens a row nor takes part in the
// order check.
void XlsxWriter::number(std::size_t column, double value) {
    // The format has no infinities or NaN; such a cell stays empty.
    if (!std::isfinite(value)) return;
    start_cell(column, nullptr, false);
    std::string& out = zip_.text();
    out += "<v>";
    append_number(out, value);
    out += "</v></c>";
}

void XlsxWriter::boolean(std::size_t column, bool value) {
    start_cell(column, "b", false);
    zip_.text() += value ? "<v>1</v></c>" : "<v>0</v></c>";
}

// An empty row still advances row_: after row 1 and an empty row, the next cell is written in row
// 3.
void XlsxWriter::next_row() {
    if (!in_sheet_) throw std::logic_error("XlsxWriter: no sheet is open");
    if (row_open_) zip_.text() += "</row>";
    row_open_ = false;
    ++row_;
    // May come between any two rows, so each method fetches zip_.text() anew and keeps no
    // reference to it across this call.
    zip_.maybe_hand_on();
}

void XlsxWriter::end_sheet() {
    // Lets the caller leave out next_row() after the last row. It has to run before row_ is
    // stored, or that row would be missing from the count.
    if (row_open_) next_row();
    if (!in_sheet_) throw std::logic_error("XlsxWriter: no sheet is open");
    Sheet& sheet = sheets_.back();
    // Kept for close(), because the next begin_sheet() resets row_.
    sheet.rows = row_;
    std::string& out = zip_.text();
    out += "</sheetData>";
    // The format fixes the order of elements: autoFilter comes after sheetData. Three filter
    // columns and ten rows give A1:C10; a sheet without rows uses row 1, as there is no row 0.
    if (sheet.filter_columns > 0) {
        out += "<autoFilter ref=\"A1:";
        out += column_name(sheet.filter_columns - 1);
        out += std::to_string(std::max<std::size_t>(row_, 1));
        out += "\"/>";
    }
    out += "</worksheet>";
    zip_.end_member();
    in_sheet_ = false;
}

// Runs once all sheets are ended, since the parts written here list every sheet. Nothing else
// writes them, so without this call the file is not a workbook.
void XlsxWriter::close() {
    if (in_sheet_) throw std::logic_error("XlsxWriter: a sheet is open");
    const std::size_t n = sheets_.size();

    zip_.begin_member("[Content_Types].xml");
    zip_.add(XML_HEAD);
    zip_.add(
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>");
    // These names must match the member names chosen in begin_sheet(), here with the leading slash
    // that part names have.
    for (std::size_t i = 1; i <= n; ++i) {
        zip_.add("<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
                 ".xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>");
    }
    zip_.add("</Types>");
    zip_.end_member();

    zip_.begin_member("_rels/.rels");
    zip_.add(XML_HEAD);
    zip_.add(
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    zip_.end_member();

    zip_.begin_member("xl/_rels/workbook.xml.rels");
    zip_.add(XML_HEAD);
    zip_.add(
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
    // Sheets take rId1 to rId<n> and the styles part the next one; the workbook part refers to its
    // sheets by the same ids.
    for (std::size_t i = 1; i <= n; ++i) {
        zip_.add("<Relationship Id=\"rId" + std::to_string(i) +
                 "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                 "worksheet\" Target=\"worksheets/sheet" +
                 std::to_string(i) + ".xml\"/>");
    }
    zip_.add("<Relationship Id=\"rId" + std::to_string(n + 1) +
             "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
             "styles\" Target=\"styles.xml\"/></Relationships>");
    zip_.end_member();

    zip_.begin_member("xl/workbook.xml");
    std::string book(XML_HEAD);
    book += "<workbook xmlns=\"";
    book += MAIN_NS;
    book += "\" xmlns:r=\"";
    book += REL_NS;
    book +=
        "\"><workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" "
        "windowWidth=\"16095\" windowHeight=\"9660\"/></bookViews><sheets>";
    for (std::size_t i = 0; i < n; ++i) {
        book += "<sheet name=\"";
        append_attribute(book, sheets_[i].name);
        book += "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" + std::to_string(i + 1) +
                "\"/>";
    }
    book += "</sheets>";
    // Spreadsheet programs keep each autofilter's range in a hidden name of its sheet.
    std::string names;
    for (std::size_t i = 0; i < n; ++i) {
        const Sheet& s = sheets_[i];
        if (s.filter_columns == 0) continue;
        // localSheetId is the 0-based position in the sheets list, unlike the 1-based sheetId
        // above.
        names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(i) +
                 "\" hidden=\"1\">";
        std::string quoted = "'";
        // Inside a quoted sheet name an apostrophe is doubled. A sheet Q1's with three filter
        // columns and ten rows gives 'Q1''s'!$A$1:$C$10.
        for (char ch : s.name) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        quoted += "'!$A$1:$" + column_name(s.filter_columns - 1) + "$" +
                  std::to_string(std::max<std::size_t>(s.rows, 1));
        // XML escaping comes last, over the finished reference, so that an & in the sheet name is
        // covered.
        append_escaped(names, quoted);
        names += "</definedName>";
    }
    // Left out when no sheet has a filter, as the element may not be empty.
    if (!names.empty()) book += "<definedNames>" + names + "</definedNames>";
    book += "<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
    zip_.add(book);
    zip_.end_member();

    zip_.begin_member("xl/styles.xml");
    zip_.add(XML_HEAD);
    zip_.add("<styleSheet xmlns=\"");
    zip_.add(MAIN_NS);
    // Style 0 plain, style 1 bold; the two fills are the ones every workbook must start with.
    zip_.add(
        "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/>"
        "</font><font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
        "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill>"
        "<patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border>"
        "<left/><right/><top/><bottom/><diagonal/></border></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
        "</cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
        "borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" "
        "xfId=\"0\" applyFont=\"1\"/></cellXfs><cellStyles count=\"1\"><cellStyle "
        "name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles><dxfs count=\"0\"/>"
        "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" "
        "defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>");
    zip_.end_member();

    // Has to follow the last end_member(), as no part can be added to the file after it.
    zip_.close();
}

}  // namespace tallyfern
