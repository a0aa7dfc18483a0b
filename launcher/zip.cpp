#include "launcher/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/utf8.h"
#include "launcher/fs_path.h"
#include "launcher/little_endian.h"
#include "launcher/platform/files.h"

namespace tallyfern::launcher {

namespace {

// Size of the input and output buffers in copyEntry, and so the largest piece a sink receives in
// one call.
constexpr std::size_t CHUNK = 64 * 1024;

// Record signatures as little-endian values: 0x04034b50 is stored as the bytes 50 4B 03 04.
constexpr std::uint32_t SIG_LOCAL = 0x04034b50;
constexpr std::uint32_t SIG_CENTRAL = 0x02014b50;
constexpr std::uint32_t SIG_END = 0x06054b50;
constexpr std::uint32_t SIG_END64 = 0x06064b50;
constexpr std::uint32_t SIG_END64_LOCATOR = 0x07064b50;

// Sizes of the fixed part of each record. Names, extra fields and comments follow the fixed part
// and are counted separately.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t END64_LOCATOR_SIZE = 20;
constexpr std::size_t END64_SIZE = 56;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;

Error formatError() {
    return Error("zip: not a valid zip file");
}

// Non-throwing: a path that is not UTF-8 becomes an empty path, which every operation on it
// then refuses with an ordinary error.
std::filesystem::path fsPath(const std::string& utf8) {
    return fsPathFromUtf8(utf8).value_or(std::filesystem::path());
}

std::string utf8Path(const std::filesystem::path& path) {
    return utf8FromFsPath(path);
}

// The upper half of code page 437, the ZIP format's name encoding without the UTF-8 flag.
// clang-format off
constexpr std::uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

constexpr std::uint16_t FLAG_UTF8 = 0x800;

// Writes one to three bytes, which is enough for the CP437 table because its largest value is
// below 0x10000. For example 0x00E9 becomes C3 A9 and 0x2591 becomes E2 96 91.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The loop has no increment of its own: decode_utf8 moves pos forward. An empty text counts as
// valid.
bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (decode_utf8(text, pos) == INVALID_CODE_POINT) return false;
    return true;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Windows opens a device for these names whatever the folder or extension ("a\\nul.txt").
bool isWindowsDeviceName(std::string_view element) {
    // Only the part before the first dot counts, without its trailing spaces, so "nul .tar.gz" is
    // compared as "NUL".
    std::string base(element.substr(0, element.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    // Upper-cases ASCII letters only, so the result does not depend on the locale.
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$") {
        return true;
    }
    // Exactly one digit must follow, so "COM1" and "LPT0" match while "COM10", with five
    // characters, does not.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entries

bool ZipEntry::isDirectory() const {
    // The trailing separator decides whatever the host system; the attributes are consulted only
    // for names without one.
    if (!name.empty() && isSeparator(name.back())) return true;
    // The high byte names the system that made the entry and so decides how the attributes are
    // read. 0x031E gives 3, Unix.
    switch (versionMadeBy >> 8) {
        case 3:   // Unix
        case 19:  // OS X
            // Unix hosts keep the file mode in the upper 16 bits. 0x41ED0000 gives 040755, whose
            // type bits are 0040000, a folder.
            return ((externalAttributes >> 16) & 0170000) == 0040000;
        case 0:   // MS-DOS
        case 11:  // NTFS
        case 14:  // VFAT
            // On these hosts 0x10 is the MS-DOS directory attribute bit.
            return (externalAttributes & 0x10) != 0;
        default:
            return false;
    }
}

bool ZipEntry::isSymlink() const {
    int host = versionMadeBy >> 8;
    return (host == 3 || host == 19) && ((externalAttributes >> 16) & 0170000) == 0120000;
}

// ---------------------------------------------------------------------------------------------
// Central directory

Error ZipArchive::open(const std::string& path) {
    // Entries of an earlier archive go first, so a failed open never leaves stale ones behind.
    entries_.clear();
    if (Error err = file_.open(path)) return err;
    if (Error err = readDirectory()) {
        file_.close();
        entries_.clear();
        return err;
    }
    return {};
}

// Finds the end record, lets ZIP64 values replace its narrower ones, checks the directory's bounds
// and then walks its records. It may fail with entries_ partly filled; open() clears them.
Error ZipArchive::readDirectory() {
    const std::uint64_t size = file_.size();
    if (size < END_SIZE) return formatError();

    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    std::uint64_t tailSize = std::min<std::uint64_t>(size, END_SIZE + 0xFFFF);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (Error err = file_.readAt(size - tailSize, tail.data(), tail.size())) return err;
    std::int64_t found = -1;
    // Searches backwards so that the match nearest the end of the file wins. The signature alone
    // is not enough, as it could occur inside a comment: the comment length must also fit in the
    // bytes that remain.
    for (std::int64_t i = static_cast<std::int64_t>(tail.size() - END_SIZE); i >= 0; --i) {
        const unsigned char* p = tail.data() + i;
        if (le32(p) == SIG_END &&
            static_cast<std::uint64_t>(i) + END_SIZE + le16(p + 20) <= tail.size()) {
            found = i;
            break;
        }
    }
    if (found < 0) return formatError();
    const unsigned char* end = tail.data() + found;
    const std::uint64_t endOffset = size - tailSize + static_cast<std::uint64_t>(found);
    std::uint64_t count = le16(end + 10);
    std::uint64_t directorySize = le32(end + 12);
    std::uint64_t directoryOffset = le32(end + 16);
    // The directory must end before whichever end record describes it: this one, or the ZIP64
    // record if one is found below.
    std::uint64_t directoryLimit = endOffset;

    // ZIP64: a locator right before the end record points at the 64-bit end record.
    if (endOffset >= END64_LOCATOR_SIZE) {
        unsigned char locator[END64_LOCATOR_SIZE];
        if (Error err = file_.readAt(endOffset - END64_LOCATOR_SIZE, locator, sizeof locator)) {
            return err;
        }
        if (le32(locator) == SIG_END64_LOCATOR) {
            std::uint64_t end64Offset = le64(locator + 8);
            // The 64-bit record must fit wholly before the locator. With endOffset 1000 the
            // locator starts at 980, so the record may start at 924 at the latest. The first test
            // keeps the subtraction in the second from wrapping.
            if (end64Offset > endOffset - END64_LOCATOR_SIZE ||
                endOffset - END64_LOCATOR_SIZE - end64Offset < END64_SIZE) {
                return formatError();
            }
            unsigned char end64[END64_SIZE];
            if (Error err = file_.readAt(end64Offset, end64, sizeof end64)) return err;
            if (le32(end64) != SIG_END64) return formatError();
            // Once a locator is present, the 64-bit values replace all three short ones, even
            // where those were not at their maximum.
            count = le64(end64 + 32);
            directorySize = le64(end64 + 40);
            directoryOffset = le64(end64 + 48);
            directoryLimit = end64Offset;
        }
    }

    // Written as a subtraction because the sum of two 64-bit values from the file could wrap and
    // slip past the limit.
    if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset) {
        return formatError();
    }
    // Each record takes at least 46 bytes, so a count larger than that cannot be true.
    if (count > directorySize / CENTRAL_SIZE) return formatError();
    // Kept as the upper bound for local headers and entry data in dataOffsetOf.
    directoryOffset_ = directoryOffset;

    // The check above ties the count to the directory's size, so an invented count cannot force a
    // huge allocation.
    entries_.reserve(static_cast<std::size_t>(count));
    std::uint64_t offset = directoryOffset;
    const std::uint64_t directoryEnd = directoryOffset + directorySize;
    std::vector<unsigned char> variable;
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char h[CENTRAL_SIZE];
        // The offset never passes directoryEnd, because each record's full size is checked before
        // the offset advances; the unsigned subtraction therefore cannot wrap.
        if (directoryEnd - offset < CENTRAL_SIZE) return formatError();
        if (Error err = file_.readAt(offset, h, sizeof h)) return err;
        if (le32(h) != SIG_CENTRAL) return formatError();
        std::size_t nameLength = le16(h + 28);
        std::size_t extraLength = le16(h + 30);
        std::size_t commentLength = le16(h + 32);
        std::uint64_t recordSize = CENTRAL_SIZE + nameLength + extraLength + commentLength;
        if (directoryEnd - offset < recordSize) return formatError();
        // The record's comment is not read; it only counts towards recordSize so that the next
        // record is found.
        variable.resize(nameLength + extraLength);
        if (!variable.empty()) {
            if (Error err = file_.readAt(offset + CENTRAL_SIZE, variable.data(), variable.size())) {
                return err;
            }
        }

        ZipEntry e;
        e.versionMadeBy = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressedSize = le32(h + 20);
        e.uncompressedSize = le32(h + 24);
        e.externalAttributes = le32(h + 38);
        e.localHeaderOffset = le32(h + 42);
        e.name.assign(reinterpret_cast<const char*>(variable.data()), nameLength);

        // ZIP64 extra field: the 64-bit values for the fields stored as 0xFFFFFFFF, in order.
        bool needUncompressed = e.uncompressedSize == 0xFFFFFFFF;
        bool needCompressed = e.compressedSize == 0xFFFFFFFF;
        bool needOffset = e.localHeaderOffset == 0xFFFFFFFF;
        const unsigned char* extra = variable.data() + nameLength;
        std::size_t pos = 0;
        // Walks the extra fields, each with a 4-byte header of id and length. Fewer than four
        // bytes left over at the end are ignored.
        while (extraLength - pos >= 4) {
            std::uint16_t id = le16(extra + pos);
            std::size_t length = le16(extra + pos + 2);
            pos += 4;
            if (length > extraLength - pos) return formatError();
            if (id == 0x0001) {
                const unsigned char* field = extra + pos;
                std::size_t left = length;
                // Takes the next 8-byte value, or reports that the field is too short.
                auto take = [&](std::uint64_t& value) {
                    if (left < 8) return false;
                    value = le64(field);
                    field += 8;
                    left -= 8;
                    return true;
                };
                // The field holds only the values that overflowed, so the order of these three
                // lines matters. If only the offset was 0xFFFFFFFF, the first eight bytes are the
                // offset.
                if (needUncompressed && !take(e.uncompressedSize)) return formatError();
                if (needCompressed && !take(e.compressedSize)) return formatError();
                if (needOffset && !take(e.localHeaderOffset)) return formatError();
                // With the flags cleared, a second field with this id changes nothing.
                needUncompressed = needCompressed = needOffset = false;
            }
            pos += length;
        }
        // A placeholder with no 64-bit value behind it leaves a size or offset unknown, so the
        // archive is refused.
        if (needUncompressed || needCompressed || needOffset) return formatError();

        entries_.push_back(std::move(e));
        offset += recordSize;
    }
    return {};
}

Error checkZipArchive(const std::string& path) {
    ZipArchive archive;
    Error err = archive.open(path);
    archive.close();
    return err;
}

// ---------------------------------------------------------------------------------------------
// Entry data

Result<std::uint64_t> ZipArchive::openEntry(const ZipEntry& entry) {
    // Bit 0 of the flags marks an encrypted entry. Of the methods, 0 is stored and 8 is deflate,
    // the two that copyEntry handles.
    if (entry.flags & 0x1) return Error("zip: encrypted entries are not supported");
    if (entry.method != 0 && entry.method != 8)
        return Error("zip: unsupported compression algorithm");
    return dataOffsetOf(entry);
}

// Each range runs from the local header to the end of the data. Sorted by start, comparing
// neighbours is enough, since without a neighbouring overlap the ends rise as well. A header at 0
// with a 5-byte name, no extra field and 10 data bytes ends at 45: a next entry at 45 passes, one
// at 44 is refused.
Error ZipArchive::checkEntriesApart() {
    struct Range {
        std::uint64_t begin, end;
    };
    std::vector<Range> ranges;
    ranges.reserve(entries_.size());
    for (const ZipEntry& entry : entries_) {
        auto data = dataOffsetOf(entry);
        if (!data) return data.error();
        ranges.push_back({entry.localHeaderOffset, data.value() + entry.compressedSize});
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) return Error("zip: entries overlap");
    }
    return {};
}

// The name and extra lengths come from the local header, not the central record, because the two
// extra fields may differ in length and the data starts after the local one.
Result<std::uint64_t> ZipArchive::dataOffsetOf(const ZipEntry& entry) {
    unsigned char h[LOCAL_SIZE];
    if (entry.localHeaderOffset > directoryOffset_ ||
        directoryOffset_ - entry.localHeaderOffset < LOCAL_SIZE) {
        return formatError();
    }
    if (Error err = file_.readAt(entry.localHeaderOffset, h, sizeof h)) return err;
    if (le32(h) != SIG_LOCAL) return formatError();
    std::uint64_t dataOffset = entry.localHeaderOffset + LOCAL_SIZE + le16(h + 26) + le16(h + 28);
    // Again subtracts after comparing, so a huge recorded size cannot wrap. Data may end exactly
    // where the directory starts.
    if (dataOffset > directoryOffset_ || entry.compressedSize > directoryOffset_ - dataOffset) {
        return Error("zip: entry data lies outside the archive");
    }
    return dataOffset;
}

// The sink receives each piece before the final size and checksum tests, so a caller must treat
// what it has received as unusable if an error comes back.
Error ZipArchive::copyEntry(const ZipEntry& entry, std::uint64_t dataOffset, const ZipSink& sink) {
    std::vector<unsigned char> in(CHUNK);
    std::uint64_t crc = crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    const Error tooLarge("zip: entry is larger than its recorded size");

    if (entry.method == 0) {
        // Stored data is copied byte for byte, so unequal sizes contradict each other.
        if (entry.compressedSize != entry.uncompressedSize) {
            return Error("zip: stored entry sizes do not match");
        }
        while (consumed < entry.compressedSize) {
            std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(CHUNK, entry.compressedSize - consumed));
            if (Error err = file_.readAt(dataOffset + consumed, in.data(), n)) return err;
            consumed += n;
            produced += n;
            crc = crc32(static_cast<uLong>(crc), in.data(), static_cast<uInt>(n));
            if (Error err = sink(in.data(), n)) return err;
        }
    } else {
        std::vector<unsigned char> out(CHUNK);
        z_stream z{};
        // The negative window size selects raw deflate data, which is how ZIP stores it, without a
        // zlib header or trailer.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error("zip: cannot start decompression");
        // Releases the inflate state on every return below, including sink and read errors.
        struct End {
            z_stream& z;
            ~End() { inflateEnd(&z); }
        } end{z};
        bool finished = false;
        while (!finished) {
            // Refills only when inflate has used up its input; otherwise next_in still points at
            // unread bytes in the buffer.
            if (z.avail_in == 0 && consumed < entry.compressedSize) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(CHUNK, entry.compressedSize - consumed));
                if (Error err = file_.readAt(dataOffset + consumed, in.data(), n)) return err;
                consumed += n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // With all input given, inflate may still finish from what it holds (the end of the
            // stream can follow a full output buffer); no progress at all means it is cut short.
            int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                finished = true;
            } else if (rc == Z_BUF_ERROR) {
                return Error("zip: entry data is truncated or corrupt");
            } else if (rc != Z_OK) {
                return errorf("zip: corrupt compressed data: %s", z.msg ? z.msg : "inflate failed");
            }
            std::size_t n = out.size() - z.avail_out;
            // Checked before the sink is called, so the sink never gets more than the recorded
            // size. With 100000 recorded and 65536 produced, 34464 remain, and a piece of 40000 is
            // refused.
            if (n > entry.uncompressedSize - produced) return tooLarge;
            produced += n;
            crc = crc32(static_cast<uLong>(crc), out.data(), static_cast<uInt>(n));
            if (n > 0) {
                if (Error err = sink(out.data(), n)) return err;
            }
        }
        // The deflate stream must end exactly at the recorded compressed size: neither bytes left
        // in the buffer nor bytes not yet read are accepted.
        if (z.avail_in != 0 || consumed != entry.compressedSize) {
            return Error("zip: compressed size does not match the recorded size");
        }
    }
    // Catches a stream that ended early; too much output was already refused in the loop.
    if (produced != entry.uncompressedSize) {
        return Error("zip: entry size does not match the recorded size");
    }
    if (static_cast<std::uint32_t>(crc) != entry.crc32) return Error("zip: checksum error");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Safe extraction

