/*
 * Exercises extractZipSafe, checkZipArchive and ZipArchive on archives written to a temporary
 * folder. A test describes entries in a FixtureArchive, may override what the archive records
 * about them, has writeZipFixture produce the file, and then compares the extracted tree or the
 * exact error text. The checks differ in when they act: a broken directory is refused on opening,
 * limits and overlaps before the first write, and names, sizes and checksums while entries are
 * extracted in order. Files from earlier entries can therefore remain after a name is refused.
 */
#include "launcher/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "launcher_chromium/fixtures.h"
#include "launcher_chromium/zip_writer.h"

namespace tallyfern::launcher {
namespace {

using testing::fileEntry;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::folderEntry;
using testing::listTree;
using testing::pathExists;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;
using testing::writeZipFixture;

// A text long enough to be compressed over several deflate blocks and 64 KiB chunks.
std::string sampleText(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919) + "\n";
    s.resize(size);
    return s;
}

// error is compared in full, including the name as stored. written is read only when error is
// empty, and differs from stored where the name is normalized.
struct HostileCase {
    std::string stored;
    std::string error;    // "" when the entry is written
    std::string written;  // where, relative to the destination
};

// The suite has no name generator, because stored names hold characters that googletest does not
// allow in test names. The cases are only numbered, and this output tells which name failed.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << '"' << c.stored << '"';
}

class ZipHostileNames : public ::testing::TestWithParam<HostileCase> {};

// Every entry name is checked before anything is written for it; an unsafe one stops the
// extraction after the entries before it and writes nothing outside the destination.
TEST_P(ZipHostileNames, ExtractsInsideOrStopsWithTheExactError) {
    const HostileCase& c = GetParam();
    TempDir dir;
    const std::string archive = dir / "a.zip";
    // Two levels deep on purpose: a file that climbed out by one or two levels would land in box
    // or beside the archive, still within the temporary folder, where the listing at the end finds
    // it.
    const std::string destination = dir / "box/dest";
    FixtureArchive zip;
    // The name under test sits between two harmless entries, so the result shows both that
    // extraction got as far as it and whether it went on afterwards.
    zip.entries.push_back(fileEntry("first.txt", "first"));
    FixtureEntry hostile = fileEntry(c.stored, "payload");
    zip.entries.push_back(hostile);
    zip.entries.push_back(fileEntry("after.txt", "after"));
    writeZipFixture(archive, zip);

    Error err = extractZipSafe(archive, destination);

    // Expected in both outcomes: entries are written one by one, and a later refusal does not take
    // back earlier files.
    EXPECT_EQ(readBytes(destination + "/first.txt"), "first");
    if (c.error.empty()) {
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(readBytes(destination + "/" + c.written), "payload");
        EXPECT_EQ(readBytes(destination + "/after.txt"), "after");
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), c.error);
        EXPECT_FALSE(pathExists(destination + "/after.txt"));
    }
    // Nothing beside the destination or the archive.
    for (const std::string& name : listTree(dir.path())) {
        // rfind with position 0 is a starts-with test. box itself is listed because it is the
        // parent of the destination.
        EXPECT_TRUE(name == "a.zip" || name == "box" || name.rfind("box/dest", 0) == 0) << name;
    }
}

const std::string UNSAFE = "небезопасный путь в ZIP: ";
const std::string ESCAPES = "путь ZIP выходит за каталог назначения: ";

