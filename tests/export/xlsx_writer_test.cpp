// The XLSX writer on its own: cells and their types, layouts of any number of sheets, texts that
// XML cannot hold as they are, the cell limit, sheets spanning many deflated pieces, and misuse.
// Files are read back with openpyxl and checked part by part with a strict XML parser.
#include "collector/export/xlsx_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/temp_dir.h"
#include "read_back.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A file's parts must all be intact and well-formed whatever went into the cells.
void expect_well_formed(const fs::path& file) {
    const Json parts = read_back("xlsx-parts", file);
    EXPECT_TRUE(parts["bad_member"].is_null()) << parts["bad_member"];
    EXPECT_EQ(parts["xml_errors"], Json::object());
}

TEST(XlsxCellLimit, CutsAtUtf16UnitsOnACharacterBoundary) {
    const std::size_t max = XLSX_MAX_CELL_UNITS;
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    struct Case {
        const char* what;
        std::string text;
        std::string kept;
    };
    const Case cases[] = {
        {"short text", "купить слона", "купить слона"},
        {"exactly the limit in ASCII", std::string(max, 'a'), std::string(max, 'a')},
        {"one past the limit in ASCII", std::string(max + 1, 'a'), std::string(max, 'a')},
        {"two-byte letters count one unit each", repeat("ж", 40000), repeat("ж", max)},
        {"emoji count two units each", repeat(emoji, 20000), repeat(emoji, max / 2)},
        // The emoji would end at unit 32,768: it goes whole, never half of it.
        {"an emoji across the limit goes whole", std::string(max - 1, 'a') + emoji + "b",
         std::string(max - 1, 'a')},
        {"an emoji ending on the limit stays", std::string(max - 2, 'a') + emoji + "b",
         std::string(max - 2, 'a') + emoji},
        {"a malformed byte counts one unit", "\xFF" + std::string(max, 'a'),
         "\xFF" + std::string(max - 1, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::string(xlsx_cell_limit(c.text)), c.kept);
    }
}

TEST(XlsxWriter, CellsReadBackWithTheirTypesAndTextsAsGiven) {
    TempDir dir;
    const fs::path file = dir / "клетки.xlsx";
    struct Case {
        const char* what;
        std::string text;
        Json read;  // what openpyxl gives
    };
    const Case texts[] = {
        {"XML specials", "a < b & c > \"d\" 'e'", "a < b & c > \"d\" 'e'"},
        {"markup-like text", "</t></is><v>1</v>", "</t></is><v>1</v>"},
        {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
        // Not allowed in XML: the format's own escape, which spreadsheet programs decode;
        // openpyxl shows the escape itself.
        {"control characters", std::string("a\x01") + "b\x1f", "a_x0001_b_x001F_"},
        {"carriage return", "a\r\nb", "a_x000D_\nb"},
        {"white space at both ends kept", "  a b \n", "  a b \n"},
        {"Cyrillic and emoji", "ёлка \xF0\x9F\x8E\x84", "ёлка \xF0\x9F\x8E\x84"},
        {"malformed UTF-8 replaced", "a\xC3(b\xE2\x82", "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    {
        XlsxWriter book(file, 2);
        XlsxSheetLayout layout;
        layout.name = "Тексты";
        book.begin_sheet(layout);
        for (const auto& c : texts) {
            book.text(0, c.text);
            book.next_row();
        }
        book.end_sheet();
        layout.name = "Types";
        book.begin_sheet(layout);
        book.number(0, 42);
        book.number(1, -3.5);
        book.number(2, 0.1);
        book.number(3, 1e20);
        book.boolean(4, true);
        book.boolean(5, false);
        book.number(6, 9007199254740993.0);
        // Skipped columns and rows stay empty; the next cells land where they belong.
        book.next_row();
        book.next_row();
        book.text(3, "D3");
        book.number(5, 7);
        book.next_row();
        book.end_sheet();
        book.close();
        EXPECT_EQ(book.cut_cells(), 0u);
    }
    expect_well_formed(file);
    const Json read = read_back("xlsx", file);
    const Json& rows = read["Тексты"]["rows"];
    ASSERT_EQ(rows.size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i].what);
        EXPECT_EQ(rows[i][0], texts[i].read);
    }
    const Json& types = read["Types"]["rows"];
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0], Json({num(42), num(-3.5), num(0.1), num(1e20), boolean(true),
                              boolean(false), num(9007199254740992.0)}));
    EXPECT_EQ(types[1], Json({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
    EXPECT_EQ(types[2], Json({nullptr, nullptr, nullptr, "D3", nullptr, num(7), nullptr}));
}

TEST(XlsxWriter, EverySheetKeepsItsOwnLayout) {
    // Any number of sheets, each with its widths, frozen row and filter or none.
    TempDir dir;
    const fs::path file = dir / "листы.xlsx";
    struct Case {
        std::string name;
        std::vector<double> widths;
        bool freeze;
        std::size_t filter;
        std::size_t rows;  // data rows below the header
        Json filter_ref;
    };
    const std::vector<Case> cases = {
        {"Results", {55, 12.5}, true, 2, 3, "A1:B4"},
        {"Errors", {90}, true, 0, 0, nullptr},
        {"Log", {}, false, 0, 2, nullptr},
        {"Runs", {16, 14, 26}, true, 3, 0, "A1:C1"},
        {"O'Neil & Co", {10}, false, 1, 1, "A1:A2"},
        {"Регион 213", {30, 20}, false, 2, 1, "A1:B2"},
        {"Seventh", {8}, true, 27, 1, "A1:AA2"},
    };
    {
        XlsxWriter book(file, 1);
        for (const auto& c : cases) {
            book.begin_sheet({c.name, c.widths, c.freeze, c.filter});
            book.text(0, "header", c.freeze);
            book.text(1, "second", c.freeze);
            book.next_row();
            for (std::size_t r = 0; r < c.rows; ++r) {
                book.number(0, static_cast<double>(r));
                book.next_row();
            }
            book.end_sheet();
        }
        book.close();
    }
    expect_well_formed(file);
    const Json read = read_back("xlsx", file);
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.name);
    EXPECT_EQ(read["sheets"], Json(names));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json& sheet = read[c.name];
        EXPECT_EQ(sheet["rows"].size(), c.rows + 1);
        EXPECT_EQ(sheet["freeze"], c.freeze ? Json("A2") : Json(nullptr));
        EXPECT_EQ(sheet["filter"], c.filter_ref);
        EXPECT_EQ(sheet["bold"], Json({c.freeze, c.freeze}));
        Json widths = Json::object();
        for (std::size_t i = 0; i < c.widths.size(); ++i)
            widths[std::string(1, static_cast<char>('A' + i))] = c.widths[i];
        EXPECT_EQ(sheet["widths"], widths);
    }
}

