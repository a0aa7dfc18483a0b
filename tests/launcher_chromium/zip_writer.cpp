/*
 * Builds a ZIP archive on disk from a list of entry descriptions, front to back: local headers
 * with their data, an optional hole, the central directory, then the end records. Checksum and
 * sizes are known only once an entry's data is out, so its local header first carries zeros that
 * are patched in place. Writer tracks the logical end of the file for this, and the offsets it
 * reports feed the directory. Replacement values from an entry go into the central directory, and
 * a replaced method into the local header too.
 */
#include "launcher_chromium/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tallyfern::launcher::testing {

namespace {

// Appends the low 16 bits, low byte first, and drops the rest: 0x0403 becomes the bytes 03 04.
void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so the signature 0x04034b50 lands in the file as 50 4b 03 04.
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}

// Owns the output handle and counts the logical position itself, so offsets stay right across
// holes and patches. Failed writes and seeks throw.
class Writer {
  public:
    explicit Writer(const std::string& path) : path_(path), f_(open(path)) {
        if (!f_) throw std::runtime_error("cannot create " + path);
    }
    // Closes the file when an exception has bypassed finish(); after finish() the handle is null
    // and nothing is closed twice.
    ~Writer() {
        if (f_) std::fclose(f_);
    }
    void write(const void* data, std::size_t n) {
        if (n && std::fwrite(data, 1, n, f_) != n)
            throw std::runtime_error("cannot write " + path_);
        offset_ += n;
    }
    void write(const std::string& s) { write(s.data(), s.size()); }
    // Moves on without writing, which leaves a hole that reads back as zeros while offset_ counts
    // it as data.
    void skip(std::uint64_t n) {
        if (fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) throw std::runtime_error("seek");
        offset_ += n;
    }
    // Overwrites bytes that are already in the file and then seeks back to offset_. The count does
    // not change, so the patched range must lie wholly before the current end.
    void patch(std::uint64_t at, const std::string& bytes) {
        if (fseeko(f_, static_cast<off_t>(at), SEEK_SET) != 0 ||
            std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() ||
            fseeko(f_, static_cast<off_t>(offset_), SEEK_SET) != 0) {
            throw std::runtime_error("cannot patch " + path_);
        }
    }
    // Must be the last call. The flush comes first because ftruncate works on the descriptor and
    // knows nothing of bytes still in the stdio buffer.
    void finish() {
        // A trailing hole needs its last byte written to count in the size.
        if (std::fflush(f_) != 0 || ftruncate(fileno(f_), static_cast<off_t>(offset_)) != 0) {
            throw std::runtime_error("cannot finish " + path_);
        }
        std::fclose(f_);
        f_ = nullptr;
    }
    std::uint64_t offset() const { return offset_; }

  private:
    static std::FILE* open(const std::string& path) {
        auto parent = std::filesystem::path(path).parent_path();
        // A bare file name has an empty parent path, and then there is no folder to create.
        if (!parent.empty()) std::filesystem::create_directories(parent);
        return std::fopen(path.c_str(), "wb");
    }
    std::string path_;
    std::FILE* f_;
    std::uint64_t offset_ = 0;
};

// Values measured while an entry is written; the element at index i belongs to the entry at index
// i.
struct Written {
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
};

// Feeds the entry's bytes (content, then zeros) in chunks.
template <class Fn>
void forEachChunk(const FixtureEntry& e, Fn&& fn) {
    if (!e.content.empty())
        fn(reinterpret_cast<const unsigned char*>(e.content.data()), e.content.size());
    static const std::string zeros(64 * 1024, '\0');
    // With zeros = 150000 the pieces are 65536, 65536 and 18928 bytes, so a huge entry costs no
    // more memory than one block.
    for (std::uint64_t left = e.zeros; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        fn(reinterpret_cast<const unsigned char*>(zeros.data()), n);
        left -= n;
    }
}

}  // namespace

FixtureEntry fileEntry(std::string name, std::string content) {
    FixtureEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    return e;
}

FixtureEntry folderEntry(std::string name) {
    FixtureEntry e;
    e.name = std::move(name);
    // Stored, because deflating an empty entry would still emit an end-of-stream block and give
    // the folder a non-zero compressed size.
    e.method = 0;
    // The upper 16 bits hold the Unix mode: directory type 040000 plus permissions 0755.
    e.externalAttributes = 040755u << 16;
    return e;
}

