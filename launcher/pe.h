// Header readers for executables: the PE image headers of a Windows program and the ELF header
// of a Linux one. Only headers are read; nothing is loaded or run.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

class InputFile;

inline constexpr std::uint16_t PE_MACHINE_I386 = 0x014c;
inline constexpr std::uint16_t PE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t PE_MACHINE_ARM64 = 0xaa64;
inline constexpr std::uint16_t PE_OPTIONAL_MAGIC_PE32 = 0x10b;
inline constexpr std::uint16_t PE_OPTIONAL_MAGIC_PE32_PLUS = 0x20b;

struct PeHeaders {
    std::uint32_t peOffset = 0;  // e_lfanew
    std::uint16_t machine = 0;
    std::uint16_t numberOfSections = 0;
    std::uint16_t sizeOfOptionalHeader = 0;
    std::uint16_t characteristics = 0;
    std::uint16_t optionalMagic = 0;
    std::uint32_t numberOfRvaAndSizes = 0;
};

// Reads the DOS header ("MZ"), the "PE\0\0" signature at the offset stored at 0x3C, the COFF
// file header, the optional header (PE32 or PE32+, its data directories inside the declared
// size) and the section table. Any part missing or out of bounds is an error.
Result<PeHeaders> readPeHeaders(InputFile& file);

inline constexpr std::uint16_t ELF_MACHINE_I386 = 3;
inline constexpr std::uint16_t ELF_MACHINE_X86_64 = 62;
inline constexpr std::uint16_t ELF_MACHINE_AARCH64 = 183;

struct ElfHeader {
    std::uint8_t elfClass = 0;  // 1: 32-bit, 2: 64-bit
    std::uint16_t type = 0;     // 2: executable, 3: shared object / position-independent
    std::uint16_t machine = 0;
};

// Reads the ELF identification and file header of a little-endian executable: the magic,
// class, version, type (executable or position-independent) and a program header table inside
// the file. A 32-bit file is read far enough to report its machine.
Result<ElfHeader> readElfHeader(InputFile& file);

}  // namespace tallyfern::launcher