// Names are resolved before the verdict. "a/../b.txt" becomes b.txt and is written, while "a/..",
// "." and "" leave no name below the destination and are refused. The ESCAPES text is expected
// where nothing but ".." remains, as in "a/b/../../..", and the UNSAFE text where a name follows
// the climb. One leading separator is dropped; two mark a network path. Device names match without
// regard to case and only as a whole, so con.txt is refused but console.txt is not.
INSTANTIATE_TEST_SUITE_P(
    Names, ZipHostileNames,
    ::testing::Values(
        HostileCase{"../evil.txt", UNSAFE + "../evil.txt", ""},
        HostileCase{"a/../../evil.txt", UNSAFE + "a/../../evil.txt", ""},
        HostileCase{"/evil.txt", "", "evil.txt"}, HostileCase{"..", ESCAPES + "..", ""},
        HostileCase{"a/../b.txt", "", "b.txt"}, HostileCase{"./", UNSAFE + "./", ""},
        HostileCase{"", UNSAFE, ""}, HostileCase{".", UNSAFE + ".", ""},
        HostileCase{"a/..", UNSAFE + "a/..", ""},
        HostileCase{"a/b/../../..", ESCAPES + "a/b/../../..", ""},
        HostileCase{"../../evil.txt", UNSAFE + "../../evil.txt", ""},
        // The backslash is a separator on every platform.
        HostileCase{"..\\evil.txt", UNSAFE + "..\\evil.txt", ""},
        HostileCase{"a\\..\\..\\evil.txt", UNSAFE + "a\\..\\..\\evil.txt", ""},
        HostileCase{"\\evil.txt", "", "evil.txt"}, HostileCase{"a\\b\\c.txt", "", "a/b/c.txt"},
        HostileCase{"a//b/./c.txt", "", "a/b/c.txt"},
        // Drive letters, drive-relative names, UNC and device prefixes, stream names.
        HostileCase{"C:\\evil.txt", UNSAFE + "C:\\evil.txt", ""},
        HostileCase{"c:/evil.txt", UNSAFE + "c:/evil.txt", ""},
        HostileCase{"C:evil.txt", UNSAFE + "C:evil.txt", ""},
        HostileCase{"\\\\server\\share\\evil.txt", UNSAFE + "\\\\server\\share\\evil.txt", ""},
        HostileCase{"//server/share/evil.txt", UNSAFE + "//server/share/evil.txt", ""},
        HostileCase{"\\\\?\\C:\\evil.txt", UNSAFE + "\\\\?\\C:\\evil.txt", ""},
        HostileCase{"a/b.txt:stream", UNSAFE + "a/b.txt:stream", ""},
        // Elements that Windows would shorten to "..".
        HostileCase{".../evil.txt", UNSAFE + ".../evil.txt", ""},
        HostileCase{".. /evil.txt", UNSAFE + ".. /evil.txt", ""},
        HostileCase{"a/evil.txt.", UNSAFE + "a/evil.txt.", ""},
        // Device names, with or without an extension.
        HostileCase{"a/NUL", UNSAFE + "a/NUL", ""}, HostileCase{"con.txt", UNSAFE + "con.txt", ""},
        HostileCase{"a/Com1.log", UNSAFE + "a/Com1.log", ""},
        HostileCase{"a/lpt9", UNSAFE + "a/lpt9", ""},
        HostileCase{"a/console.txt", "", "a/console.txt"}, HostileCase{"a/com10", "", "a/com10"}));

