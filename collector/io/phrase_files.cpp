#include "collector/io/phrase_files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "collector/core/path_text.h"
#include "collector/core/phrases.h"
#include "collector/io/csv_reader.h"
#include "collector/io/text_codec.h"
#include "collector/io/xlsx_reader.h"

namespace tallyfern {

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace

std::vector<std::string> read_phrases_file(const std::filesystem::path& path) {
    const std::string ext = lower_ascii(path_utf8(path.extension()));
    if (ext == ".txt" || ext == ".list") {
        const auto bytes = read_bytes(path);
        if (!bytes) throw std::runtime_error("Не удалось прочитать файл: " + path_utf8(path));
        // UTF-8 by rule; a UTF-16 mark can never start UTF-8, so such files are read as what
        // they say they are instead of as rubbish.
        if (auto text = io::decode_utf16_with_bom(*bytes, false)) return clean_phrases(*text);
        return clean_phrases(io::decode_utf8_lossy(io::skip_utf8_bom(*bytes)));
    }
    if (ext == ".csv" || ext == ".tsv") {
        const auto bytes = read_bytes(path);
        if (!bytes) throw std::runtime_error("Не удалось прочитать CSV");
        return io::read_csv_phrases(*bytes);
    }
    if (ext == ".xlsx") return io::read_xlsx_phrases(path);
    throw std::runtime_error("Поддерживаются TXT, CSV, TSV и XLSX");
}

}  // namespace tallyfern