void writeZipFixture(const std::string& path, const FixtureArchive& archive) {
    Writer w(path);
    std::vector<Written> written;
    const bool z64 = archive.zip64;

    for (const FixtureEntry& e : archive.entries) {
        Written info;
        info.offset = w.offset();
        std::string local;
        put32(local, 0x04034b50);
        put16(local, z64 ? 45 : 20);
        put16(local, e.flags);
        put16(local, e.recordedMethod.value_or(e.method));
        put32(local, 0);  // time, date
        // The offset is 14 here: 4 for the signature, three 2-byte fields and 4 for time and date.
        const std::uint64_t sizesAt = local.size();
        put32(local, 0);  // crc, patched below
        put32(local, 0);
        put32(local, 0);
        put16(local, e.name.size());
        // The ZIP64 extra field takes 20 bytes: a 2-byte tag, a 2-byte length and two 8-byte
        // sizes.
        put16(local, z64 ? 20 : 0);
        local += e.name;
        if (z64) {
            put16(local, 0x0001);
            put16(local, 16);
            put64(local, 0);
            put64(local, 0);
        }
        w.write(local);

        uLong crc = crc32(0L, Z_NULL, 0);
        const std::uint64_t dataStart = w.offset();
        if (e.method == 8) {
            z_stream z{};
            // Negative window bits select raw deflate without the zlib header and trailer, which
            // is the form ZIP stores.
            if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
                Z_OK) {
                throw std::runtime_error("deflateInit2");
            }
            unsigned char out[64 * 1024];
            auto pump = [&](int flush) {
                // A completely filled buffer may mean more output is waiting, so deflate is called
                // again until it leaves room.
                do {
                    z.next_out = out;
                    z.avail_out = sizeof out;
                    deflate(&z, flush);
                    w.write(out, sizeof out - z.avail_out);
                } while (z.avail_out == 0);
            };
            forEachChunk(e, [&](const unsigned char* p, std::size_t n) {
                crc = crc32(crc, p, static_cast<uInt>(n));
                info.uncompressed += n;
                z.next_in = const_cast<unsigned char*>(p);
                z.avail_in = static_cast<uInt>(n);
                pump(Z_NO_FLUSH);
            });
            // Runs even when no chunk was fed, so an empty entry still gets a complete deflate
            // stream.
            pump(Z_FINISH);
            deflateEnd(&z);
        } else {
            forEachChunk(e, [&](const unsigned char* p, std::size_t n) {
                crc = crc32(crc, p, static_cast<uInt>(n));
                info.uncompressed += n;
                w.write(p, n);
            });
        }
        info.compressed = w.offset() - dataStart;
        info.crc = static_cast<std::uint32_t>(crc);

        std::string sizes;
        put32(sizes, info.crc);
        put32(sizes, z64 ? 0xFFFFFFFF : info.compressed);
        put32(sizes, z64 ? 0xFFFFFFFF : info.uncompressed);
        w.patch(info.offset + sizesAt, sizes);
        if (z64) {
            std::string extra;
            put64(extra, info.uncompressed);
            put64(extra, info.compressed);
            // Skips the 30-byte fixed header, the name and the 4 bytes of tag and length. The
            // uncompressed size comes first.
            w.patch(info.offset + 30 + e.name.size() + 4, extra);
        }
        written.push_back(info);
    }

    w.skip(archive.gapBeforeDirectory);
    // Taken after the gap, so the end records point past the hole.
    const std::uint64_t directoryOffset = w.offset();
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        const FixtureEntry& e = archive.entries[i];
        const Written& info = written[i];
        // A replacement affects just this directory record; the local header keeps the measured
        // sizes.
        std::uint64_t compressed = e.compressedSize.value_or(info.compressed);
        std::uint64_t uncompressed = e.uncompressedSize.value_or(info.uncompressed);
        std::uint64_t offset = e.localHeaderOffset.value_or(info.offset);
        std::string c;
        put32(c, 0x02014b50);
        put16(c, e.versionMadeBy);
        put16(c, z64 ? 45 : 20);
        put16(c, e.flags);
        put16(c, e.recordedMethod.value_or(e.method));
        put32(c, 0);
        put32(c, e.crc.value_or(info.crc));
        put32(c, z64 ? 0xFFFFFFFF : compressed);
        put32(c, z64 ? 0xFFFFFFFF : uncompressed);
        put16(c, e.name.size());
        put16(c, z64 ? 28 : 0);
        put16(c, 0);  // comment
        put16(c, 0);  // disk
        put16(c, 0);  // internal attributes
        put32(c, e.externalAttributes);
        put32(c, z64 ? 0xFFFFFFFF : offset);
        c += e.name;
        if (z64) {
            put16(c, 0x0001);
            put16(c, 24);
            put64(c, uncompressed);
            put64(c, compressed);
            put64(c, offset);
        }
        w.write(c);
    }
    const std::uint64_t directorySize = w.offset() - directoryOffset;
    const std::uint64_t count = archive.entries.size();

    std::string end;
    if (z64) {
        const std::uint64_t end64At = w.offset();
        put32(end, 0x06064b50);
        // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directorySize);
        put64(end, directoryOffset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, end64At);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // In ZIP64 mode these fields are filled with ones, which sends a reader to the 64-bit record
    // above.
    put16(end, z64 ? 0xFFFF : count);
    put16(end, z64 ? 0xFFFF : count);
    put32(end, z64 ? 0xFFFFFFFF : directorySize);
    put32(end, z64 ? 0xFFFFFFFF : directoryOffset);
    put16(end, 0);
    w.write(end);
    w.finish();
}

}  // namespace tallyfern::launcher::testing
