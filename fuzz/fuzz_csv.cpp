// CSV and TSV phrase files: any bytes give phrases or the one refusal. The delimiter guess
// names a delimiter it was offered; written cells read back as themselves; every phrase is
// normalised and not empty.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/core/phrases.h"
#include "collector/io/csv_reader.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

namespace {

std::string quoted(const std::string& cell) {
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    for (const auto& guess : {io::sniff_csv_delimiter(bytes), io::header_csv_delimiter(bytes)}) {
        require(!guess || *guess == ',' || *guess == ';' || *guess == '\t',
                "the guess is one of the delimiters");
    }
    try {
        for (const auto& phrase : io::read_csv_phrases(bytes)) {
            require(!phrase.empty(), "a phrase is not empty");
            require(normalize_phrase(phrase) == phrase, "a phrase is normalised");
        }
    } catch (const std::runtime_error&) {
        // Neither UTF-8 nor Windows-1251: the user is told so.
    }

    // The records as parsed, written again with every cell quoted, parse to the same records.
    for (const char delimiter : {',', ';', '\t'}) {
        std::vector<std::vector<std::string>> rows;
        io::parse_csv(bytes, delimiter, [&](const std::vector<std::string>& row) {
            rows.push_back(row);
            return rows.size() < 64;
        });
        std::string written;
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) written += delimiter;
                written += quoted(row[i]);
            }
            written += "\r\n";
        }
        std::vector<std::vector<std::string>> back;
        io::parse_csv(written, delimiter, [&](const std::vector<std::string>& row) {
            back.push_back(row);
            return true;
        });
        require(back == rows, "quoted records read back as themselves");
    }
    return 0;
}
