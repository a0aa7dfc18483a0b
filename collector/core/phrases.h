// Vocabulary of collection: the period, the three match modes, phrase cleaning and mode
// queries. Everything here is pure and thread-safe. Jobs and batches are in jobs.h, batch sizes
// in ladder.h, clock texts in timestamps.h, spreadsheet cells in cells.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyfern {

inline constexpr long long DEFAULT_REGION = 29630;
inline constexpr double DEFAULT_BATCH_DELAY = 1.0;
inline constexpr double DEFAULT_CHALLENGE_COOLDOWN = 30.0;

// The one forecast period: label shown to the user, value sent and stored.
inline constexpr std::string_view PERIOD_LABEL = "Год";
inline constexpr std::string_view PERIOD_VALUE = "year";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> PERIODS = {
    {{PERIOD_LABEL, PERIOD_VALUE}}};

// The match modes in their canonical order; every list of modes keeps it.
inline constexpr std::array<std::string_view, 3> MODES = {"base", "phrase", "exact"};
// (mode, label) and (mode, export column), in canonical order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MODE_LABELS = {
    {{"base", "Базовая"}, {"phrase", "Фразовая"}, {"exact", "Точная"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MODE_COLUMNS = {
    {{"base", "base_frequency"}, {"phrase", "phrase_frequency"}, {"exact", "exact_frequency"}}};

// A match mode inside the program; its name ("base", ...) is what is stored and sent.
enum class Mode : std::uint8_t { Base, Phrase, Exact };
inline constexpr std::array<Mode, 3> ALL_MODES = {Mode::Base, Mode::Phrase, Mode::Exact};

std::string_view mode_name(Mode mode);
std::optional<Mode> mode_from_name(std::string_view name);
// Names -> modes; unknown names are left out.
std::vector<Mode> modes_from_names(const std::vector<std::string>& names);
std::string_view mode_label(Mode mode);
std::string_view mode_column(Mode mode);
// Label / export column of a mode name; empty for an unknown mode.
std::string_view mode_label(std::string_view mode);
std::string_view mode_column(std::string_view mode);
bool is_mode(std::string_view mode);

// Trimmed, every run of Unicode whitespace replaced by one space; case kept. A zero-width space
// is not whitespace.
std::string normalize_phrase(std::string_view text);
// The text without whitespace (same sense) at both ends.
std::string strip_text(std::string_view text);
// Whether a code point is whitespace in the sense used by normalize_phrase.
bool is_unicode_space(char32_t cp);

// Pasted or loaded text -> normalised non-empty lines.
std::vector<std::string> clean_phrases(std::string_view text);

struct DedupeResult {
    std::vector<std::string> phrases;  // normalised, first occurrences, input order
    std::size_t duplicates = 0;        // later occurrences dropped (empty items not counted)
};
// Large lists are split over the cores (at most four); the result is the same.
DedupeResult dedupe_phrases(const std::vector<std::string>& phrases);
// The same in exactly `parts` parts (1: on the calling thread), for the tests.
DedupeResult dedupe_phrases_in_parts(const std::vector<std::string>& phrases, unsigned parts);

// The plain phrase without quotes and "!" operators.
std::string strip_frequency_operators(std::string_view phrase);
// Query of a keyword in a mode; throws std::invalid_argument("Unknown mode: <mode>") for a
// name that is not a mode.
std::string make_mode_query(std::string_view keyword, Mode mode);
std::string make_mode_query(std::string_view keyword, std::string_view mode);

}  // namespace tallyfern
