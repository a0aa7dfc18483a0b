/*
 * Checks which phrases are read from XLSX workbooks and which error text a damaged one gives.
 * Ordinary workbooks are built with libxlsxwriter through make_xlsx, while unusual or broken ones
 * are put together as a map from part name to XML and packed with write_zip. Both end up in a
 * TempDir and go through read_phrases_file, or through read_xlsx_phrases where a test sets its own
 * limits. The damage tests change a good workbook and look for a piece of the message that
 * message_of catches. The reader's functions for number text and part targets are also tested
 * directly with tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <functional>
#include <string>
#include <vector>

#include "collector/io/phrase_files.h"
#include "collector/io/xlsx_reader.h"
#include "io_test_support.h"

namespace tallyfern {
namespace {

using ::testing::HasSubstr;
using testing_io::minimal_workbook;
using testing_io::TempDir;
using testing_io::write_zip;
using Phrases = std::vector<std::string>;

// Builds a workbook with libxlsxwriter; `fill` writes the sheets.
std::filesystem::path make_xlsx(const TempDir& dir, const std::string& name,
                                const std::function<void(lxw_workbook*)>& fill,
                                bool constant_memory = false) {
    const auto path = dir.file(name);
    lxw_workbook_options options = {};
    // In constant memory mode libxlsxwriter writes strings into the sheet itself instead of a
    // shared table, and flushes each row once a later one begins. A fill function used with it
    // therefore has to write its rows from top to bottom.
    options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
    options.tmpdir = nullptr;
    lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
    if (workbook == nullptr) throw std::runtime_error("workbook_new_opt failed");
    fill(workbook);
    // Closing is what assembles the file and frees the workbook, so path cannot be read before
    // this call, and workbook must not be used after it.
    if (workbook_close(workbook) != LXW_NO_ERROR) throw std::runtime_error("workbook_close");
    return path;
}

// Returns a fixed text if reading succeeds, so a workbook accepted by mistake shows up as a
// readable mismatch. Exceptions that are not a std::runtime_error pass through and fail the test.
std::string message_of(const std::filesystem::path& path) {
    try {
        read_phrases_file(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// The library counts rows and columns from 0, so (0, 2) is C1. The header picks the column and is
// not itself returned; "Частота" in B1 is passed over.
TEST(PhraseFilesXlsx, HeaderInColumnCTakesThatColumnFromRowTwo) {
    const TempDir dir;
    const auto path = make_xlsx(dir, "h.xlsx", [](lxw_workbook* wb) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        worksheet_write_string(ws, 0, 0, "id", nullptr);
        worksheet_write_string(ws, 0, 1, "Частота", nullptr);
        worksheet_write_string(ws, 0, 2, "Запрос", nullptr);
        worksheet_write_number(ws, 1, 0, 1, nullptr);
        // Outer spaces are cut and inner runs shrink to one, so this equals the phrase two rows
        // below. Both are kept: the reader does not remove duplicates.
        worksheet_write_string(ws, 1, 2, "  купить   слона ", nullptr);
        worksheet_write_number(ws, 2, 0, 2, nullptr);  // shorter than three cells
        worksheet_write_number(ws, 2, 1, 7, nullptr);
        worksheet_write_string(ws, 3, 2, "купить слона", nullptr);
        // A cell of nothing but spaces yields no entry, while the number after it becomes the text
        // "12".
        worksheet_write_string(ws, 4, 2, "   ", nullptr);
        worksheet_write_number(ws, 5, 2, 12, nullptr);
    });
    EXPECT_EQ(read_phrases_file(path), (Phrases{"купить слона", "купить слона", "12"}));
}

// With no known header in row 1, that row is data and column A is used; "частота" in B1 does not
// count as a header. Both ways of storing strings must give the same list.
TEST(PhraseFilesXlsx, WithoutHeaderTheFirstColumnAndFirstCellCount) {
    const TempDir dir;
    for (const bool constant_memory : {false, true}) {  // shared strings, then inline strings
        const auto path = make_xlsx(
            dir, "n.xlsx",
            [](lxw_workbook* wb) {
                lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
                worksheet_write_string(ws, 0, 0, "купить слона", nullptr);
                worksheet_write_string(ws, 0, 1, "частота", nullptr);
                worksheet_write_number(ws, 1, 0, 12, nullptr);
                worksheet_write_number(ws, 2, 0, 12.5, nullptr);
                worksheet_write_number(ws, 3, 0, -3, nullptr);
                worksheet_write_number(ws, 4, 0, 1e20, nullptr);
                // Formulas are not calculated; the reader takes the result stored beside them.
                // That gives "12" and "ab" here, but "0" for =1+1 below, where no result was
                // passed.
                worksheet_write_formula_num(ws, 5, 0, "=6*2", nullptr, 12);
                worksheet_write_formula_str(ws, 6, 0, "=\"a\"&\"b\"", nullptr, "ab");
                worksheet_write_formula(ws, 7, 0, "=1+1", nullptr);  // the library caches 0
                worksheet_write_boolean(ws, 8, 0, 1, nullptr);
                // Row index 9 is skipped on purpose: a gap in the sheet leaves no empty phrase
                // between "True" and this one.
                worksheet_write_string(ws, 10, 0, "купить слона", nullptr);
                worksheet_write_string(ws, 11, 0, "a & <b>", nullptr);
            },
            constant_memory);
        EXPECT_EQ(read_phrases_file(path),
                  (Phrases{"купить слона", "12", "12.5", "-3", "1e+20", "12", "ab", "0", "True",
                           "купить слона", "a & <b>"}))
            << "constant_memory=" << constant_memory;
    }
}

TEST(PhraseFilesXlsx, ReadsTheFirstSheetInWorkbookOrder) {
    const TempDir dir;
    const auto path = make_xlsx(dir, "s.xlsx", [](lxw_workbook* wb) {
        // The order in which sheets are added is their order in the workbook. The expected list
        // also shows that later sheets are not appended.
        lxw_worksheet* first = workbook_add_worksheet(wb, "Первый");
        lxw_worksheet* second = workbook_add_worksheet(wb, "Второй");
        worksheet_write_string(first, 0, 0, "из первого", nullptr);
        worksheet_write_string(second, 0, 0, "из второго", nullptr);
        worksheet_activate(second);  // the active sheet is not what counts
    });
    EXPECT_EQ(read_phrases_file(path), Phrases{"из первого"});
}

// Parts far larger than the reader's buffer: tokens cross chunk boundaries everywhere.
TEST(PhraseFilesXlsx, LargeSheetReadsEveryRow) {
    const TempDir dir;
    Phrases expected;
    for (int i = 0; i < 5000; ++i) expected.push_back("фраза номер " + std::to_string(i));
    const auto path = make_xlsx(dir, "big.xlsx", [&](lxw_workbook* wb) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        // A1 stays empty, so the header search has to go past a missing cell to find B1.
        worksheet_write_string(ws, 0, 1, "Keyword", nullptr);
        for (int i = 0; i < 5000; ++i) {
            // Column A is filled as well: if the header were lost, the result would be numbers
            // instead of phrases.
            worksheet_write_number(ws, i + 1, 0, i, nullptr);
            worksheet_write_string(ws, i + 1, 1, expected[i].c_str(), nullptr);
        }
    });
    EXPECT_EQ(read_phrases_file(path), expected);
}

TEST(PhraseFilesXlsx, EmptySheetGivesNothing) {
    const TempDir dir;
    const auto path =
        make_xlsx(dir, "e.xlsx", [](lxw_workbook* wb) { workbook_add_worksheet(wb, nullptr); });
    // A sheet without rows is a valid workbook: the result is an empty list and no exception.
    EXPECT_EQ(read_phrases_file(path), Phrases{});
}

// Parts written by hand show what generators other than Excel produce.
TEST(PhraseFilesXlsx, HandWrittenPartsAreUnderstood) {
    const TempDir dir;
    // Each case names a trait of the markup. In the escape case _x000D_ becomes a carriage return,
    // which shrinks to a space, and _x005F_ becomes an underscore that must not start a second
    // round of decoding: x_x000D_y_x005F_x0041_ reads as "x y_x0041_". The index " 1 " is accepted
    // with its spaces.
    struct Case {
        const char* name;
        std::string sheet_data;
        std::string shared_strings;  // empty: no shared strings part
        Phrases phrases;
    };
    // Text runs are joined, but the phonetic hint in rPh is left out. With row 1 missing, "phrase"
    // in B3 is no header, and A3 is found although it follows B3 in the markup. Cells without
    // references are placed by counting, so "Фраза" lands in the second column. In the number case
    // eight rows give six phrases: an empty value and a formula without a stored result yield
    // nothing, while an error cell keeps its text.
    const std::vector<Case> cases = {
        {"inline_rich_text_and_phonetics",
         R"(<row r="1"><c r="A1" t="inlineStr"><is><r><t>купить </t></r><r><t xml:space="preserve">слона</t></r><rPh sb="0" eb="1"><t>ヨミ</t></rPh></is></c></row>)",
         "",
         {"купить слона"}},
        {"shared_strings_with_runs_and_escapes",
         R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2" t="s"><v> 1 </v></c></row>)",
         R"(<sst><si><r><t>a</t></r><r><t>b</t></r></si><si><t>x_x000D_y_x005F_x0041_</t></si></sst>)",
         {"ab", "x y_x0041_"}},
        {"entities_cdata_comments",
         R"(<!-- c --><row><c t="inlineStr"><is><t>&#1092;&#x44B;&amp;<![CDATA[<b>]]></t></is></c></row>)",
         "",
         {"фы&<b>"}},
        {"first_row_missing_so_no_header",
         R"(<row r="3"><c r="B3" t="inlineStr"><is><t>phrase</t></is></c><c r="A3" t="inlineStr"><is><t>слон</t></is></c></row><row r="4"><c r="A4" t="inlineStr"><is><t>кот</t></is></c></row>)",
         "",
         {"слон", "кот"}},
        {"cells_without_references",
         R"(<row><c t="inlineStr"><is><t>id</t></is></c><c t="inlineStr"><is><t>Фраза</t></is></c></row><row><c><v>1</v></c><c t="inlineStr"><is><t>слон</t></is></c></row>)",
         "",
         {"слон"}},
        {"numbers_as_written",
         R"(<row><c><v>007</v></c></row><row><c><v>12.0</v></c></row><row><c><v>1E3</v></c></row><row><c><v>0.1</v></c></row><row><c t="e"><v>#N/A</v></c></row><row><c t="b"><v>0</v></c></row><row><c><v></v></c></row><row><c><f>1+1</f></c></row>)",
         "",
         {"7", "12.0", "1000.0", "0.1", "#N/A", "False"}},
    };
    for (const auto& c : cases) {
        auto parts = minimal_workbook(c.sheet_data);
        if (!c.shared_strings.empty()) {
            parts["xl/sharedStrings.xml"] = c.shared_strings;
            // The reader finds shared strings through the relationships, so adding the part alone
            // is not enough. This replaces the whole list, which is why the sheet is repeated; its
            // target starts at the archive root while the other is relative to the workbook's
            // folder.
            parts["xl/_rels/workbook.xml.rels"] =
                R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
        }
        const auto path = dir.file(std::string(c.name) + ".xlsx");
        write_zip(path, parts);
        EXPECT_EQ(read_phrases_file(path), c.phrases) << c.name;
    }
}

// The x: prefix is as valid as none, so elements cannot be recognised by their literal tag text.
TEST(PhraseFilesXlsx, PrefixedNamespacesAndChartSheetFirst) {
    const TempDir dir;
    auto parts = minimal_workbook("");
    // The first entry points through rId2 to a chart sheet, which has no cells. The type in the
    // relationships, not the position alone, decides that "Данные" is the sheet to read.
    parts["xl/workbook.xml"] =
        R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets><x:sheet name="Диаграмма" sheetId="2" r:id="rId2"/><x:sheet name="Данные" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>)";
    parts["xl/_rels/workbook.xml.rels"] =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet" Target="chartsheets/sheet1.xml"/></Relationships>)";
    parts["xl/worksheets/sheet1.xml"] =
        R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>слон</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>)";
    const auto path = dir.file("p.xlsx");
    write_zip(path, parts);
    EXPECT_EQ(read_phrases_file(path), Phrases{"слон"});
}

// damage alters the parts of a workbook that was readable before. message_part is a fragment that
// tells the reasons for refusal apart, so a workbook refused for another reason fails its case.
struct HostileCase {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> damage;
    const char* message_part;
};

TEST(PhraseFilesXlsxHostile, DamagedOrHostileWorkbooksAreRefused) {
    // The entity names a local file. The expected message is about the DOCTYPE, so the declaration
    // itself is refused and does not get as far as being resolved.
    const std::string doctype =
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>)";
    // Stops inside the Relationship tag; each case that uses it adds its own Target and closes the
    // element.
    const std::string rels_head =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )";
    // Some of the lambdas hold doctype and rels_head by reference, so these strings must live as
    // long as the table is used.
    const std::vector<HostileCase> cases = {
        {"doctype_in_sheet",
         [&](auto& p) {
             p["xl/worksheets/sheet1.xml"] =
                 doctype +
                 R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>&xxe;</t></is></c></row></sheetData></worksheet>)";
         },
         "DOCTYPE"},
        {"doctype_in_workbook",
         [&](auto& p) { p["xl/workbook.xml"] = doctype + p["xl/workbook.xml"].substr(38); },
         "DOCTYPE"},
        {"undefined_entity",
         [](auto& p) {
             // The same reference without a DOCTYPE: the entity is undeclared, and that is a
             // markup error.
             p["xl/worksheets/sheet1.xml"] =
                 R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>&xxe;</t></is></c></row></sheetData></worksheet>)";
         },
         "ошибка разметки"},
        {"target_above_the_archive",
         [&](auto& p) {
             p["xl/_rels/workbook.xml.rels"] =
                 rels_head + R"(Target="../../../../etc/hostname"/></Relationships>)";
         },
         "за пределы книги"},
        {"external_target",
         [&](auto& p) {
             p["xl/_rels/workbook.xml.rels"] =
                 rels_head +
                 R"(Target="file:///etc/hostname" TargetMode="External"/></Relationships>)";
         },
         "за пределы книги"},
        {"missing_sheet", [](auto& p) { p.erase("xl/worksheets/sheet1.xml"); }, "нет части"},
        {"truncated_sheet",
         [](auto& p) {
             auto& sheet = p["xl/worksheets/sheet1.xml"];
             // Losing the last 20 bytes leaves the root element unclosed. The phrase comes earlier
             // in the part, but a list read up to the break must not be returned.
             sheet.resize(sheet.size() - 20);
         },
         "ошибка разметки"},
        {"shared_string_out_of_range",
         [](auto& p) {
             // Index 5 refers to a string this workbook does not have; the reader reports it
             // instead of skipping the cell.
             p["xl/worksheets/sheet1.xml"] =
                 R"(<worksheet><sheetData><row><c t="s"><v>5</v></c></row></sheetData></worksheet>)";
         },
         "несуществующую строку"},
        {"bad_number",
         [](auto& p) {
             // The number has to fill the whole cell, so the leading 12 is not accepted by itself.
             p["xl/worksheets/sheet1.xml"] =
                 R"(<worksheet><sheetData><row><c><v>12abc</v></c></row></sheetData></worksheet>)";
         },
         "неверное число"},
        {"no_worksheet",
         [](auto& p) { p["xl/workbook.xml"] = R"(<workbook><sheets/></workbook>)"; },
         "нет ни одного листа"},
        {"internal_entities_in_relationships",
         [](auto& p) {
             // One &b; stands for ten times &a;, that is 100 characters. Here too the DOCTYPE is
             // the reason given, so no expansion takes place.
             p["xl/_rels/workbook.xml.rels"] =
                 R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><Relationships>&b;</Relationships>)";
         },
         "DOCTYPE"},
        {"nesting_too_deep",
         [](auto& p) {
             std::string deep;
             // Opening and closing tags balance, so the markup is well formed and depth is the
             // only ground for refusal.
             for (int i = 0; i < 300; ++i) deep += "<x>";
             for (int i = 0; i < 300; ++i) deep += "</x>";
             p["xl/worksheets/sheet1.xml"] =
                 "<worksheet><sheetData>" + deep + "</sheetData></worksheet>";
         },
         "вложенность"},
        {"invalid_utf8_in_sheet",
         [](auto& p) {
             // Neither byte can occur in UTF-8. The second escape ends because < is not a hex
             // digit; a letter from a to f straight after it would be read as part of the number.
             p["xl/worksheets/sheet1.xml"] =
                 "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>\xff\xfe</t></is></c></row>"
                 "</sheetData></worksheet>";
         },
         "ошибка разметки"},
        {"high_ratio_entry",
         [](auto& p) {
             // 12 MiB of spaces, 12,582,912 bytes, pack into a tiny entry. The markup is valid, so
             // it is the ratio of the sizes that gets it refused.
             p["xl/worksheets/sheet1.xml"] = "<worksheet><sheetData>" +
                                             std::string(12u << 20, ' ') +
                                             "</sheetData></worksheet>";
         },
         "ZIP-бомб"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        // Built anew for each case, so the damage of one does not carry over into the next.
        auto parts = minimal_workbook(R"(<row><c t="inlineStr"><is><t>слон</t></is></c></row>)");
        c.damage(parts);
        const auto path = dir.file(std::string(c.name) + ".xlsx");
        write_zip(path, parts);
        EXPECT_THAT(message_of(path), HasSubstr(c.message_part)) << c.name;
    }
}

TEST(PhraseFilesXlsxHostile, DeclaredSizesAreChecked) {
    const TempDir dir;
    const auto parts = minimal_workbook(R"(<row><c t="inlineStr"><is><t>слон</t></is></c></row>)");
    const std::string sheet = "xl/worksheets/sheet1.xml";

    // A header announcing gigabytes is refused before anything is inflated.
    const auto huge = dir.file("huge.xlsx");
    write_zip(huge, parts);
    // Just below 4 GiB, close to the top of the 32-bit size field. The value 0xFFFFFFFF is avoided
    // because ZIP reserves it as the sign that the size is stored in a ZIP64 field.
    testing_io::patch_declared_size(huge, sheet, 0xFFFFFF00u);
    EXPECT_THAT(message_of(huge), HasSubstr("ZIP-бомб"));

    // Data inflating beyond what the header says is cut off at the declared size.
    const auto lying = dir.file("lying.xlsx");
    write_zip(lying, parts);
    // The sheet is longer than 10 bytes, so the header understates it. This is a second copy,
    // because patching changes the file on disk.
    testing_io::patch_declared_size(lying, sheet, 10);
    EXPECT_THAT(message_of(lying), HasSubstr("ZIP-бомб"));
}

// Each limit on its own, made small so the fixtures stay small.
TEST(PhraseFilesXlsxHostile, LimitsAreEnforced) {
    const TempDir dir;
    // One long shared string repeated by every row: a tiny sheet, a huge list.
    std::string rows;
    // 1000 rows pointing at one string of 4096 characters expand to 4,096,000 bytes of phrases.
    for (int i = 1; i <= 1000; ++i) {
        rows += "<row r=\"" + std::to_string(i) + "\"><c t=\"s\"><v>0</v></c></row>";
    }
    auto parts = minimal_workbook(rows);
    parts["xl/sharedStrings.xml"] = "<sst><si><t>" + std::string(4096, 'x') + "</t></si></sst>";
    parts["xl/_rels/workbook.xml.rels"] =
        R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
    const auto path = dir.file("limits.xlsx");
    write_zip(path, parts);
    // Under the default limits the file is read in full, so the refusals below come from the limit
    // each case lowers and not from the file.
    EXPECT_EQ(io::read_xlsx_phrases(path).size(), 1000u);

    struct Case {
        const char* name;
        io::XlsxLimits limits;
        const char* message_part;
    };
    io::XlsxLimits text;
    // 1,048,576 bytes are used up by 256 phrases of 4096, roughly a quarter of the rows. The limit
    // applies to the collected text, not to a part of the archive.
    text.max_phrase_bytes = 1 << 20;
    io::XlsxLimits sheet;
    // A row takes at least 38 characters, so 1000 of them are far beyond 1024.
    sheet.max_sheet_part = 1024;
    io::XlsxLimits strings;
    strings.max_shared_strings_part = 1024;
    io::XlsxLimits whole;
    // The relationships alone are longer than 64 bytes.
    whole.max_whole_part = 64;
    io::XlsxLimits ratio;
    // Both values are needed: the first is the size from which the ratio is examined, the second
    // the ratio allowed. The shared strings pass 1024 bytes, and 4096 equal characters shrink far
    // more than 20 times.
    ratio.ratio_check_from = 1024;
    ratio.max_ratio = 20;
    for (const auto& c : std::vector<Case>{{"phrase text", text, "неправдоподобно"},
                                           {"sheet size", sheet, "ZIP-бомб"},
                                           {"shared strings size", strings, "ZIP-бомб"},
                                           {"workbook size", whole, "ZIP-бомб"},
                                           {"ratio", ratio, "ZIP-бомб"}}) {
        try {
            // Called directly because the limits are passed in here; the tests that use
            // read_phrases_file give it only a path.
            io::read_xlsx_phrases(path, c.limits);
            // ADD_FAILURE notes the failure and continues, so the remaining limits are still
            // tried; FAIL would leave the test.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << c.name;
        }
    }
}

// Plain text, an empty file, a missing file and a foreign archive all give the same message,
// compared here in full.
TEST(PhraseFilesXlsxHostile, NotAnArchive) {
    const TempDir dir;
    const std::string expected =
        "Не удалось открыть XLSX: файл повреждён или не является книгой Excel";
    EXPECT_EQ(message_of(dir.write("text.xlsx", "phrase\nслон\n")), expected);
    EXPECT_EQ(message_of(dir.write("empty.xlsx", "")), expected);
    EXPECT_EQ(message_of(dir.file("missing.xlsx")), expected);
    // A ZIP that is not a workbook at all.
    write_zip(dir.file("other.xlsx"), {{"readme.txt", "hello"}});
    EXPECT_EQ(message_of(dir.file("other.xlsx")), expected);
}

TEST(PhraseFilesXlsx, NumberLiteralsReadAsTheirText) {
    // A literal without point or exponent is treated as an integer: sign and leading zeros are
    // tidied, and 30 digits survive although a double could not hold them. With a point or
    // exponent it becomes a double in its shortest form, so 12.50 gives "12.5" and 1E3 gives
    // "1000.0". Too large turns into "inf", too small into a zero that keeps its sign.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12", "12"},       {"-0", "0"},
        {"+5", "5"},        {"007", "7"},
        {"12.0", "12.0"},   {"12.50", "12.5"},
        {"1E3", "1000.0"},  {"1.5E-5", "1.5e-05"},
        {"1e16", "1e+16"},  {"1e400", "inf"},
        {"-1e400", "-inf"}, {"-1e-400", "-0.0"},
        {" 42 ", "42"},     {"123456789012345678901234567890", "123456789012345678901234567890"},
    };
    for (const auto& [literal, text] : cases) {
        EXPECT_EQ(io::xlsx_number_text(literal), text) << literal;
    }
    // "inf" is refused as input although 1e400 produces it as output. The exception is
    // std::invalid_argument, which is not a std::runtime_error; when a sheet is read, a bad number
    // still reaches message_of as a runtime error with its own text.
    for (const char* bad : {"", "abc", "1.2.3", "12abc", "--1", "inf"}) {
        EXPECT_THROW(io::xlsx_number_text(bad), std::invalid_argument) << bad;
    }
}

// An empty result means the target was refused, so callers must check for it before looking the
// part up.
TEST(PhraseFilesXlsx, PartTargetsResolveInsideTheArchive) {
    struct Case {
        std::string_view source;
        std::string_view target;
        std::string_view part;
    };
    const std::vector<Case> cases = {
        {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl/workbook.xml", "./worksheets/../worksheets//s.xml", "xl/worksheets/s.xml"},
        {"", "xl/workbook.xml", "xl/workbook.xml"},
        {"xl/workbook.xml", "../x.xml", "x.xml"},
        {"xl/workbook.xml", "../../x.xml", ""},
        {"xl/workbook.xml", "C:/Windows/win.ini", ""},
        {"xl/workbook.xml", "http://example.com/s.xml", ""},
        {"xl/workbook.xml", "..\\..\\x.xml", ""},
        {"xl/workbook.xml", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io::resolve_part_target(c.source, c.target), c.part) << c.target;
    }
}

}  // namespace
}  // namespace tallyfern
