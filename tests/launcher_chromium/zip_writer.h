// A ZIP writer for test fixtures: real deflate or stored data on zlib, with every recorded value
// open to falsification, optional ZIP64 records and sparse padding before the directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyfern::launcher::testing {

inline constexpr std::uint16_t ZIP_MADE_BY_UNIX = (3 << 8) | 30;
inline constexpr std::uint16_t ZIP_MADE_BY_DOS = (0 << 8) | 20;

struct FixtureEntry {
    std::string name;
    std::string content;
    std::uint64_t zeros = 0;   // zero bytes after the content, produced in chunks
    std::uint16_t method = 8;  // 8 deflates; any other value stores the bytes as they are
    std::uint16_t flags = 0;
    std::uint16_t versionMadeBy = ZIP_MADE_BY_UNIX;
    std::uint32_t externalAttributes = 0100644u << 16;
    // Recorded values that replace the true ones in the central directory (the method in the
    // local header too: data written as stored can so claim to be deflated).
    std::optional<std::uint16_t> recordedMethod;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> compressedSize;
    std::optional<std::uint64_t> uncompressedSize;
    std::optional<std::uint64_t> localHeaderOffset;
};

struct FixtureArchive {
    std::vector<FixtureEntry> entries;
    // Bytes left as a hole between the last entry and the central directory; makes an archive
    // as large as a real browser archive without writing its size.
    std::uint64_t gapBeforeDirectory = 0;
    bool zip64 = false;
};

// A regular file entry with Unix mode 0644, deflated.
FixtureEntry fileEntry(std::string name, std::string content);
// A folder entry (name ending in "/", Unix folder mode).
FixtureEntry folderEntry(std::string name);

// Writes the archive; throws std::runtime_error when the file cannot be written.
void writeZipFixture(const std::string& path, const FixtureArchive& archive);

}  // namespace tallyfern::launcher::testing
