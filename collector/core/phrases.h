// Vocabulary of collection: the period, the three match modes, phrase cleaning, mode queries,
// jobs and their batching, adaptive batch sizing, clock texts and spreadsheet safety.
// Everything here is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "collector/core/json_text.h"

namespace tallyfern {

inline constexpr long long DEFAULT_REGION = 29630;
inline constexpr int DEFAULT_BATCH = 100;
inline constexpr std::array<int, 3> ADAPTIVE_BATCH_CANDIDATES = {100, 150, 200};
inline constexpr int MAX_FORECAST_TEXT_CHARS = 3900;
inline constexpr int RECOVERY_BATCH_SIZE = 150;
inline constexpr bool DEFAULT_ADAPTIVE_BATCH = true;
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

// Label / export column of a mode; empty for an unknown mode.
std::string_view mode_label(std::string_view mode);
std::string_view mode_column(std::string_view mode);
bool is_mode(std::string_view mode);

// Local time with UTC offset, whole seconds: 2025-03-01T14:05:09+03:00.
std::string now_iso();
// Local time of day: 14:05:09.
std::string ts();

// Trimmed, every run of Unicode whitespace replaced by one space; case kept. A zero-width space
// is not whitespace.
std::string normalize_phrase(std::string_view text);
// The text without whitespace (same sense) at both ends.
std::string strip_text(std::string_view text);
// Whether a code point is whitespace in the sense used by normalize_phrase.
bool is_unicode_space(char32_t cp);

// A spreadsheet cell or any loose value: text, integer, real, boolean or empty.
using CellValue = std::variant<std::monostate, std::string, long long, double, bool>;
// Text form of a cell value: integers in decimal, reals as format_real ("12.0", "12.5"),
// booleans "True"/"False", empty as "".
std::string cell_text(const CellValue& value);
// Texts starting with "=", "+", "-" or "@" get an apostrophe in front; everything else as is.
CellValue excel_safe(const CellValue& value);
std::string excel_safe_text(std::string_view text);

// Pasted or loaded text -> normalised non-empty lines.
std::vector<std::string> clean_phrases(std::string_view text);

struct DedupeResult {
    std::vector<std::string> phrases;  // normalised, first occurrences, input order
    std::size_t duplicates = 0;        // later occurrences dropped (empty items not counted)
};
DedupeResult dedupe_phrases(const std::vector<std::string>& phrases);

// The plain phrase without quotes and "!" operators.
std::string strip_frequency_operators(std::string_view phrase);
// Query of a keyword in a mode; throws std::invalid_argument("Unknown mode: <mode>").
std::string make_mode_query(std::string_view keyword, std::string_view mode);

// One keyword in one mode. Treated as an immutable value.
struct Job {
    std::string mode;
    std::string source;  // keyword as written in the project's list
    std::string query;   // make_mode_query(source, mode)

    // mode + '\t' + query: identifies the unit of work across the collector.
    std::string key() const;
    bool operator==(const Job&) const = default;
};

// Mode-major job list; a (mode, query) already produced skips the later keyword.
std::vector<Job> make_jobs(const std::vector<std::string>& keywords,
                           const std::vector<std::string>& modes);

struct JobBatch {
    std::vector<Job> jobs;
    std::size_t text_length = 0;    // code points, queries joined by newlines
    bool limited_by_chars = false;  // fewer jobs than the count window allowed
};
// Next batch from `start`: at most max_count jobs whose newline-joined queries fit in
// max_chars code points (both raised to at least 1); an oversized first query travels alone.
JobBatch take_jobs_with_text_limit(const std::vector<Job>& jobs, std::size_t start,
                                   long long max_count, long long max_chars);

// Largest index whose candidate <= stored maximum (0 when none, the ladder is empty or the
// stored value is not a whole number).
std::size_t adaptive_start_index(std::span<const int> candidates, const Json& stored_max);
std::size_t adaptive_start_index(std::span<const int> candidates, long long stored_max);
// One step up after a completely answered batch, otherwise one step down, within the ladder.
std::size_t adaptive_next_index(std::span<const int> candidates, long long current, bool complete);

}  // namespace tallyfern

template <>
struct std::hash<tallyfern::Job> {
    std::size_t operator()(const tallyfern::Job& job) const noexcept;
};