TEST(XlsxWriter, LongTextsAreCutAndCounted) {
    TempDir dir;
    const fs::path file = dir / "long.xlsx";
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::size_t cut = 0;
    {
        XlsxWriter book(file, 1);
        book.begin_sheet({"Long", {}, false, 0});
        book.text(0, repeat(emoji, 20000));
        book.text(1, std::string(XLSX_MAX_CELL_UNITS, 'a'));  // fits exactly: not cut
        book.text(2, repeat("ж<", 20000));
        book.next_row();
        book.end_sheet();
        book.close();
        cut = book.cut_cells();
    }
    EXPECT_EQ(cut, 2u);
    const Json row = read_back("xlsx", file)["Long"]["rows"][0];
    EXPECT_EQ(row[0], repeat(emoji, XLSX_MAX_CELL_UNITS / 2));
    EXPECT_EQ(row[1], std::string(XLSX_MAX_CELL_UNITS, 'a'));
    EXPECT_EQ(row[2], repeat("ж<", XLSX_MAX_CELL_UNITS / 2) + "ж");
}

TEST(XlsxWriter, HugeSheetsReadBackTheSameWhateverTheThreads) {
    // Far more text than one deflated piece: the pieces must join into one stream in order.
    constexpr std::size_t ROWS = 25000;  // about three pieces
    TempDir dir;
    for (const unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        const fs::path file = dir / ("huge-" + std::to_string(threads) + ".xlsx");
        {
            XlsxWriter book(file, threads);
            book.begin_sheet({"Big", {20, 10}, true, 2});
            for (std::size_t r = 0; r < ROWS; ++r) {
                book.text(0, "строка номер " + std::to_string(r));
                book.number(1, static_cast<double>(r));
                book.next_row();
            }
            book.end_sheet();
            book.begin_sheet({"After", {}, false, 0});
            book.text(0, "last");
            book.end_sheet();
            book.close();
        }
        expect_well_formed(file);
        const Json read = read_back("xlsx", file);
        const Json& rows = read["Big"]["rows"];
        ASSERT_EQ(rows.size(), ROWS);
        EXPECT_EQ(read["After"]["rows"], Json({Json({"last"})}));
        for (const std::size_t r : {std::size_t{0}, ROWS / 2, ROWS - 1})
            EXPECT_EQ(rows[r], Json({"строка номер " + std::to_string(r), num(double(r))}));
        EXPECT_EQ(read["Big"]["filter"], "A1:B" + std::to_string(ROWS));
    }
}

TEST(XlsxWriter, MisuseAndTheFormatsLimitsAreRefused) {
    TempDir dir;
    XlsxWriter book(dir / "x.xlsx", 1);
    for (const char* name :
         {"", "a/b", "a[1]", "what?", "'quoted'", "thirty-two characters long name!"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(book.begin_sheet({name, {}, false, 0}), std::invalid_argument);
    }
    EXPECT_THROW(book.text(0, "no sheet"), std::logic_error);
    book.begin_sheet({"A", {}, false, 0});
    EXPECT_THROW(book.begin_sheet({"B", {}, false, 0}), std::logic_error);
    book.text(2, "c");
    EXPECT_THROW(book.text(1, "b"), std::logic_error);
    EXPECT_THROW(book.text(XLSX_MAX_COLUMNS, "too far"), std::invalid_argument);
    book.end_sheet();
    EXPECT_THROW(book.begin_sheet({"A", {}, false, 0}), std::invalid_argument);  // repeated

    book.begin_sheet({"Rows", {}, false, 0});
    while (book.row() < XLSX_MAX_ROWS) book.next_row();
    try {
        book.text(0, "row 1,048,577");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("1 048 576"));
    }
}

TEST(XlsxWriter, AFileThatCannotBeMadeFailsInRussian) {
    TempDir dir;
    try {
        XlsxWriter book(dir / "нет такой папки" / "x.xlsx", 1);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Не удалось записать XLSX"));
    }
}

}  // namespace
}  // namespace tallyfern::test
