#include "launcher/pe.h"

#include "launcher/file_streams.h"
#include "launcher/little_endian.h"

namespace tallyfern::launcher {

namespace {

constexpr std::uint64_t DOS_HEADER_SIZE = 64;
constexpr std::uint64_t COFF_HEADER_SIZE = 20;
constexpr std::uint64_t SECTION_HEADER_SIZE = 40;
// Both sizes count the optional header up to the data directories, whose number is the last four
// bytes of that part.
constexpr std::uint64_t PE32_FIXED_SIZE = 96;
constexpr std::uint64_t PE32_PLUS_FIXED_SIZE = 112;

// True when [offset, offset + length) lies inside a file of the given size.
bool inside(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    // Written without offset + length, which could wrap for huge values. The first test keeps the
    // subtraction from going below zero: size 100, offset 90, length 20 compares 20 with 10 and
    // fails.
    return offset <= size && length <= size - offset;
}

}  // namespace

Result<PeHeaders> readPeHeaders(InputFile& file) {
    const std::uint64_t size = file.size();
    unsigned char dos[DOS_HEADER_SIZE];
    if (size < DOS_HEADER_SIZE) return Error("pe: file too small for a DOS header");
    if (Error err = file.readAt(0, dos, sizeof dos)) return err;
    if (dos[0] != 'M' || dos[1] != 'Z') return Error("pe: missing MZ signature");

    PeHeaders h;
    h.peOffset = le32(dos + 0x3C);
    if (!inside(size, h.peOffset, 4 + COFF_HEADER_SIZE)) {
        return errorf("pe: PE header offset %d lies outside the file", h.peOffset);
    }
    unsigned char pe[4 + COFF_HEADER_SIZE];
    if (Error err = file.readAt(h.peOffset, pe, sizeof pe)) return err;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
        return Error("pe: missing PE signature");
    }
    const unsigned char* coff = pe + 4;
    h.machine = le16(coff);
    h.numberOfSections = le16(coff + 2);
    h.sizeOfOptionalHeader = le16(coff + 16);
    h.characteristics = le16(coff + 18);

    const std::uint64_t optionalOffset = std::uint64_t{h.peOffset} + 4 + COFF_HEADER_SIZE;
    // The two bytes needed for the magic must exist before the format, and with it the real
    // minimum size, is known.
    if (h.sizeOfOptionalHeader < 2 || !inside(size, optionalOffset, h.sizeOfOptionalHeader)) {
        return Error("pe: optional header missing or truncated");
    }
    unsigned char magic[2];
    if (Error err = file.readAt(optionalOffset, magic, sizeof magic)) return err;
    h.optionalMagic = le16(magic);
    std::uint64_t fixed = 0;
    if (h.optionalMagic == PE_OPTIONAL_MAGIC_PE32) {
        fixed = PE32_FIXED_SIZE;
    } else if (h.optionalMagic == PE_OPTIONAL_MAGIC_PE32_PLUS) {
        fixed = PE32_PLUS_FIXED_SIZE;
    } else {
        return errorf("pe: unknown optional header magic 0x%04x", h.optionalMagic);
    }
    if (h.sizeOfOptionalHeader < fixed) return Error("pe: optional header truncated");
    unsigned char count[4];
    // Offset 92 within the optional header for PE32, 108 for PE32+.
    if (Error err = file.readAt(optionalOffset + fixed - 4, count, sizeof count)) return err;
    h.numberOfRvaAndSizes = le32(count);
    // Each directory takes 8 bytes. The product is 64-bit, since a count of 0x20000000 would wrap
    // to 0 in 32 bits. With PE32+, 16 directories need 128 bytes after the first 112, so a
    // declared size of 240 just passes.
    if (std::uint64_t{h.numberOfRvaAndSizes} * 8 > h.sizeOfOptionalHeader - fixed) {
        return Error("pe: data directories exceed the optional header");
    }

    // The section table follows the declared optional header size, not the end of the directories.
    const std::uint64_t sectionsOffset = optionalOffset + h.sizeOfOptionalHeader;
    if (!inside(size, sectionsOffset, std::uint64_t{h.numberOfSections} * SECTION_HEADER_SIZE)) {
        return Error("pe: section table truncated");
    }
    return h;
}

Result<ElfHeader> readElfHeader(InputFile& file) {
    const std::uint64_t size = file.size();
    unsigned char e[64];
    if (size < 52) return Error("elf: file too small for an ELF header");
    // 52 bytes hold a 32-bit header, 64 a 64-bit one. A file of 52 to 63 bytes is read only up to
    // 52, and the 64-bit branch below refuses it before touching bytes that were not filled.
    std::size_t headerSize = size < sizeof e ? 52 : sizeof e;
    if (Error err = file.readAt(0, e, headerSize)) return err;
    if (e[0] != 0x7f || e[1] != 'E' || e[2] != 'L' || e[3] != 'F') {
        return Error("elf: missing ELF magic");
    }
    ElfHeader h;
    h.elfClass = e[4];
    if (h.elfClass != 1 && h.elfClass != 2) return errorf("elf: unknown class %d", h.elfClass);
    // Must precede the le16 and le32 reads, which would give swapped values for a big-endian file.
    if (e[5] != 1) return Error("elf: not a little-endian file");
    if (e[6] != 1 || le32(e + 20) != 1) return Error("elf: unknown version");
    h.type = le16(e + 16);
    h.machine = le16(e + 18);
    if (h.type != 2 && h.type != 3) return errorf("elf: not an executable (type %d)", h.type);

    std::uint64_t phoff, phentsize, phnum, entrySize;
    if (h.elfClass == 2) {
        if (headerSize < 64) return Error("elf: header truncated");
        phoff = le64(e + 32);
        phentsize = le16(e + 54);
        phnum = le16(e + 56);
        entrySize = 56;
    } else {
        phoff = le32(e + 28);
        phentsize = le16(e + 42);
        phnum = le16(e + 44);
        entrySize = 32;
    }
    if (phnum == 0) return Error("elf: no program headers");
    // The entry size must match the class exactly. Both factors come from 16-bit fields, so the
    // product cannot overflow.
    if (phentsize != entrySize || !inside(size, phoff, phnum * phentsize)) {
        return Error("elf: program header table truncated");
    }
    return h;
}

}  // namespace tallyfern::launcher