// One archive mixes folders, deflated, stored and empty files, and Unix modes, so that each kind
// is also read after entries of other kinds.
TEST(ZipExtract, WritesFoldersFilesAndLinksAsPlainFiles) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    const std::string big = sampleText(300 * 1024);
    FixtureArchive zip;
    zip.entries.push_back(folderEntry("top/"));
    zip.entries.push_back(folderEntry("top/empty/"));
    // The name has no trailing slash. Only the DOS directory attribute 0x10, together with the DOS
    // origin, marks this entry as a folder.
    FixtureEntry dosFolder = fileEntry("top/dos", "");
    dosFolder.method = 0;
    dosFolder.versionMadeBy = testing::ZIP_MADE_BY_DOS;
    dosFolder.externalAttributes = 0x10;
    zip.entries.push_back(dosFolder);
    zip.entries.push_back(fileEntry("top/deflated.txt", big));
    // The explicit length is needed: the text starts with a NUL byte, and without it the string
    // would be empty.
    FixtureEntry stored = fileEntry("top/stored.bin", std::string("\0\1\2\3", 4));
    stored.method = 0;
    zip.entries.push_back(stored);
    zip.entries.push_back(fileEntry("top/zero.txt", ""));
    FixtureEntry runnable = fileEntry("top/run.sh", "#!/bin/sh\n");
    // For Unix entries the upper 16 bits hold the file mode: 0100000 for a regular file, 06000 for
    // setuid and setgid, 0777 for the permissions.
    runnable.externalAttributes = 0106777u << 16;  // setuid, setgid, world-writable
    zip.entries.push_back(runnable);
    FixtureEntry plain = fileEntry("top/plain.txt", "plain");
    plain.externalAttributes = 0100666u << 16;
    zip.entries.push_back(plain);
    // 0120000 is the symbolic link type, and a link's content is its target. Creating a real link
    // would let the archive point outside the destination.
    FixtureEntry link = fileEntry("top/link", "/etc/passwd");
    link.method = 0;
    link.externalAttributes = 0120777u << 16;
    zip.entries.push_back(link);
    writeZipFixture(archive, zip);

    ASSERT_FALSE(extractZipSafe(archive, dir / "out").failed());

    EXPECT_EQ(listTree(dir / "out"),
              (std::vector<std::string>{"top", "top/deflated.txt", "top/dos", "top/empty",
                                        "top/link", "top/plain.txt", "top/run.sh", "top/stored.bin",
                                        "top/zero.txt"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out/top/dos"));
    EXPECT_EQ(readBytes(dir / "out/top/deflated.txt"), big);
    EXPECT_EQ(readBytes(dir / "out/top/stored.bin"), std::string("\0\1\2\3", 4));
    EXPECT_EQ(readBytes(dir / "out/top/zero.txt"), "");
    // Stored permissions are not applied beyond keeping a program runnable, and a link entry is
    // a file holding the link's text.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can only be read by setting it, hence the pair of calls that puts the old value back.
    // The expected modes depend on it: with a mask of 077, 0755 becomes 0700.
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "out/top/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
    ASSERT_EQ(::lstat((dir / "out/top/plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
    // lstat does not follow links. With stat, a real link to an existing file would also look like
    // a regular file and the check would prove nothing.
    ASSERT_EQ(::lstat((dir / "out/top/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readBytes(dir / "out/top/link"), "/etc/passwd");
}

// Each variant gets its own folder. The 3 MiB gap means the directory does not directly follow the
// entry data, so it has to be found through the recorded offset, in the classic and in the ZIP64
// form.
TEST(ZipExtract, ReadsZip64ArchivesAndArchivesWithPaddingBeforeTheDirectory) {
    for (bool zip64 : {false, true}) {
        TempDir dir;
        FixtureArchive zip;
        zip.zip64 = zip64;
        zip.gapBeforeDirectory = 3 * 1024 * 1024;
        zip.entries.push_back(fileEntry("a/one.txt", "one"));
        FixtureEntry zeros = fileEntry("a/zeros.bin", "");
        // 5 MiB is exactly 80 chunks of 64 KiB; the 17 extra bytes force a short last chunk. Only
        // the size of this file is compared.
        zeros.zeros = 5 * 1024 * 1024 + 17;
        zip.entries.push_back(zeros);
        writeZipFixture(dir / "a.zip", zip);

        ASSERT_FALSE(extractZipSafe(dir / "a.zip", dir / "out").failed()) << zip64;
        EXPECT_EQ(readBytes(dir / "out/a/one.txt"), "one");
        EXPECT_EQ(std::filesystem::file_size(dir / "out/a/zeros.bin"), 5u * 1024 * 1024 + 17);
    }
}

// Entries whose size is a whole number of copy chunks end exactly when the output buffer is
// full; the end of the deflate stream may only be seen by one more call without input.
TEST(ZipExtract, EntriesEndingOnChunkBoundaries) {
    // A fixed seed gives the same bytes on each run, and unsigned overflow simply wraps. Every
    // third byte is 'a', which leaves a little to compress among bytes that otherwise hardly
    // repeat, a different load for the decoder than the regular text.
    std::string noise;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < 4 * 65536 + 1; ++i) {
        x = x * 1103515245 + 12345;
        noise += static_cast<char>(i % 3 == 0 ? 'a' : (x >> 16) & 0xFF);
    }
    // One byte below, at and above a 64 KiB chunk, then larger multiples and one byte past four
    // chunks. 65537 leaves a single byte for the second chunk. The largest size equals the length
    // of noise, so substr never returns less than asked.
    for (std::size_t size : {65535u, 65536u, 65537u, 2u * 65536, 3u * 65536, 4u * 65536 + 1}) {
        TempDir dir;
        FixtureArchive zip;
        zip.entries.push_back(fileEntry("text.txt", sampleText(size)));
        zip.entries.push_back(fileEntry("noise.bin", noise.substr(0, size)));
        writeZipFixture(dir / "a.zip", zip);
        Error err = extractZipSafe(dir / "a.zip", dir / "out");
        ASSERT_FALSE(err) << size << ": " << err.text();
        EXPECT_EQ(readBytes(dir / "out/text.txt"), sampleText(size));
        EXPECT_EQ(readBytes(dir / "out/noise.bin"), noise.substr(0, size));
    }
}

// The first entry makes "a" a file, so the folder that "a/b.txt" needs cannot be created. Only
// part of the path is compared, because the folder in front of it is temporary.
TEST(ZipExtract, AFileWhereAFolderIsNeededFailsWithTheCreationError) {
    TempDir dir;
    FixtureArchive zip;
    zip.entries.push_back(fileEntry("a", "file"));
    zip.entries.push_back(fileEntry("a/b.txt", "inside"));
    writeZipFixture(dir / "a.zip", zip);
    Error err = extractZipSafe(dir / "a.zip", dir / "out");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("/out/a"), std::string::npos) << err.text();
}

// The entry is complete, with its false values already set; error is the full text expected from
// extraction.
struct CorruptCase {
    std::string label;
    FixtureEntry entry;
    std::string error;
};

void PrintTo(const CorruptCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

// Starts from a valid entry of 102400 bytes and lets the case falsify it. Values such as crc or
// uncompressedSize alter what the archive records, not the data, so the two disagree.
FixtureEntry corrupt(std::function<void(FixtureEntry&)> change) {
    FixtureEntry e = fileEntry("data.txt", sampleText(100 * 1024));
    change(e);
    return e;
}

class ZipCorruptEntries : public ::testing::TestWithParam<CorruptCase> {};

// Recorded sizes and checksums are checked against the data; the archive still opens.
TEST_P(ZipCorruptEntries, FailWhileExtracting) {
    const CorruptCase& c = GetParam();
    TempDir dir;
    FixtureArchive zip;
    zip.entries.push_back(c.entry);
    writeZipFixture(dir / "a.zip", zip);
    // This must succeed, or the case would not reach the extraction checks. It also shows that a
    // passing checkZipArchive does not prove that the entries can be extracted.
    ASSERT_FALSE(checkZipArchive(dir / "a.zip").failed());
    Error err = extractZipSafe(dir / "a.zip", dir / "out");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
}

// The size cases miss the real 102400 bytes by one in each direction, which gives two different
// errors: too little data shows at the end, too much as soon as the recorded size is exceeded. An
// offset of 5 points into the middle of the first local header, where no signature is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipCorruptEntries,
    ::testing::Values(
        CorruptCase{"Crc", corrupt([](FixtureEntry& e) { e.crc = 0x12345678; }),
                    "zip: checksum error"},
        CorruptCase{"SizeTooLarge",
                    corrupt([](FixtureEntry& e) { e.uncompressedSize = 100 * 1024 + 1; }),
                    "zip: entry size does not match the recorded size"},
        CorruptCase{"SizeTooSmall",
                    corrupt([](FixtureEntry& e) { e.uncompressedSize = 100 * 1024 - 1; }),
                    "zip: entry is larger than its recorded size"},
        CorruptCase{"CompressedTooSmall", corrupt([](FixtureEntry& e) { e.compressedSize = 100; }),
                    "zip: entry data is truncated or corrupt"},
        CorruptCase{"StoredSizesDiffer", corrupt([](FixtureEntry& e) {
                        // A stored entry must have equal sizes; here 102400 bytes of data stand
                        // against a recorded 10.
                        e.method = 0;
                        e.uncompressedSize = 10;
                    }),
                    "zip: stored entry sizes do not match"},
        CorruptCase{"NotDeflate", corrupt([](FixtureEntry& e) {
                        // Method 0 makes the writer store the bytes raw, while the recorded method
                        // 8 makes the reader inflate them. In 0xff the low three bits are set:
                        // last block, and block type 3, which deflate reserves.
                        e.content = "\xff\xff\xff\xff\xff";
                        e.method = 0;
                        e.recordedMethod = 8;
                        e.uncompressedSize = 100;
                    }),
                    "zip: corrupt compressed data: invalid block type"},
        CorruptCase{"Method", corrupt([](FixtureEntry& e) { e.method = 12; }),
                    "zip: unsupported compression algorithm"},
        CorruptCase{"Encrypted", corrupt([](FixtureEntry& e) { e.flags = 1; }),
                    "zip: encrypted entries are not supported"},
        CorruptCase{"LocalHeaderMissing", corrupt([](FixtureEntry& e) { e.localHeaderOffset = 5; }),
                    "zip: not a valid zip file"},
        CorruptCase{"DataBeyondDirectory",
                    corrupt([](FixtureEntry& e) { e.compressedSize = 10 * 1024 * 1024; }),
                    "zip: entry data lies outside the archive"}),
    [](const auto& info) { return info.param.label; });

// Names that are not UTF-8: CP437 without the UTF-8 flag (the ZIP rule), refused as unsafe with
// a false flag; never an exception, whatever the platform's path conversion thinks of them.
TEST(ZipNames, NonUtf8NamesAreCp437OrRefused) {
    struct Case {
        const char* label;
        std::string stored;
        std::uint16_t flags;
        std::string written;  // "" when refused
        std::string error;
    };
    // A name that is valid UTF-8 is taken as such with or without the flag. Other bytes are read
    // as CP437 if the flag is clear, so 0x82 becomes é. With the flag set the name is refused, and
    // the message shows U+FFFD (EF BF BD) for each of the three bad bytes. The last row shows that
    // a CP437 name goes through the same path check after decoding.
    const Case cases[] = {
        {"CP437 name", "dir/caf\x82 \x8e\x99.txt", 0, "dir/café ÄÖ.txt", ""},
        {"CP437 box drawing and n-bar", "\xc9\xcd\xbb\xfe.txt", 0, "╔═╗■.txt", ""},
        {"UTF-8 name without the flag", "папка/файл.txt", 0, "папка/файл.txt", ""},
        {"UTF-8 name with the flag", "папка/файл.txt", 0x800, "папка/файл.txt", ""},
        {"false UTF-8 flag", "dir/\xcf\xf0\xe8.txt", 0x800, "",
         "небезопасный путь в ZIP: dir/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        {"CP437 name that climbs out", "..\\\x82.txt", 0, "", "небезопасный путь в ZIP: ..\\é.txt"},
    };
    for (const Case& c : cases) {
        // Adds the label to any failure inside the loop, which would otherwise not tell the rows
        // apart.
        SCOPED_TRACE(c.label);
        TempDir dir;
        FixtureArchive zip;
        FixtureEntry entry = fileEntry(c.stored, "payload");
        entry.flags = c.flags;
        zip.entries.push_back(entry);
        writeZipFixture(dir / "a.zip", zip);
        Error err = extractZipSafe(dir / "a.zip", dir / "out");
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(readBytes(dir / ("out/" + c.written)), "payload");
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), c.error);
            // The refused entry is the only one, so not even the destination folder may have been
            // created.
            EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"a.zip"});
        }
    }
}

// A small archive must not expand past the ceilings: entries sharing data, too many entries,
// too many bytes. Each is refused before anything is written.
TEST(ZipLimitsAndLayout, RefusesOverlapsAndArchivesPastTheCeilings) {
    struct Case {
        const char* label;
        std::function<void(FixtureArchive&)> build;
        ZipLimits limits;
        std::string error;  // "" when extracted
    };
    // Three entries of 1000 bytes give exact totals. Limits of 3 entries and 3000 bytes still
    // pass, so both are inclusive; 2 entries or 2999 bytes do not.
    auto three = [](FixtureArchive& zip) {
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            zip.entries.push_back(fileEntry(name, sampleText(1000)));
    };
    const Case cases[] = {
        {"three entries within the limits", three, ZipLimits{3, 3000}, ""},
        {"one entry too many", three, ZipLimits{2, 1u << 20},
         "zip: too many entries: 3 (at most 2)"},
        {"one byte too many", three, ZipLimits{10, 2999},
         "zip: the entries would expand past 2999 bytes"},
        {"a recorded size near the 64-bit limit",
         [](FixtureArchive& zip) {
             // A size this large can only be recorded in ZIP64 form. It is 2^64 - 6, so a plain
             // 64-bit sum with the 100 bytes of b.txt would wrap to 94 and slip under the limit.
             zip.zip64 = true;
             FixtureEntry e = fileEntry("a.txt", "x");
             e.uncompressedSize = ~0ull - 5;
             zip.entries.push_back(e);
             zip.entries.push_back(fileEntry("b.txt", sampleText(100)));
         },
         ZipLimits{}, "zip: the entries would expand past 4294967296 bytes"},
        {"every entry pointing at the same data",
         [](FixtureArchive& zip) {
             // The copies have the same content as the first entry, so their sizes and checksums
             // agree with the shared data. Offset 0 is the first local header, and the 15000 bytes
             // in total stay far below the default limit, which leaves the overlap as the only
             // reason to refuse.
             FixtureEntry first = fileEntry("a.txt", sampleText(5000));
             zip.entries.push_back(first);
             for (const char* name : {"b.txt", "c.txt"}) {
                 FixtureEntry copy = fileEntry(name, sampleText(5000));
                 copy.localHeaderOffset = 0;
                 zip.entries.push_back(copy);
             }
         },
         ZipLimits{}, "zip: entries overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        FixtureArchive zip;
        c.build(zip);
        writeZipFixture(dir / "a.zip", zip);
        Error err = extractZipSafe(dir / "a.zip", dir / "out", c.limits);
        if (c.error.empty()) {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(readBytes(dir / "out/c.txt"), sampleText(1000));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), c.error);
            // Unlike an unsafe name, which leaves earlier files behind, these faults are found
            // before the destination is created.
            EXPECT_FALSE(pathExists(dir / "out"));
        }
    }
}

TEST(ZipOpen, RejectsTruncatedAndForeignFiles) {
    TempDir dir;
    FixtureArchive zip;
    zip.entries.push_back(fileEntry("one.txt", sampleText(5000)));
    zip.entries.push_back(fileEntry("two.txt", sampleText(5000)));
    writeZipFixture(dir / "good.zip", zip);
    const std::string good = readBytes(dir / "good.zip");
    // The undamaged archive has to pass first, so that the failures below come from the damage
    // alone.
    ASSERT_FALSE(checkZipArchive(dir / "good.zip").failed());

    // The end record is 22 bytes long and comes last. Cutting one byte leaves it incomplete;
    // cutting 30 removes it together with the last 8 bytes of the directory.
    std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"text", "this is not an archive at all, just some text that is long enough"},
        {"end record only cut", good.substr(0, good.size() - 1)},
        {"directory cut", good.substr(0, good.size() - 30)},
        {"half", good.substr(0, good.size() / 2)},
        {"end record of an empty archive cut", std::string("PK\x05\x06", 4)},
    };
    // An end record whose directory lies beyond the file.
    std::string beyond = good;
    // The directory offset takes bytes 16 to 19 of the end record, so its highest byte is third
    // from the end. 0x7f there puts the directory near 2 GiB.
    beyond[beyond.size() - 3] = '\x7f';
    bad.emplace_back("directory offset beyond the file", beyond);
    // An end record that counts more entries than the directory holds.
    std::string extra = good;
    // The total count and the count for this disk, both 2 before, are raised to 3 together, so
    // they still agree and only the directory contradicts them.
    extra[extra.size() - 12] = 3;
    extra[extra.size() - 14] = 3;
    bad.emplace_back("count too large", extra);

    for (const auto& [label, bytes] : bad) {
        writeBytes(dir / "bad.zip", bytes);
        Error err = checkZipArchive(dir / "bad.zip");
        ASSERT_TRUE(err) << label;
        EXPECT_EQ(err.text(), "zip: not a valid zip file") << label;
    }

    // A file that cannot be opened is reported with its name, not as an invalid archive. A folder
    // given as the archive has to fail as well.
    Error missing = checkZipArchive(dir / "missing.zip");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing.text().find("missing.zip"), std::string::npos);
    EXPECT_TRUE(checkZipArchive(dir.path()).failed());
}

