#include "collector/io/csv_reader.h"

#include <array>
#include <map>
#include <stdexcept>

#include "collector/core/phrases.h"
#include "collector/io/phrase_columns.h"
#include "collector/io/text_codec.h"

namespace tallyfern::io {

namespace {

// Share of records that must have the typical cell count for a delimiter to be accepted.
constexpr double SNIFF_CONSISTENCY = 0.9;
// Tried in this order; on equal consistency the earlier one wins. Commas come last because
// they also occur inside phrases and in decimal numbers written the Russian way.
constexpr std::array<char, 3> SNIFF_DELIMITERS = {'\t', ';', ','};

// Byte length of the first `chars` code points of valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    while (i < text.size() && chars > 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

}  // namespace

void parse_csv(std::string_view text, char delimiter,
               const std::function<bool(const std::vector<std::string>&)>& on_row) {
    enum class State { StartField, InField, InQuoted, QuoteInQuoted };
    State state = State::StartField;
    std::vector<std::string> row;
    std::string field;
    bool line_empty = true;

    auto end_record = [&]() {
        if (!line_empty) row.push_back(std::move(field));
        field.clear();
        const bool go_on = on_row(row);
        row.clear();
        state = State::StartField;
        line_empty = true;
        return go_on;
    };
    auto end_field = [&]() {
        row.push_back(std::move(field));
        field.clear();
        state = State::StartField;
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '\n' || c == '\r') && state != State::InQuoted) {
            if (!end_record()) return;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        line_empty = false;
        switch (state) {
            case State::StartField:
                if (c == '"') {
                    state = State::InQuoted;
                } else if (c == delimiter) {
                    end_field();
                } else {
                    // Blanks before an opening quote (`a, "b, c"`) do not stop it from quoting.
                    if (c == ' ') {
                        std::size_t j = i;
                        while (j < text.size() && text[j] == ' ') ++j;
                        if (j < text.size() && text[j] == '"' && delimiter != ' ') {
                            i = j;
                            state = State::InQuoted;
                            break;
                        }
                    }
                    field += c;
                    state = State::InField;
                }
                break;
            case State::InField:
                if (c == delimiter) {
                    end_field();
                } else {
                    field += c;
                }
                break;
            case State::InQuoted:
                if (c == '"') {
                    state = State::QuoteInQuoted;
                } else {
                    field += c;
                }
                break;
            case State::QuoteInQuoted:
                if (c == '"') {
                    field += '"';
                    state = State::InQuoted;
                } else if (c == delimiter) {
                    end_field();
                } else {
                    // Text after a closing quote is kept, as lenient readers do.
                    field += c;
                    state = State::InField;
                }
                break;
        }
    }
    // An unterminated quote takes the rest of the text.
    if (!line_empty) end_record();
}

std::optional<char> sniff_csv_delimiter(std::string_view text) {
    std::string_view sample = text.substr(0, prefix_bytes(text, CSV_SNIFF_CHARS));
    if (sample.size() < text.size()) {
        // Leave out the record cut in the middle, unless it is the only one.
        const auto last_break = sample.find_last_of("\r\n");
        if (last_break != std::string_view::npos) sample = sample.substr(0, last_break);
    }

    std::optional<char> best;
    double best_consistency = 0.0;
    for (const char delimiter : SNIFF_DELIMITERS) {
        std::map<std::size_t, std::size_t> frequency;  // cells per record -> records
        std::size_t records = 0;
        parse_csv(sample, delimiter, [&](const std::vector<std::string>& row) {
            if (!row.empty()) {
                ++frequency[row.size()];
                ++records;
            }
            return true;
        });
        if (records == 0) continue;
        std::size_t mode = 0;
        std::size_t mode_count = 0;
        for (const auto& [cells, count] : frequency) {
            if (count >= mode_count) {
                mode = cells;
                mode_count = count;
            }
        }
        if (mode < 2) continue;
        const double consistency = static_cast<double>(mode_count) / static_cast<double>(records);
        if (consistency >= SNIFF_CONSISTENCY && consistency > best_consistency) {
            best = delimiter;
            best_consistency = consistency;
        }
    }
    return best;
}

std::optional<char> header_csv_delimiter(std::string_view text) {
    for (const char delimiter : SNIFF_DELIMITERS) {
        bool found = false;
        parse_csv(text, delimiter, [&](const std::vector<std::string>& row) {
            found = row.size() >= 2 && find_phrase_header(row).has_value();
            return false;  // the first record only
        });
        if (found) return delimiter;
    }
    return std::nullopt;
}

std::vector<std::string> read_csv_phrases(std::string_view bytes) {
    std::string text;
    const std::string_view body = skip_utf8_bom(bytes);
    if (is_valid_utf8(body)) {
        text.assign(body);
    } else if (auto utf16 = decode_utf16_with_bom(bytes, true)) {
        // A UTF-16 mark (spreadsheet programs' "Unicode text") is never valid UTF-8, and read as
        // Windows-1251 it would only give rubbish.
        text = std::move(*utf16);
    } else if (auto decoded = decode_cp1251(body)) {
        text = std::move(*decoded);
    } else {
        throw std::runtime_error("Не удалось прочитать CSV");
    }

    // A small file with one irregular row defeats the consistency test; a recognised header
    // beside a delimiter still names it.
    std::optional<char> detected = sniff_csv_delimiter(text);
    if (!detected) detected = header_csv_delimiter(text);
    const char delimiter = detected.value_or(CSV_FALLBACK_DELIMITER);
    std::vector<std::string> phrases;
    bool first = true;
    std::size_t column = 0;
    parse_csv(text, delimiter, [&](const std::vector<std::string>& row) {
        if (first) {
            first = false;
            if (const auto header = find_phrase_header(row)) {
                column = *header;
                return true;
            }
        }
        if (column < row.size()) {
            std::string phrase = normalize_phrase(row[column]);
            if (!phrase.empty()) phrases.push_back(std::move(phrase));
        }
        return true;
    });
    return phrases;
}

}  // namespace tallyfern::io
