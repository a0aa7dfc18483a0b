// The executable header readers: any file gives headers or an error, and headers given lie
// inside the file.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "launcher/pe.h"
#include "launcher/zip.h"

using namespace tallyfern;
using namespace tallyfern::launcher;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_scratch("program.exe", fuzz::as_text(data, size));
    InputFile file;
    if (file.open(path.string())) return 0;
    if (const auto pe = readPeHeaders(file)) {
        require(pe.value().peOffset + 24ull + pe.value().sizeOfOptionalHeader <= size,
                "the headers lie inside the file");
    }
    if (const auto elf = readElfHeader(file)) {
        require(elf.value().elfClass == 1 || elf.value().elfClass == 2, "an ELF class is known");
    }
    return 0;
}
