// Temporary folders and hand-built files for the phrase file tests.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallyfern::testing_io {

// A folder of its own per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and the
        // final name is known only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tallyfern-io-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test run.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Two copies would own the same folder, and the first one destroyed would delete it under the
    // other. Declaring these also suppresses the implicit moves.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Builds the path without creating anything, which is how tests name a file that must be
    // missing.
    std::filesystem::path file(std::string_view name) const { return path_ / name; }

    // Binary mode and the explicit length keep zero bytes and line ends exactly as given. The
    // stream is closed on return, so the caller can open the file at once. A file of the same name
    // is replaced.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const auto path = file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

  private:
    std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a ZIP archive with the given entries (deflated), in name order.
inline void write_zip(const std::filesystem::path& path,
                      const std::map<std::string, std::string>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& [name, data] : entries) {
        // The last argument 0 leaves the buffer owned by the caller. libzip reads it during
        // zip_close, so the strings in entries must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        if (source == nullptr ||
            zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            // A successful zip_file_add takes over the source, so it is freed here only when
            // adding failed. Discarding drops the archive without writing it.
            zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    // Compression and writing happen here. On failure the handle stays open, so it still has to be
    // discarded.
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        throw std::runtime_error("zip_close failed");
    }
}

// Rewrites the uncompressed size recorded for one entry, in its local header and in the
// central directory, leaving the data alone.
inline void patch_declared_size(const std::filesystem::path& path, std::string_view entry,
                                std::uint32_t size) {
    std::string bytes = read_all(path);
    // ZIP fields are little-endian: bytes 18 00 give 24, the length of "xl/worksheets/sheet1.xml".
    // The unsigned casts stop bytes from 0x80 up from being sign-extended.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                        (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    auto put32 = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    int patched = 0;
    // 46 bytes is the fixed part of a central directory header and exceeds the 30 of a local one,
    // so the bound keeps the fixed offsets of both kinds inside the file.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        // A local header holds the uncompressed size at 22, the name length at 26 and the name at
        // 30. In the central directory they are at 24, 28 and 46.
        if (bytes.compare(at, 4, "PK\x03\x04") == 0 &&
            std::string_view(bytes).substr(at + 30, u16(at + 26)) == entry) {
            put32(at + 22);
            ++patched;
        } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 &&
                   std::string_view(bytes).substr(at + 46, u16(at + 28)) == entry) {
            put32(at + 24);
            ++patched;
        }
    }
    // One local and one central header make two. A misspelled entry gives 0 and stops here, before
    // the file is rewritten.
    if (patched != 2) throw std::runtime_error("entry not found in both headers");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline constexpr std::string_view MAIN_NS =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view REL_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The parts of a minimal workbook with one sheet; tests replace parts to break it.
inline std::map<std::string, std::string> minimal_workbook(std::string_view sheet_data) {
    const std::string main_ns(MAIN_NS);
    const std::string rel_ns(REL_NS);
    // The r:id of the sheet must match the Id in xl/_rels/workbook.xml.rels, so a test replacing
    // either part has to keep rId1 or change both. sheet_data is inserted unescaped and there is
    // no shared strings part, so cells of type "s" need that part added.
    return {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
             rel_ns + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns=")" + main_ns + R"(" xmlns:r=")" +
             rel_ns +
             R"("><sheets><sheet name="Лист1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
             rel_ns + R"(/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns=")" +
                                         main_ns + R"("><sheetData>)" + std::string(sheet_data) +
                                         "</sheetData></worksheet>"},
    };
}

}  // namespace tallyfern::testing_io
