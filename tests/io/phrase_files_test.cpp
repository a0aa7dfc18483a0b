/*
 * Checks how phrase lists are read from text and CSV files. Each case writes exact bytes under a
 * chosen name into a temporary folder, passes the path to read_phrases_file and compares the
 * phrases in order. Two helpers turn readable UTF-8 into Windows-1251 or UTF-16LE, so the encoding
 * cases stay legible. Delimiter detection is also tested directly on strings, and the refusal
 * tests compare the error text that message_of returns.
 */
#include "collector/io/phrase_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/io/csv_reader.h"
#include "io_test_support.h"

namespace tallyfern {
namespace {

using testing_io::TempDir;
using Phrases = std::vector<std::string>;

// Windows-1251 bytes of a UTF-8 text made of ASCII and Russian letters.
std::string to_cp1251(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out += utf8[i++];
            continue;
        }
        // Joins five bits of the lead byte with six of the next. For example D0 9A gives (0x10 <<
        // 6) | 0x1A = 0x41A, which the first branch below turns into 0xC0 + 0x0A = 0xCA.
        const char32_t cp = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
        i += 2;
        // The 64 letters from U+0410 to U+044F are contiguous in both encodings and fill
        // 0xC0..0xFF. The letters U+0401 and U+0451 lie outside that run and need their own
        // branches.
        if (cp >= 0x410 && cp <= 0x44F) {
            out += static_cast<char>(0xC0 + (cp - 0x410));
        } else if (cp == 0x401) {
            out += '\xA8';
        } else if (cp == 0x451) {
            out += '\xB8';
        } else {
            // Throwing makes an unsupported character in a fixture fail loudly and not produce
            // wrong bytes. A three-byte lead also ends here, since its five bits give at most
            // 0x3FF.
            throw std::invalid_argument("not in the test's code page subset");
        }
    }
    return out;
}

// UTF-16LE with its byte-order mark, as Windows tools save "Unicode" text (BMP only).
std::string to_utf16le(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t cp = b;
        // Lead bytes are tested from the highest range down, because a three-byte lead would also
        // satisfy the two-byte test.
        if (b >= 0xE0) {
            cp = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            i += 3;
        } else if (b >= 0xC0) {
            cp = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            i += 2;
        } else {
            ++i;
        }
        // Low byte first: D0 BA decodes to 0x43A and is written as 3A 04. ASCII gets a zero high
        // byte.
        out += static_cast<char>(cp & 0xFF);
        out += static_cast<char>(cp >> 8);
    }
    return out;
}