Result<std::vector<std::string>> cleanZipEntryName(std::string_view stored) {
    const Error unsafe = errorf("небезопасный путь в ZIP: %s", stored);
    // Drive letters ("C:\x", "C:x") and UNC or device prefixes ("\\server\share", "\\?\").
    if (stored.size() >= 2 && isSeparator(stored[0]) && isSeparator(stored[1])) return unsafe;

    std::vector<std::string> elements;
    std::size_t leadingParents = 0;
    std::size_t i = 0;
    while (i <= stored.size()) {
        // A single leading separator or a trailing one only gives an empty element, which is
        // skipped, so "/a/" cleans to "a".
        std::size_t j = i;
        while (j < stored.size() && !isSeparator(stored[j])) ++j;
        std::string_view element = stored.substr(i, j - i);
        i = j + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // Only a real element can be cancelled, never a ".." kept earlier. "a/../b" gives "b",
            // "a/../.." gives a lone "..", and "../.." keeps two elements and is refused at the
            // end.
            if (elements.size() > leadingParents) {
                elements.pop_back();
            } else {
                elements.emplace_back("..");
                ++leadingParents;
            }
            continue;
        }
        // Windows reads ":" as a drive or a stream, drops trailing dots and spaces and maps
        // device names, so such an element would not name what it seems to ("..." or ".. "
        // would become "..", "nul.txt" a device).
        if (element.find(':') != std::string_view::npos || element.back() == '.' ||
            element.back() == ' ' || isWindowsDeviceName(element)) {
            return unsafe;
        }
        elements.emplace_back(element);
    }
    if (elements.empty()) return unsafe;                           // cleans to "."
    if (leadingParents > 0 && elements.size() > 1) return unsafe;  // starts with "..\"
    return elements;
}

