#include "collector/core/phrases.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "collector/core/unicode.h"
#include "common/utf8.h"

namespace tallyfern {

namespace {

std::string_view lookup(const std::array<std::pair<std::string_view, std::string_view>, 3>& table,
                        std::string_view mode) {
    for (const auto& [key, value] : table) {
        if (key == mode) return value;
    }
    return {};
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool ascii_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Byte length of the whitespace character at `pos`, 0 when there is none. Undecodable bytes are
// not whitespace and are kept as they are.
std::size_t space_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    // Only these lead bytes begin a non-ASCII whitespace character; Cyrillic never needs decoding.
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
    std::size_t next = pos;
    return is_unicode_space(core_detail::decode_utf8(text, next)) ? next - pos : 0;
}

// Open-addressing set of texts owned elsewhere, addressed by index; sized once for the most
// entries it can get, so it never grows. Eight bytes a slot instead of a heap node per text keeps
// a million-entry set cheap.
template <typename KeyOf>
class IndexSet {
  public:
    IndexSet(std::size_t max_entries, KeyOf key_of) : key_of_(key_of) {
        if (max_entries >= 0xFFFFFFFFu) throw std::length_error("too many phrases");
        std::size_t capacity = 16;
        while (capacity < max_entries * 2) capacity <<= 1;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
    }

    static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

    // Starts loading the slot a hash lands on, so that a block of look-ups waits for memory
    // once instead of once per text.
    void prefetch([[maybe_unused]] std::size_t h) const {
#if defined(__GNUC__)
        __builtin_prefetch(&slots_[h & mask_]);
#endif
    }

    // Whether a text equal to `text` (whose hash is `h`) was added before.
    bool contains(std::string_view text, std::size_t h) const {
        for (std::size_t i = h & mask_; slots_[i].index_plus_one != 0; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.tag == tag_of(h) && key_of_(slot.index_plus_one - 1) == text) return true;
        }
        return false;
    }

    // Adds entry `index`, whose text (hash `h`) is not in the set yet.
    void add(std::size_t index, std::size_t h) {
        std::size_t i = h & mask_;
        while (slots_[i].index_plus_one != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{static_cast<std::uint32_t>(index + 1), tag_of(h)};
    }

  private:
    struct Slot {
        std::uint32_t index_plus_one = 0;  // 0: empty
        std::uint32_t tag = 0;             // high hash bits, to skip most text comparisons
    };

    static std::uint32_t tag_of(std::size_t h) {
        return static_cast<std::uint32_t>(h >> (sizeof(std::size_t) * 8 - 32));
    }

    KeyOf key_of_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// Whether a phrase is its own plain phrase: normalised and free of quotes and "!".
bool is_plain(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == ' ' || text.back() == ' ') return false;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"' || c == '!') return false;
        if (c == ' ' && text[pos + 1] == ' ') return false;
        if (c != ' ' && space_at(text, pos) != 0) return false;
    }
    return true;
}

// Texts hashed and prefetched together before their look-ups.
constexpr std::size_t LOOKUP_BLOCK = 16;

// Splits an already normalised text at its single spaces.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

std::string join_spaces(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& token : tokens) {
        if (!out.empty()) out += ' ';
        out += token;
    }
    return out;
}

std::string exact_query(std::string_view plain) {
    std::string out;
    out.reserve(plain.size() * 2 + 2);
    out += '"';
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t end = plain.find(' ', start);
        if (end == std::string_view::npos) end = plain.size();
        const std::string_view token = plain.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        if (out.size() > 1) out += ' ';
        if (token.size() > 1 && (token[0] == '+' || token[0] == '-')) {
            out += token[0];
            out += '!';
            out += token.substr(1);
        } else if (token[0] == '!') {
            out += token;
        } else {
            out += '!';
            out += token;
        }
    }
    out += '"';
    return out;
}

std::string query_from_plain(std::string_view plain, std::string_view mode) {
    if (mode == "base") return std::string(plain);
    if (mode == "phrase") {
        std::string out;
        out.reserve(plain.size() + 2);
        out += '"';
        out += plain;
        out += '"';
        return out;
    }
    if (mode == "exact") return exact_query(plain);
    throw std::invalid_argument("Unknown mode: " + std::string(mode));
}

}  // namespace

std::string_view mode_label(std::string_view mode) {
    return lookup(MODE_LABELS, mode);
}
std::string_view mode_column(std::string_view mode) {
    return lookup(MODE_COLUMNS, mode);
}
bool is_mode(std::string_view mode) {
    return std::find(MODES.begin(), MODES.end(), mode) != MODES.end();
}

