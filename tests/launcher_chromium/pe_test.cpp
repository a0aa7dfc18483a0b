/*
 * Checks readPeHeaders and readElfHeader against images made in the test: a well-formed image must
 * give its machine, and for ELF its class, while a damaged one must give the exact error text.
 * Each table row carries a function that makes the image; the test body writes the result to a
 * temporary folder, opens it as an InputFile and compares the outcome. A damaged image is
 * typically a valid one with a single field overwritten through changed(), which ties the expected
 * error to one cause.
 */
#include "launcher/pe.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "launcher/zip.h"
#include "launcher_chromium/fixtures.h"

namespace tallyfern::launcher {
namespace {

using testing::makeElfImage;
using testing::makePeImage;
using testing::PE_COFF;
using testing::PE_OPTIONAL;
using testing::TempDir;
using testing::writeBytes;

// Low byte first, as both formats under test store it: 0x0107 becomes 07 01. The bytes are
// replaced in place, so at + 1 must already lie inside the string.
void set16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
// Low half first: MIB - 10 is 0x000FFFF6 and is stored as F6 FF 0F 00.
void set32(std::string& s, std::size_t at, std::uint32_t v) {
    set16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
    set16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::size_t MIB = 1024 * 1024;

// An empty error marks a row that must succeed, and only then is machine compared. The image is a
// function so that its megabyte exists only while its own test runs.
struct PeCase {
    std::string label;
    std::function<std::string()> image;
    std::uint16_t machine;  // expected when error is empty
    std::string error;
};

// googletest finds this through argument-dependent lookup, so it must stay in PeCase's namespace;
// without it a failing row is not shown by its label.
void PrintTo(const PeCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

class PeHeadersRead : public ::testing::TestWithParam<PeCase> {};

TEST_P(PeHeadersRead, GivesTheMachineOrTheFault) {
    const PeCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / "chrome.exe", c.image());
    // Declared after dir and so destroyed before it, which ends the file's use before the folder
    // is removed.
    InputFile file;
    ASSERT_FALSE(file.open(dir / "chrome.exe").failed());
    auto headers = readPeHeaders(file);
    if (c.error.empty()) {
        // ASSERT leaves the test body on failure, so value() is not reached on a failed result.
        ASSERT_TRUE(headers.ok()) << headers.error().text();
        EXPECT_EQ(headers.value().machine, c.machine);
    } else {
        ASSERT_FALSE(headers.ok());
        EXPECT_EQ(headers.error().text(), c.error);
    }
}

std::string amd64(std::size_t size = MIB) {
    return makePeImage(PE_MACHINE_AMD64, 0x20b, size);
}

// Takes the image by value and returns the edited copy. The ELF table uses it too.
std::string changed(std::string image, const std::function<void(std::string&)>& change) {
    change(image);
    return image;
}

// HeadersOnly is the smallest complete image: optional header at 152, 112 bytes of fields, 16
// directories of 8 bytes and one 40-byte section header end at 432, or 0x1B0. PeOffsetHuge would
// wrap to a small number if header sizes were added in 32 bits. 0xFFFF section headers need
// 2621400 bytes, more than the 1 MiB file.
INSTANTIATE_TEST_SUITE_P(
    Images, PeHeadersRead,
    ::testing::Values(
        PeCase{"Amd64OfOneMiB", [] { return amd64(); }, PE_MACHINE_AMD64, ""},
        PeCase{"Arm64", [] { return makePeImage(PE_MACHINE_ARM64, 0x20b, MIB); }, PE_MACHINE_ARM64,
               ""},
        PeCase{"I386", [] { return makePeImage(PE_MACHINE_I386, 0x10b, MIB); }, PE_MACHINE_I386,
               ""},
        PeCase{"HeadersOnly", [] { return amd64(0x1B0); }, PE_MACHINE_AMD64, ""},
        PeCase{"TooSmallForDosHeader", [] { return std::string("MZ"); }, 0,
               "pe: file too small for a DOS header"},
        PeCase{"NoMz", [] { return changed(amd64(), [](std::string& s) { s[0] = 'Z'; }); }, 0,
               "pe: missing MZ signature"},
        PeCase{"PeOffsetBeyondFile",
               [] { return changed(amd64(), [](std::string& s) { set32(s, 0x3C, MIB - 10); }); }, 0,
               "pe: PE header offset 1048566 lies outside the file"},
        PeCase{"PeOffsetHuge",
               [] { return changed(amd64(), [](std::string& s) { set32(s, 0x3C, 0xFFFFFFF0); }); },
               0, "pe: PE header offset 4294967280 lies outside the file"},
        PeCase{
            "BadSignature",
            [] { return changed(amd64(), [](std::string& s) { s[testing::PE_OFFSET + 3] = 1; }); },
            0, "pe: missing PE signature"},
        PeCase{"NoOptionalHeader",
               [] { return changed(amd64(), [](std::string& s) { set16(s, PE_COFF + 16, 0); }); },
               0, "pe: optional header missing or truncated"},
        PeCase{"OptionalHeaderBeyondFile", [] { return amd64(PE_OPTIONAL + 100); }, 0,
               "pe: optional header missing or truncated"},
        PeCase{
            "UnknownMagic",
            [] { return changed(amd64(), [](std::string& s) { set16(s, PE_OPTIONAL, 0x107); }); },
            0, "pe: unknown optional header magic 0x0107"},
        PeCase{"OptionalHeaderShorterThanItsFields",
               [] { return changed(amd64(), [](std::string& s) { set16(s, PE_COFF + 16, 100); }); },
               0, "pe: optional header truncated"},
        PeCase{"TooManyDataDirectories",
               [] {
                   // The directory count sits at offset 108 in the 64-bit layout. 17 directories
                   // need 112 + 136 = 248 bytes, but the header is 240 long.
                   return changed(amd64(), [](std::string& s) { set32(s, PE_OPTIONAL + 108, 17); });
               },
               0, "pe: data directories exceed the optional header"},
        PeCase{
            "SectionTableBeyondFile",
            [] { return changed(amd64(), [](std::string& s) { set16(s, PE_COFF + 2, 0xFFFF); }); },
            0, "pe: section table truncated"}),
    [](const auto& info) { return info.param.label; });

struct ElfCase {
    std::string label;
    std::function<std::string()> image;
    std::uint8_t elfClass;
    std::uint16_t machine;
    std::string error;
};

void PrintTo(const ElfCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

class ElfHeaderRead : public ::testing::TestWithParam<ElfCase> {};

// Same course as the PE test, with the class compared as well.
TEST_P(ElfHeaderRead, GivesClassAndMachineOrTheFault) {
    const ElfCase& c = GetParam();
    TempDir dir;
    writeBytes(dir / "chrome", c.image());
    InputFile file;
    ASSERT_FALSE(file.open(dir / "chrome").failed());
    auto header = readElfHeader(file);
    if (c.error.empty()) {
        ASSERT_TRUE(header.ok()) << header.error().text();
        EXPECT_EQ(header.value().elfClass, c.elfClass);
        EXPECT_EQ(header.value().machine, c.machine);
    } else {
        ASSERT_FALSE(header.ok());
        EXPECT_EQ(header.error().text(), c.error);
    }
}

std::string x8664() {
    return makeElfImage(2, ELF_MACHINE_X86_64, MIB);
}

// The offsets follow the 64-bit ELF header, which is 64 bytes long, so a cut at 40 is too short.
// Byte 5 is the byte order, 16 the file type and 56 the program header count; 0xFFFF headers of 56
// bytes need 3669960 bytes, past the end of the 1 MiB image.
INSTANTIATE_TEST_SUITE_P(
    Images, ElfHeaderRead,
    ::testing::Values(
        ElfCase{"X8664", [] { return x8664(); }, 2, ELF_MACHINE_X86_64, ""},
        ElfCase{"Aarch64", [] { return makeElfImage(2, ELF_MACHINE_AARCH64, MIB); }, 2,
                ELF_MACHINE_AARCH64, ""},
        ElfCase{"I386", [] { return makeElfImage(1, ELF_MACHINE_I386, MIB); }, 1, ELF_MACHINE_I386,
                ""},
        ElfCase{"TooSmall", [] { return x8664().substr(0, 40); }, 0, 0,
                "elf: file too small for an ELF header"},
        ElfCase{"NoMagic", [] { return changed(x8664(), [](std::string& s) { s[1] = 'X'; }); }, 0,
                0, "elf: missing ELF magic"},
        ElfCase{"BigEndian", [] { return changed(x8664(), [](std::string& s) { s[5] = 2; }); }, 0,
                0, "elf: not a little-endian file"},
        ElfCase{"Relocatable",
                [] { return changed(x8664(), [](std::string& s) { set16(s, 16, 1); }); }, 0, 0,
                "elf: not an executable (type 1)"},
        ElfCase{"ProgramHeadersBeyondFile",
                [] { return changed(x8664(), [](std::string& s) { set16(s, 56, 0xFFFF); }); }, 0, 0,
                "elf: program header table truncated"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace tallyfern::launcher
