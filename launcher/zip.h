// Reading ZIP archives as streams, and extracting them without letting an entry name escape the
// destination folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/file_streams.h"
#include "launcher/foundation.h"

namespace tallyfern::launcher {

struct ZipEntry {
    std::string name;  // stored name, bytes as in the archive
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t externalAttributes = 0;

    // A folder entry: a name ending in a separator, or a folder mode from Unix or MS-DOS.
    bool isDirectory() const;
    // A Unix symbolic link entry (its content is the link's text).
    bool isSymlink() const;
};

using ZipSink = std::function<Error(const unsigned char* data, std::size_t n)>;

// The central directory of an archive, read at open; entry contents are read as streams.
class ZipArchive {
  public:
    // Reads the end-of-central-directory record (ZIP64 included) and the whole central
    // directory. Errors are the reader's own ("zip: ...") or the file's open error.
    Error open(const std::string& path);
    void close() { file_.close(); }
    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Checks the entry's local header and method and gives the offset of its data, which must
    // lie inside the archive before the central directory.
    Result<std::uint64_t> openEntry(const ZipEntry& entry);
    // Reads every local header and refuses an archive whose entries (header and data) overlap:
    // a few bytes of data referenced by many entries would expand far beyond the archive.
    Error checkEntriesApart();
    // Streams the entry's content from its data offset to a sink, in chunks of at most 64 KiB,
    // checking the compressed and uncompressed sizes and the CRC-32. A sink error stops the
    // copy and is the result. Nothing beyond one chunk is held in memory.
    Error copyEntry(const ZipEntry& entry, std::uint64_t dataOffset, const ZipSink& sink);

  private:
    Error readDirectory();
    // The entry's data offset from its local header, checked against the archive's bounds.
    Result<std::uint64_t> dataOffsetOf(const ZipEntry& entry);

    InputFile file_;
    std::vector<ZipEntry> entries_;
    std::uint64_t directoryOffset_ = 0;
};

// Opens the archive to check that its end record and central directory are readable, then
// closes it again.
Error checkZipArchive(const std::string& path);

// The stored entry name checked and cleaned: "/" and "\" are both separators, repeated
// separators collapse, "." elements go, ".." cancels a preceding element. Gives the clean
// elements or the error for an unsafe name: one that cleans to nothing, starts with "..",
// carries a drive letter or UNC prefix, or has an element that Windows would read otherwise (a
// ":", a trailing dot or space, a device name such as "NUL" or "COM1"). A lone ".." is given back
// as it is: it escapes the destination, which the caller reports.
Result<std::vector<std::string>> cleanZipEntryName(std::string_view stored);

// The entry name as UTF-8: as stored when it is valid UTF-8; read as CP437 (the ZIP rule) when
// it is not and the UTF-8 flag is clear; an unsafe name when the flag claims UTF-8 falsely.
Result<std::string> zipEntryNameUtf8(const ZipEntry& entry);

// Ceilings of one extraction, checked from the central directory before anything is written
// (copying then holds each entry to its recorded size).
struct ZipLimits {
    std::uint64_t maxEntries = 50000;
    std::uint64_t maxTotalBytes = 4ull << 30;  // all entries together, uncompressed
};

// Extracts every entry into the destination folder, in central directory order, stopping at the
// first failing entry. The archive is refused first when it passes a limit or when entries
// overlap. Files get mode 0644 (0755 on POSIX for a Unix entry with an execute bit,
// so that the browser stays runnable), folders 0755; other stored permissions, times and links
// are not applied (a link becomes a file holding its text).
Error extractZipSafe(const std::string& archivePath, const std::string& destination,
                     const ZipLimits& limits = {});

}  // namespace tallyfern::launcher