std::string now_iso() {
    const std::time_t now = std::time(nullptr);
    const std::tm tm = local_time(now);
    const long long local_seconds =
        days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    const long long offset = local_seconds - static_cast<long long>(now);
    const long long magnitude = offset < 0 ? -offset : offset;
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (magnitude % 60 != 0) {
        n = std::snprintf(buf, sizeof buf, ":%02lld", magnitude % 60);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string ts() {
    const std::tm tm = local_time(std::time(nullptr));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool is_unicode_space(char32_t cp) {
    if (cp < 0x80) return ascii_space(static_cast<unsigned char>(cp));
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string normalize_phrase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t len = space_at(text, pos)) {
            pending_space = !out.empty();
            pos += len;
            continue;
        }
        const std::size_t start = pos++;
        while (pos < text.size() && space_at(text, pos) == 0) ++pos;
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        out.append(text.data() + start, pos - start);
    }
    return out;
}

std::string strip_text(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!is_unicode_space(core_detail::decode_utf8(text, pos))) {
            begin = std::min(begin, start);
            end = pos;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string cell_text(const CellValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(long long v) const { return std::to_string(v); }
        std::string operator()(double v) const { return format_real(v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
    };
    return std::visit(Visitor{}, value);
}

std::string excel_safe_text(std::string_view text) {
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
        std::string out;
        out.reserve(text.size() + 1);
        out += '\'';
        out += text;
        return out;
    }
    return std::string(text);
}

CellValue excel_safe(const CellValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return excel_safe_text(*text);
    return value;
}

std::vector<std::string> clean_phrases(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string line = normalize_phrase(text.substr(start, end - start));
        if (!line.empty()) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

DedupeResult dedupe_phrases(const std::vector<std::string>& phrases) {
    DedupeResult result;
    result.phrases.reserve(phrases.size());
    const auto key_of = [&](std::size_t i) { return std::string_view(result.phrases[i]); };
    using Set = IndexSet<decltype(key_of)>;
    Set seen(phrases.size(), key_of);
    std::array<std::string, LOOKUP_BLOCK> block;
    std::array<std::size_t, LOOKUP_BLOCK> hashes{};
    for (std::size_t first = 0; first < phrases.size(); first += LOOKUP_BLOCK) {
        const std::size_t count = std::min(LOOKUP_BLOCK, phrases.size() - first);
        for (std::size_t k = 0; k < count; ++k) {
            block[k] = normalize_phrase(phrases[first + k]);
            hashes[k] = Set::hash(block[k]);
            seen.prefetch(hashes[k]);
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (block[k].empty()) continue;
            if (seen.contains(block[k], hashes[k])) {
                ++result.duplicates;
                continue;
            }
            result.phrases.push_back(std::move(block[k]));
            seen.add(result.phrases.size() - 1, hashes[k]);
        }
    }
    return result;
}

std::string strip_frequency_operators(std::string_view phrase) {
    std::string text = normalize_phrase(phrase);
    // Without quotes or "!" there is no operator to strip.
    if (text.find_first_of("\"!") == std::string::npos) return text;
    std::string_view view = text;
    if (view.size() >= 2 && view.front() == '"' && view.back() == '"') {
        view = view.substr(1, view.size() - 2);
        // Normalised text: only single spaces can be left at the ends.
        while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
        while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
    }
    std::vector<std::string> tokens;
    for (std::string_view token : split_spaces(view)) {
        // "+!w" -> "+w", "-!w" -> "-w", "!w" -> "w": drop the one "!" in place.
        std::string plain(token);
        if (token.starts_with("+!") || token.starts_with("-!")) {
            plain.erase(1, 1);
        } else if (token.starts_with("!")) {
            plain.erase(0, 1);
        }
        const std::size_t first = plain.find_first_not_of('"');
        if (first == std::string::npos) continue;
        const std::size_t last = plain.find_last_not_of('"');
        tokens.push_back(plain.substr(first, last - first + 1));
    }
    return join_spaces(tokens);
}

std::string make_mode_query(std::string_view keyword, std::string_view mode) {
    return query_from_plain(strip_frequency_operators(keyword), mode);
}

std::string Job::key() const {
    std::string out;
    out.reserve(mode.size() + 1 + query.size());
    out += mode;
    out += '\t';
    out += query;
    return out;
}

std::vector<Job> make_jobs(const std::vector<std::string>& keywords,
                           const std::vector<std::string>& modes) {
    std::vector<Job> jobs;
    if (keywords.empty()) return jobs;
    // Keywords from the list are normally clean already: their plain phrase is the keyword
    // itself and needs no copy. Reserved up front, so views of owned texts stay valid.
    std::vector<std::string> owned;
    owned.reserve(keywords.size());
    std::vector<std::string_view> plains;
    plains.reserve(keywords.size());
    for (const auto& keyword : keywords) {
        if (is_plain(keyword)) {
            plains.emplace_back(keyword);
        } else {
            owned.push_back(strip_frequency_operators(keyword));
            plains.emplace_back(owned.back());
        }
    }
    // Which keywords own the first occurrence of their plain phrase. Base and phrase queries are
    // one-to-one with plain phrases, and so are exact ones unless some word starts with "!"
    // (then "a" and "!a" meet), so one pass over the plain phrases serves most modes.
    std::vector<char> first_plain(keywords.size(), 0);
    bool bang_word = false;
    {
        const auto plain_of = [&](std::size_t i) { return plains[i]; };
        using PlainSet = IndexSet<decltype(plain_of)>;
        PlainSet seen(keywords.size(), plain_of);
        std::array<std::size_t, LOOKUP_BLOCK> hashes{};
        for (std::size_t first = 0; first < keywords.size(); first += LOOKUP_BLOCK) {
            const std::size_t count = std::min(LOOKUP_BLOCK, keywords.size() - first);
            for (std::size_t k = 0; k < count; ++k) {
                hashes[k] = PlainSet::hash(plains[first + k]);
                seen.prefetch(hashes[k]);
            }
            for (std::size_t k = 0; k < count; ++k) {
                const std::string_view plain = plains[first + k];
                if (!plain.empty() && (plain[0] == '!' || plain.find(" !") != plain.npos)) {
                    bang_word = true;
                }
                if (seen.contains(plain, hashes[k])) continue;
                first_plain[first + k] = 1;
                seen.add(first + k, hashes[k]);
            }
        }
    }

    jobs.reserve(keywords.size() * modes.size());
    const auto key_of = [&](std::size_t i) { return std::string_view(jobs[i].query); };
    for (std::size_t m = 0; m < modes.size(); ++m) {
        const std::string& mode = modes[m];
        // A mode listed twice produces nothing new the second time.
        if (std::find(modes.begin(), modes.begin() + static_cast<std::ptrdiff_t>(m), mode) !=
            modes.begin() + static_cast<std::ptrdiff_t>(m)) {
            continue;
        }
        if (mode == "base" || mode == "phrase" || (mode == "exact" && !bang_word)) {
            for (std::size_t i = 0; i < keywords.size(); ++i) {
                if (first_plain[i]) {
                    jobs.push_back(Job{mode, keywords[i], query_from_plain(plains[i], mode)});
                }
            }
            continue;
        }
        using Set = IndexSet<decltype(key_of)>;
        Set seen(keywords.size(), key_of);
        std::array<std::string, LOOKUP_BLOCK> block;
        std::array<std::size_t, LOOKUP_BLOCK> hashes{};
        for (std::size_t first = 0; first < keywords.size(); first += LOOKUP_BLOCK) {
            const std::size_t count = std::min(LOOKUP_BLOCK, keywords.size() - first);
            for (std::size_t k = 0; k < count; ++k) {
                block[k] = query_from_plain(plains[first + k], mode);
                hashes[k] = Set::hash(block[k]);
                seen.prefetch(hashes[k]);
            }
            for (std::size_t k = 0; k < count; ++k) {
                if (seen.contains(block[k], hashes[k])) continue;
                jobs.push_back(Job{mode, keywords[first + k], std::move(block[k])});
                seen.add(jobs.size() - 1, hashes[k]);
            }
        }
    }
    return jobs;
}

JobBatch take_jobs_with_text_limit(const std::vector<Job>& jobs, std::size_t start,
                                   long long max_count, long long max_chars) {
    JobBatch batch;
    if (start >= jobs.size()) return batch;
    const auto count = static_cast<std::size_t>(std::max(1LL, max_count));
    const auto limit = static_cast<std::size_t>(std::max(1LL, max_chars));
    const std::size_t window = std::min(jobs.size() - start, count);
    for (std::size_t i = start; i < start + window; ++i) {
        const std::size_t length = utf8_length(jobs[i].query);
        if (batch.jobs.empty()) {
            batch.jobs.push_back(jobs[i]);
            batch.text_length = length;
            // An oversized phrase travels alone rather than leaving an empty batch.
            if (length > limit) break;
            continue;
        }
        if (batch.text_length + length + 1 > limit) break;
        batch.jobs.push_back(jobs[i]);
        batch.text_length += length + 1;
    }
    batch.limited_by_chars = batch.jobs.size() < window;
    return batch;
}

std::size_t adaptive_start_index(std::span<const int> candidates, const Json& stored_max) {
    if (stored_max.is_number_integer()) {
        return adaptive_start_index(candidates, stored_max.get<long long>());
    }
    if (stored_max.is_number_float()) {
        const double value = stored_max.get<double>();
        if (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 9e18) {
            return adaptive_start_index(candidates, static_cast<long long>(value));
        }
    }
    return 0;
}

std::size_t adaptive_start_index(std::span<const int> candidates, long long stored_max) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i] <= stored_max) index = i;
    }
    return index;
}

std::size_t adaptive_next_index(std::span<const int> candidates, long long current, bool complete) {
    if (candidates.empty()) return 0;
    const auto last = static_cast<long long>(candidates.size()) - 1;
    const long long index = std::clamp(current, 0LL, last);
    return static_cast<std::size_t>(complete ? std::min(index + 1, last)
                                             : std::max(index - 1, 0LL));
}

}  // namespace tallyfern

std::size_t std::hash<tallyfern::Job>::operator()(const tallyfern::Job& job) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(job.mode);
    for (const auto* part : {&job.source, &job.query}) {
        seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