Result<std::string> zipEntryNameUtf8(const ZipEntry& entry) {
    // Valid UTF-8 wins whatever the flag says, since some archivers write UTF-8 names without
    // setting it. Plain ASCII names also return here.
    if (isValidUtf8(entry.name)) return entry.name;
    if (entry.flags & FLAG_UTF8) {
        // The stored bytes would only garble the message; show them with replacements.
        std::string shown;
        for (std::size_t pos = 0; pos < entry.name.size();) {
            std::size_t start = pos;
            if (decode_utf8(entry.name, pos) == INVALID_CODE_POINT)
                shown += "\xEF\xBF\xBD";
            else
                shown.append(entry.name, start, pos - start);
        }
        return errorf("небезопасный путь в ZIP: %s", shown);
    }
    std::string out;
    // The unsigned char keeps the table index within 0 to 127: byte 0x82 reads index 2, 0x00E9,
    // and is appended as C3 A9.
    for (unsigned char c : entry.name) appendUtf8(out, c < 0x80 ? c : CP437_HIGH[c - 0x80]);
    return out;
}

namespace {

// Files are ordinary 0644 files, except that on POSIX a program must stay runnable: an entry
// from a Unix archiver with any execute bit becomes 0755 (never setuid, setgid or sticky).
unsigned extractedFileMode(const ZipEntry& entry) {
#ifndef _WIN32
    const int host = entry.versionMadeBy >> 8;
    // Links are left out because their mode usually has every execute bit set, while what is
    // written is just a file holding the link's text.
    if ((host == 3 || host == 19) && ((entry.externalAttributes >> 16) & 0111) != 0 &&
        !entry.isSymlink()) {
        return 0755;
    }
#else
    (void)entry;
#endif
    return 0644;
}

}  // namespace

