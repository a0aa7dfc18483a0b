// The XLSX phrase reader, whole archives through libzip and the XML parser: any file gives
// phrases or a refusal for the user, within the limits, and every phrase is normalised.
//
// An input that starts as a ZIP archive is read as it is. Any other input is the parts of a
// workbook separated by NUL bytes (sheet, shared strings, workbook, workbook relationships),
// stored in an archive around the rest of a minimal package, so that the XML is what changes.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/core/phrases.h"
#include "collector/io/xlsx_reader.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

namespace {

constexpr const char* PARTS[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
                                 "xl/workbook.xml", "xl/_rels/workbook.xml.rels"};

const std::string PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";

// The parts stored uncompressed in a ZIP archive, in memory.
std::string stored_archive(const std::vector<std::pair<std::string, std::string>>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    require(zip != nullptr, "an archive is made");
    for (const auto& [name, data] : parts) {
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        require(index >= 0, "a part is added");
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    require(zip_close(zip) == 0, "the archive is written");
    std::string bytes;
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(st.size);
        const zip_int64_t n = zip_source_read(buffer, bytes.data(), st.size);
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

std::string workbook_from_parts(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> parts = {{"_rels/.rels", PACKAGE_RELS}};
    for (const char* name : PARTS) {
        const auto cut = input.find('\0');
        parts.emplace_back(name, std::string(input.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }
    return stored_archive(parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);
    const std::string bytes =
        input.starts_with("PK") ? std::string(input) : workbook_from_parts(input);
    const auto path = fuzz::write_scratch("book.xlsx", bytes);
    io::XlsxLimits limits;
    limits.max_sheet_part = 4u << 20;
    limits.max_shared_strings_part = 1u << 20;
    limits.max_whole_part = 1u << 20;
    limits.ratio_check_from = 64u << 10;
    limits.max_phrase_bytes = 1u << 20;
    try {
        std::size_t total = 0;
        for (const auto& phrase : io::read_xlsx_phrases(path, limits)) {
            require(!phrase.empty() && normalize_phrase(phrase) == phrase,
                    "a phrase is normalised and not empty");
            total += phrase.size();
        }
        require(total <= limits.max_phrase_bytes, "the phrase text stays within its limit");
    } catch (const std::runtime_error&) {
        // Damaged or hostile: refused with a message for the user.
    }
    return 0;
}