// Turns the outcome into text that can be compared. When nothing is thrown the result is a fixed
// string, so a file wrongly accepted shows up as a plain mismatch.
std::string message_of(const std::filesystem::path& path) {
    try {
        read_phrases_file(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// One file and its expected phrases. The extension in file_name selects the reader, so it is part
// of the case, and bytes are written to disk unchanged.
struct FileCase {
    // Also becomes the suffix of the generated test name, so it must be unique within its suite
    // and consist of letters, digits and underscores.
    const char* name;
    std::string file_name;
    std::string bytes;
    Phrases phrases;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FileCase. Without it a failure would print the raw bytes of the structure.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class PhraseFilesRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(PhraseFilesRead, GivesPhrasesInFileOrder) {
    const TempDir dir;
    const auto& c = GetParam();
    // The comparison covers order and repetition as well as content, so a reader that sorted or
    // removed duplicates would fail.
    EXPECT_EQ(read_phrases_file(dir.write(c.file_name, c.bytes)), c.phrases);
}

// CRLF, lone CR and LF each end a line, and the last line needs no ending. Blanks are normalised
// before empty lines are dropped, so a line holding just a tab disappears. No-break space and em
// space count as blanks, but the zero-width space U+200B does not and stays inside the phrase.
INSTANTIATE_TEST_SUITE_P(
    Txt, PhraseFilesRead,
    ::testing::Values(FileCase{"bom_and_line_ends",
                               "a.txt",
                               "\xEF\xBB\xBF"
                               "один\r\nдва\rтри\nчетыре",
                               {"один", "два", "три", "четыре"}},
                      FileCase{"blank_lines_dropped_duplicates_kept",
                               "a.txt",
                               "\n  \nслон\n\t\nслон\n\n",
                               {"слон", "слон"}},
                      FileCase{"whitespace_normalised",
                               "a.txt",
                               "  купить \t  слона  \nno\xC2\xA0"
                               "break\xE2\x80\x83space\nzero\xE2\x80\x8Bwidth",
                               {"купить слона", "no break space", "zero\xE2\x80\x8Bwidth"}},
                      FileCase{"invalid_bytes_replaced",
                               "a.txt",
                               "ab\xFF"
                               "c\n\xC0\n",
                               {"ab\xEF\xBF\xBD"
                                "c",
                                "\xEF\xBF\xBD"}},
                      FileCase{"list_and_capital_extension", "A.LIST", "x\ny", {"x", "y"}},
                      FileCase{"capital_txt", "B.TXT", "x", {"x"}},
                      FileCase{"empty_file", "e.txt", "", {}},
                      FileCase{"utf16_unicode_text",
                               "u.txt",
                               to_utf16le("купить слона\r\nёлка\r\n"),
                               {"купить слона", "ёлка"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A recognised header picks the phrase column and is not returned itself; it matches regardless of
// case and repeated blanks. With no header, the first column is read from the first row. An
// unquoted delimiter still splits: in "купить, дешево,3" the phrase cell is just "купить", while
// the quoted "продать, быстро" stays whole. A line break inside quotes belongs to the cell and
// becomes a space.
INSTANTIATE_TEST_SUITE_P(
    Csv, PhraseFilesRead,
    ::testing::Values(
        // A header with two blanks inside and a second heading: its column from row 2 on.
        FileCase{"semicolon_header",
                 "k.csv",
                 "Ключевое  слово;Частота\nкупить слона;10\nпродать слона;5\n",
                 {"купить слона", "продать слона"}},
        FileCase{"comma_header_in_second_column",
                 "k.csv",
                 "id,Phrase\n1,купить слона\n2,\"продать, дорого\"\n",
                 {"купить слона", "продать, дорого"}},
        // Ten rows agree on the cell count; the one without a phrase cell is skipped.
        FileCase{"short_row_skipped",
                 "k.csv",
                 "a;b;Фраза\n1;2;p1\n1;2;p2\n1;2;p3\n1;2;p4\n1;2;p5\n1;2;p6\n1;2;p7\n1;2;p8\n1;2;"
                 "p9\n1;2\n",
                 {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}},
        FileCase{"tab_header_upper_case",
                 "k.tsv",
                 "ЗАПРОС\tчастота\nслон\t1\nкот\t2\n",
                 {"слон", "кот"}},
        FileCase{"no_header_first_row_is_data", "k.csv", "слон;1\nкот;2\n", {"слон", "кот"}},
        FileCase{"quoted_cells",
                 "k.csv",
                 "фраза;n\n\"купить \"\"слона\"\"\";1\n\"первая\nвторая\";2\n\"a;b\";3\n",
                 {"купить \"слона\"", "первая вторая", "a;b"}},
        FileCase{"blank_before_quote", "k.csv", "id; Фраза\n1; \"b; c\"\n2; d\n", {"b; c", "d"}},
        // Only some lines hold a comma: no delimiter is consistent, so whole lines are phrases.
        FileCase{"undetected_falls_back_to_semicolon",
                 "k.csv",
                 "купить слона, недорого\nпродать слона\nкупить кота\n",
                 {"купить слона, недорого", "продать слона", "купить кота"}},
        // One irregular row defeats detection; the header beside its comma names the delimiter.
        FileCase{"irregular_rows_header_names_comma",
                 "k.csv",
                 "ЗАПРОС,частота\nкупить, дешево,3\n\"продать, быстро\",4\n",
                 {"купить", "продать, быстро"}},
        FileCase{"irregular_rows_header_names_tab",
                 "k.tsv",
                 "n\tФраза\n1\tслон\n2\tкот\tx\ty\n",
                 {"слон", "кот"}},
        // Without a recognised header the irregular file is still read line by line.
        FileCase{"irregular_rows_without_header",
                 "k.csv",
                 "слон,1\nкупить, дешево,3\nкот,2,4,5\n",
                 {"слон,1", "купить, дешево,3", "кот,2,4,5"}},
        // Russian decimal commas are as regular as the semicolons; the semicolon wins.
        FileCase{"semicolon_beats_decimal_commas",
                 "k.csv",
                 "Фраза;Доля\nслон;1,5\nкот;2,5\n",
                 {"слон", "кот"}},
        FileCase{
            "bom_crlf_blank_lines", "k.csv", "\xEF\xBB\xBFquery,x\r\n\r\nслон,1\r\n\r\n", {"слон"}},
        FileCase{"header_only", "k.csv", "phrase;freq\n", {}}, FileCase{"empty", "k.csv", "", {}},
        FileCase{"windows_1251",
                 "k.csv",
                 to_cp1251("Фраза;Частота\r\nкупить ёлку;10\r\nЁлка живая;5\r\n"),
                 {"купить ёлку", "Ёлка живая"}},
        FileCase{
            "utf16_unicode_text", "k.tsv", to_utf16le("Запрос\tЧастота\r\nслон\t1\r\n"), {"слон"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhraseFilesCsv, DelimiterDetection) {
    struct Case {
        std::string text;
        std::optional<char> delimiter;
    };
    // A delimiter must occur regularly over the rows: in the case with a comma on one line of four
    // there is no answer. Nullopt is distinct from a default, so the caller can tell that
    // detection failed and fall back.
    const std::vector<Case> cases = {
        {"a,b\nc,d\n", ','},
        {"a;b\nc;d\n", ';'},
        {"a\tb\nc\td\n", '\t'},
        {"\"x;y\",b\n\"z;w\",c\n", ','},  // semicolons only inside quotes
        {"a\nb\nc\n", std::nullopt},
        {"a,b\nc\nd\ne\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(io::sniff_csv_delimiter(c.text), c.delimiter) << c.text;
}

TEST(PhraseFilesCsv, DetectionLooksAtTheFirst5000Characters) {
    // 7000 characters of semicolon rows, then comma rows: only the former are in the sample,
    // while the whole text has no consistent delimiter.
    std::string text;
    // Each row is 7 characters in 11 bytes, so the change to commas lies well beyond 5000 whether
    // characters or bytes are counted.
    for (int i = 0; i < 1000; ++i) text += "слон;1\n";
    for (int i = 0; i < 1000; ++i) text += "кот,2\n";
    EXPECT_EQ(io::sniff_csv_delimiter(text), ';');
}

TEST(PhraseFilesCsv, UndecodableBytesFail) {
    const TempDir dir;
    // Invalid UTF-8 and holding 0x98, which Windows-1251 leaves undefined.
    EXPECT_EQ(message_of(dir.write("bad.csv", "\xFF\x98;1\n")), "Не удалось прочитать CSV");
    // A missing CSV gives the same message as an undecodable one, unlike a missing text file,
    // whose message includes its name.
    EXPECT_EQ(message_of(dir.file("missing.csv")), "Не удалось прочитать CSV");
}

TEST(PhraseFilesRead, UnsupportedExtensionsAreRefused) {
    const TempDir dir;
    // The files exist and hold readable text, so the name alone causes the refusal. For
    // "a.csv.bak" the last extension decides, and a name without one is refused too.
    for (const char* name : {"a.xls", "a.docx", "noext", "a.csv.bak"}) {
        EXPECT_EQ(message_of(dir.write(name, "x")), "Поддерживаются TXT, CSV, TSV и XLSX") << name;
    }
}

TEST(PhraseFilesRead, UnreadableTextFileFailsWithItsName) {
    const TempDir dir;
    EXPECT_THAT(message_of(dir.file("missing.txt")), ::testing::HasSubstr("missing.txt"));
    // A directory exists and has an accepted extension but cannot be read as text, so checking
    // that the path exists would not be enough to pass.
    std::filesystem::create_directory(dir.file("folder.txt"));
    EXPECT_THAT(message_of(dir.file("folder.txt")),
                ::testing::StartsWith("Не удалось прочитать файл"));
}

}  // namespace
}  // namespace tallyfern