// Limits and overlap are checked for the whole archive before the first write, but names, methods
// and contents are checked entry by entry. A failure there leaves the files already written, and
// possibly a partial one, in the destination.
Error extractZipSafe(const std::string& archivePath, const std::string& destination,
                     const ZipLimits& limits) {
    ZipArchive archive;
    if (Error err = archive.open(archivePath)) return err;
    if (archive.entries().size() > limits.maxEntries)
        return errorf("zip: too many entries: %d (at most %d)", archive.entries().size(),
                      limits.maxEntries);
    std::uint64_t total = 0;
    for (const ZipEntry& entry : archive.entries()) {
        // Folder entries are not counted because their content is never extracted.
        if (entry.isDirectory()) continue;
        // Compared before adding, so a huge recorded size cannot wrap the sum around.
        if (entry.uncompressedSize > limits.maxTotalBytes - total)
            return errorf("zip: the entries would expand past %d bytes", limits.maxTotalBytes);
        total += entry.uncompressedSize;
    }
    if (Error err = archive.checkEntriesApart()) return err;

    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(fsPath(destination), ec);
    if (ec) return errorf("abs %s: %s", destination, ec.message());
    // Normalised so that "." and ".." in the destination do not upset the textual prefix
    // comparison below.
    std::string root = utf8Path(absolute.lexically_normal());
    // Trailing separators go, except where they are the root itself: "/" and "C:\" stay whole,
    // since "C:" would mean the drive's current folder.
    while (root.size() > 1 && isSeparator(root.back()) && root[root.size() - 2] != ':') {
        root.pop_back();
    }

    std::vector<unsigned char> buffer;
    for (const ZipEntry& entry : archive.entries()) {
        auto name = zipEntryNameUtf8(entry);
        if (!name) return name.error();
        auto clean = cleanZipEntryName(name.value());
        if (!clean) return clean.error();
        const std::vector<std::string>& elements = clean.value();

        std::string target;
        // A lone ".." is turned into the parent folder so that the containment check below reports
        // it with the entry's name.
        if (elements.size() == 1 && elements[0] == "..") {
            target = utf8Path(fsPath(root).parent_path());
        } else {
            target = root;
            for (const std::string& element : elements) {
                if (!isSeparator(target.back())) target += PATH_SEPARATOR;
                target += element;
            }
        }
        // The separator belongs to the prefix: without it "/tmp/outside" would pass as lying
        // inside "/tmp/out".
        std::string prefix = root;
        if (!isSeparator(prefix.back())) prefix += PATH_SEPARATOR;
        if (target != root && target.compare(0, prefix.size(), prefix) != 0) {
            return errorf("путь ZIP выходит за каталог назначения: %s", name.value());
        }

        if (entry.isDirectory()) {
            if (Error err = makeDirs(target)) return err;
            continue;
        }
        // Archives need not list their folders, or may list them after the files, so the parent is
        // created for each file.
        if (Error err = makeDirs(parentPath(target))) return err;
        auto dataOffset = archive.openEntry(entry);
        if (!dataOffset) return dataOffset.error();
        OutputFile out;
        if (Error err = out.create(target, extractedFileMode(entry))) return err;
        Error copied = archive.copyEntry(
            entry, dataOffset.value(),
            [&out](const unsigned char* data, std::size_t n) { return out.write(data, n); });
        // Closed before either error is examined, so the handle is released in both cases. The
        // copy error is returned first as the earlier cause; the close error still matters,
        // because buffered data may fail to reach the disk only then.
        Error closed = out.close();
        if (copied) return copied;
        if (closed) return closed;
    }
    archive.close();
    return {};
}

}  // namespace tallyfern::launcher