TEST(ZipOpen, ReadsTheDirectoryInOrderWithAnArchiveComment) {
    TempDir dir;
    FixtureArchive zip;
    zip.entries.push_back(fileEntry("b.txt", "b"));
    zip.entries.push_back(folderEntry("a/"));
    writeZipFixture(dir / "a.zip", zip);
    // Append a comment to the end record.
    std::string bytes = readBytes(dir / "a.zip");
    // The last two bytes of the end record hold the comment length, and 7 is the length of
    // "comment". It is set before appending because the position is counted from the end. The
    // record is then no longer the last 22 bytes, so the reader has to search backwards for it.
    bytes[bytes.size() - 2] = 7;
    bytes += "comment";
    writeBytes(dir / "a.zip", bytes);

    ZipArchive archive;
    ASSERT_FALSE(archive.open(dir / "a.zip").failed());
    // "b.txt" was added before "a/", so a sorted list would fail here. The folder keeps its
    // trailing slash in name.
    ASSERT_EQ(archive.entries().size(), 2u);
    EXPECT_EQ(archive.entries()[0].name, "b.txt");
    EXPECT_FALSE(archive.entries()[0].isDirectory());
    EXPECT_EQ(archive.entries()[1].name, "a/");
    EXPECT_TRUE(archive.entries()[1].isDirectory());
}

}  // namespace
}  // namespace tallyfern::launcher
