// The Windows launcher's import table: every DLL it names at load time must be one that Windows
// always takes from the system folder (a KnownDLL or an API set). Anything else is searched for
// beside the program first, so a DLL of that name in the Downloads folder would run inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string WIN_BUILD = TALLYFERN_WIN_BUILD_DIR;

std::uint32_t u32(const std::string& b, std::size_t at) {
    if (at + 4 > b.size()) throw std::runtime_error("read past the end");
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("read past the end");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

struct Image {
    std::string bytes;
    struct Section {
        std::uint32_t address, size, rawOffset, rawSize;
    };
    std::vector<Section> sections;
    std::size_t directories = 0;  // file offset of the data directories
    std::uint32_t directoryCount = 0;

    explicit Image(std::string data) : bytes(std::move(data)) {
        const std::uint32_t pe = u32(bytes, 0x3C);
        if (bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) throw std::runtime_error("no PE");
        const std::size_t coff = pe + 4;
        const std::uint16_t count = u16(bytes, coff + 2);
        const std::uint16_t optionalSize = u16(bytes, coff + 16);
        const std::size_t optional = coff + 20;
        if (u16(bytes, optional) != 0x20b) throw std::runtime_error("not PE32+");
        directoryCount = u32(bytes, optional + 108);
        directories = optional + 112;
        std::size_t table = optional + optionalSize;
        for (std::uint16_t i = 0; i < count; ++i) {
            std::size_t s = table + i * 40u;
            sections.push_back(
                {u32(bytes, s + 12), u32(bytes, s + 8), u32(bytes, s + 20), u32(bytes, s + 16)});
        }
    }

    std::size_t offsetOf(std::uint32_t rva) const {
        for (const Section& s : sections)
            if (rva >= s.address && rva < s.address + std::max(s.size, s.rawSize))
                return s.rawOffset + (rva - s.address);
        throw std::runtime_error("address outside every section");
    }

    std::string textAt(std::uint32_t rva) const {
        std::size_t at = offsetOf(rva);
        std::size_t end = bytes.find('\0', at);
        return bytes.substr(at, end - at);
    }

    // Names in an import directory (index 1) or delay-import directory (index 13).
    std::vector<std::string> importedNames(std::uint32_t index, std::size_t descriptorSize,
                                           std::size_t nameField) const {
        std::vector<std::string> names;
        if (index >= directoryCount) return names;
        const std::uint32_t rva = u32(bytes, directories + index * 8u);
        if (rva == 0) return names;
        for (std::size_t at = offsetOf(rva);; at += descriptorSize) {
            const std::uint32_t name = u32(bytes, at + nameField);
            if (name == 0) break;
            names.push_back(textAt(name));
        }
        return names;
    }
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

TEST(WindowsLauncherImports, OnlyLibrariesWindowsTakesFromTheSystemFolder) {
    if (WIN_BUILD.empty()) GTEST_SKIP() << "no Windows build of the launcher configured";
    std::ifstream in(WIN_BUILD + "/launcher/tallyfern-launcher.exe", std::ios::binary);
    ASSERT_TRUE(in) << "the Windows launcher is not built";
    Image image(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

    // KnownDLLs of every supported Windows version (HKLM\...\Session Manager\KnownDLLs) and ntdll.
    const std::set<std::string> known = {
        "kernel32.dll", "user32.dll",  "gdi32.dll",    "msvcrt.dll", "advapi32.dll",
        "shell32.dll",  "ole32.dll",   "ws2_32.dll",   "ntdll.dll",  "rpcrt4.dll",
        "sechost.dll",  "shlwapi.dll", "comdlg32.dll", "imm32.dll",  "oleaut32.dll"};
    std::vector<std::string> imports = image.importedNames(1, 20, 12);
    ASSERT_FALSE(imports.empty());
    for (const std::string& dll : imports) {
        SCOPED_TRACE(dll);
        const std::string name = lower(dll);
        EXPECT_TRUE(known.count(name) || name.rfind("api-ms-win-", 0) == 0)
            << "imported at load time and searched for beside the program first";
    }
    // Delay-loaded imports are searched for the same way when first used.
    EXPECT_EQ(image.importedNames(13, 32, 4), std::vector<std::string>{});
}

}  // namespace
