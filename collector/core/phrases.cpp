#include "collector/core/phrases.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "collector/core/phrase_index.h"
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

constexpr bool ascii_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Bytes that may begin a whitespace character: ASCII spaces and the lead bytes of the non-ASCII
// ones. Any other byte is decided by one table look-up.
constexpr std::array<bool, 256> SPACE_LEAD = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 0x80; ++c) table[c] = ascii_space(static_cast<unsigned char>(c));
    for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) table[c] = true;
    return table;
}();

bool may_start_space(char c) {
    return SPACE_LEAD[static_cast<unsigned char>(c)];
}

// Byte length of the whitespace character at `pos`, 0 when there is none. Undecodable bytes are
// not whitespace and are kept as they are.
std::size_t space_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!SPACE_LEAD[c]) return 0;
    if (c < 0x80) return 1;
    // Only a few lead bytes begin a non-ASCII whitespace character; Cyrillic never needs decoding.
    std::size_t next = pos;
    return is_unicode_space(core_detail::decode_utf8(text, next)) ? next - pos : 0;
}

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

// The exact-form query of a plain phrase, piece by piece: each word fixed with "!", the whole
// quoted. It is written by the million when results are read, and more often only compared, so
// the pieces go to `part`, which may stop the walk by returning false (then so does this).
template <typename Part>
bool exact_query_parts(std::string_view plain, Part&& part) {
    if (!part("\"")) return false;
    bool first = true;
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t end = plain.find(' ', start);
        if (end == std::string_view::npos) end = plain.size();
        const std::string_view token = plain.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        if (!first && !part(" ")) return false;
        first = false;
        if (token.size() > 1 && (token[0] == '+' || token[0] == '-')) {
            if (!part(token.substr(0, 1)) || !part("!") || !part(token.substr(1))) return false;
        } else if (token[0] == '!') {
            if (!part(token)) return false;
        } else if (!part("!") || !part(token)) {
            return false;
        }
    }
    return part("\"");
}

// Whether the whitespace-like byte at `pos` (see may_start_space) leaves a normalised text as it
// is: a single space inside, or no whitespace at all.
bool normal_at(std::string_view text, std::size_t pos) {
    if (text[pos] == ' ') return pos + 1 < text.size() && text[pos + 1] != ' ';
    return space_at(text, pos) == 0;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 may start whitespace: any byte up to ' ' and the lead bytes
// 0xC2 and 0xE0 to 0xE3 (a superset of SPACE_LEAD, each hit checked by normal_at).
unsigned space_lead_bytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v);
    const __m128i c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2)));
    const __m128i e0 = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFC))),
                                      _mm_set1_epi8(static_cast<char>(0xE0)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(c2, e0))));
}
#endif

// Whether normalize_phrase would give the text back unchanged. Sixteen bytes at a time: lists
// of a million phrases are checked before de-duplication.
bool is_normalized(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == ' ' || text.back() == ' ') return false;
    std::size_t pos = 0;
#if defined(__SSE2__)
    for (; pos + 16 <= text.size(); pos += 16) {
        for (unsigned mask = space_lead_bytes(text.data() + pos); mask != 0; mask &= mask - 1) {
            if (!normal_at(text, pos + static_cast<std::size_t>(std::countr_zero(mask))))
                return false;
        }
    }
#endif
    for (; pos < text.size(); ++pos) {
        if (may_start_space(text[pos]) && !normal_at(text, pos)) return false;
    }
    return true;
}

}  // namespace

namespace core_detail {

namespace {

// Whether the byte at `pos` leaves a text plain; a space is never the last byte here.
bool plain_at(std::string_view text, std::size_t pos) {
    const char c = text[pos];
    if (c == '"' || c == '!') return false;
    if (!may_start_space(c)) return true;
    if (c == ' ') return text[pos + 1] != ' ';
    return space_at(text, pos) == 0;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 may matter to plain_at: any byte up to '"' (the ASCII spaces,
// '!' and '"' among them) and the lead bytes of the other whitespace characters (0xC2, 0xE1 to
// 0xE3; 0xE0 comes along and is let through by plain_at). Letters, digits and Cyrillic pass
// sixteen at a time.
unsigned notable_bytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x22)), v);
    const __m128i c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2)));
    const __m128i e0 = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFC))),
                                      _mm_set1_epi8(static_cast<char>(0xE0)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(c2, e0))));
}
#endif

}  // namespace

bool is_plain(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() == ' ' || text.back() == ' ') return false;
    std::size_t pos = 0;
#if defined(__SSE2__)
    // Checked by the byte, a list of a million keywords took a sixth of a second here.
    if (text.size() >= 16) {
        // The last sixteen bytes are looked at together too, minus those already seen.
        const std::size_t last = text.size() - 16;
        for (;;) {
            const std::size_t at = std::min(pos, last);
            unsigned bits = notable_bytes(text.data() + at) & (0xFFFFu << (pos - at));
            for (; bits != 0; bits &= bits - 1) {
                if (!plain_at(text, at + static_cast<std::size_t>(std::countr_zero(bits))))
                    return false;
            }
            if (at == last) return true;
            pos += 16;
        }
    }
#endif
    for (; pos < text.size(); ++pos)
        if (!plain_at(text, pos)) return false;
    return true;
}

bool matches_query(std::string_view query, std::string_view plain, Mode mode) {
    switch (mode) {
        case Mode::Base:
            return query == plain;
        case Mode::Phrase:
            return query.size() == plain.size() + 2 && query.front() == '"' &&
                   query.back() == '"' && query.substr(1, plain.size()) == plain;
        case Mode::Exact:
            break;
    }
    std::string_view rest = query;
    return exact_query_parts(plain,
                             [&](std::string_view part) {
                                 if (!rest.starts_with(part)) return false;
                                 rest.remove_prefix(part.size());
                                 return true;
                             }) &&
           rest.empty();
}

void append_query(std::string& out, std::string_view plain, Mode mode) {
    switch (mode) {
        case Mode::Base:
            out += plain;
            return;
        case Mode::Phrase:
            out += '"';
            out += plain;
            out += '"';
            return;
        case Mode::Exact:
            exact_query_parts(plain, [&](std::string_view part) {
                out += part;
                return true;
            });
            return;
    }
}

}  // namespace core_detail

std::string_view mode_name(Mode mode) {
    return MODES[static_cast<std::size_t>(mode)];
}

std::optional<Mode> mode_from_name(std::string_view name) {
    for (const Mode mode : ALL_MODES)
        if (mode_name(mode) == name) return mode;
    return std::nullopt;
}

std::vector<Mode> modes_from_names(const std::vector<std::string>& names) {
    std::vector<Mode> out;
    out.reserve(names.size());
    for (const auto& name : names)
        if (const auto mode = mode_from_name(name)) out.push_back(*mode);
    return out;
}

std::string_view mode_label(Mode mode) {
    return MODE_LABELS[static_cast<std::size_t>(mode)].second;
}
std::string_view mode_column(Mode mode) {
    return MODE_COLUMNS[static_cast<std::size_t>(mode)].second;
}
std::string_view mode_label(std::string_view mode) {
    return lookup(MODE_LABELS, mode);
}
std::string_view mode_column(std::string_view mode) {
    return lookup(MODE_COLUMNS, mode);
}
bool is_mode(std::string_view mode) {
    return mode_from_name(mode).has_value();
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

namespace {

DedupeResult dedupe_on_one_thread(const std::vector<std::string>& phrases) {
    using core_detail::LOOKUP_BLOCK;
    DedupeResult result;
    result.phrases.reserve(phrases.size());
    const auto key_of = [&](std::size_t i) { return std::string_view(result.phrases[i]); };
    using Set = core_detail::IndexSet<decltype(key_of)>;
    Set seen(phrases.size(), key_of);
    // Phrases that are clean already (nearly all) are looked at in place and copied once, when
    // kept; only the others are normalised into `owned`.
    std::array<std::string, LOOKUP_BLOCK> owned;
    std::array<std::string_view, LOOKUP_BLOCK> block;
    std::array<std::size_t, LOOKUP_BLOCK> hashes{};
    for (std::size_t first = 0; first < phrases.size(); first += LOOKUP_BLOCK) {
        const std::size_t count = std::min(LOOKUP_BLOCK, phrases.size() - first);
#if defined(__GNUC__)
        // The texts of the next block start loading while this one is worked on: a list built
        // piece by piece has them scattered over the heap.
        const std::size_t ahead = first + 8 * LOOKUP_BLOCK;
        const std::size_t next = std::min(ahead + LOOKUP_BLOCK, phrases.size());
        for (std::size_t k = ahead; k < next; ++k) {
            const std::string& phrase = phrases[k];
            __builtin_prefetch(phrase.data());
            if (phrase.size() > 1) __builtin_prefetch(phrase.data() + phrase.size() - 1);
        }
#endif
        for (std::size_t k = 0; k < count; ++k) {
            const std::string& phrase = phrases[first + k];
            if (is_normalized(phrase)) {
                block[k] = phrase;
            } else {
                owned[k] = normalize_phrase(phrase);
                block[k] = owned[k];
            }
            hashes[k] = Set::hash(block[k]);
            seen.prefetch(hashes[k]);
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (block[k].empty()) continue;
            if (seen.contains(block[k], hashes[k])) {
                ++result.duplicates;
                continue;
            }
            result.phrases.emplace_back(block[k]);
            seen.add(result.phrases.size() - 1, hashes[k]);
        }
    }
    return result;
}

// Runs body(0) .. body(count - 1) at once, the last on the calling thread, and joins them all;
// the first failure is rethrown.
template <typename Body>
void run_parts(unsigned count, const Body& body) {
    std::vector<std::exception_ptr> errors(count);
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(count - 1);
        for (unsigned t = 0; t + 1 < count; ++t) {
            helpers.emplace_back([&, t] {
                try {
                    body(t);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        }
        try {
            body(count - 1);
        } catch (...) {
            errors[count - 1] = std::current_exception();
        }
    }
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// The same result as dedupe_on_one_thread, in parts: every phrase is normalised and hashed by
// range; the hashes split the phrases into parts that cannot share a text, each part looked up
// in its own set; the kept phrases are then copied out by range, in input order.
DedupeResult dedupe_in_parts(const std::vector<std::string>& phrases, unsigned parts) {
    using core_detail::LOOKUP_BLOCK;
    const std::size_t n = phrases.size();
    const auto range = [&](unsigned t) { return std::pair{n * t / parts, n * (t + 1) / parts}; };
    // The normalised texts of each range, one after the other: the later steps read them in
    // order instead of all over the heap. Sized up front (normalising never lengthens).
    std::vector<std::string> texts(parts);
    for (unsigned t = 0; t < parts; ++t) {
        const auto [begin, end] = range(t);
        std::size_t bytes = 0;
        for (std::size_t i = begin; i < end; ++i) bytes += phrases[i].size();
        // Offsets are 32 bits; a range beyond that is not worth splitting.
        if (bytes > std::numeric_limits<std::uint32_t>::max()) return dedupe_on_one_thread(phrases);
        texts[t].reserve(bytes);
    }
    // Filled by the threads, each its own range, so never zeroed first (fresh pages cost more
    // than the work here).
    auto ends = std::make_unique_for_overwrite<std::uint32_t[]>(n);  // in the range's text
    auto hashes = std::make_unique_for_overwrite<std::size_t[]>(n);
    auto keep = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    const auto view = [&](std::size_t i) {
        unsigned t = 0;
        while (i >= range(t).second) ++t;
        const std::size_t begin = i == range(t).first ? 0 : ends[i - 1];
        return std::string_view(texts[t]).substr(begin, ends[i] - begin);
    };
    // From all the hash's bits, mixed: a part must not fix bits the sets' slots are chosen by.
    const auto part_of = [parts](std::size_t h) {
        return static_cast<unsigned>(
            ((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32) % parts);
    };

    std::vector<std::vector<std::size_t>> part_sizes(parts);
    run_parts(parts, [&](unsigned t) {
        const auto [begin, end] = range(t);
        // Counted here and stored once: counters of several threads side by side would share
        // cache lines.
        std::vector<std::size_t> sizes(parts, 0);
        std::string& text = texts[t];
        for (std::size_t i = begin; i < end; ++i) {
#if defined(__GNUC__)
            if (i + 4 * LOOKUP_BLOCK < end) {
                const std::string& ahead = phrases[i + 4 * LOOKUP_BLOCK];
                __builtin_prefetch(ahead.data());
                __builtin_prefetch(ahead.data() + ahead.size());
            }
#endif
            const std::string& phrase = phrases[i];
            const std::size_t at = text.size();
            if (is_normalized(phrase)) {
                text += phrase;
            } else {
                text += normalize_phrase(phrase);
            }
            ends[i] = static_cast<std::uint32_t>(text.size());
            keep[i] = 0;
            if (text.size() == at) continue;
            hashes[i] = std::hash<std::string_view>{}(std::string_view(text).substr(at));
            ++sizes[part_of(hashes[i])];
        }
        part_sizes[t] = std::move(sizes);
    });

    std::vector<std::size_t> duplicates(parts, 0);
    run_parts(parts, [&](unsigned p) {
        std::size_t size = 0;
        for (unsigned t = 0; t < parts; ++t) size += part_sizes[t][p];
        using Set = core_detail::IndexSet<decltype(view)>;
        Set seen(size, view);
        std::array<std::size_t, LOOKUP_BLOCK> block{};
        std::array<std::string_view, LOOKUP_BLOCK> texts_of{};
        std::size_t repeats = 0;
        for (unsigned t = 0; t < parts; ++t) {
            const auto [begin, end] = range(t);
            std::size_t i = begin;
            std::size_t start = 0;  // of phrase i in the range's text
            while (i < end) {
                std::size_t count = 0;
                for (; i < end && count < LOOKUP_BLOCK; ++i) {
                    const std::size_t stop = ends[i];
                    const std::size_t from = start;
                    start = stop;
                    if (stop == from || part_of(hashes[i]) != p) continue;
                    texts_of[count] = std::string_view(texts[t]).substr(from, stop - from);
                    block[count++] = i;
                    seen.prefetch(hashes[i]);
                }
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t j = block[k];
                    if (seen.contains(texts_of[k], hashes[j])) {
                        ++repeats;
                    } else {
                        seen.add(j, hashes[j]);
                        keep[j] = 1;
                    }
                }
            }
        }
        duplicates[p] = repeats;
    });

    std::vector<std::size_t> first_out(parts + 1, 0);
    run_parts(parts, [&](unsigned t) {
        const auto [begin, end] = range(t);
        first_out[t + 1] =
            static_cast<std::size_t>(std::count(keep.get() + begin, keep.get() + end, 1));
    });
    for (unsigned t = 0; t < parts; ++t) first_out[t + 1] += first_out[t];
    DedupeResult result;
    result.phrases.resize(first_out[parts]);
    for (std::size_t d : duplicates) result.duplicates += d;
    run_parts(parts, [&](unsigned t) {
        const auto [begin, end] = range(t);
        std::size_t out = first_out[t];
        std::size_t start = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (keep[i]) result.phrases[out++].assign(texts[t], start, ends[i] - start);
            start = ends[i];
        }
    });
    return result;
}

// Below this many phrases the threads would cost more than they save.
constexpr std::size_t DEDUPE_PARTS_FROM = 100000;

unsigned dedupe_parts(std::size_t phrases) {
    if (phrases < DEDUPE_PARTS_FROM) return 1;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
#endif
    return std::min(cores, 4u);
}

}  // namespace

DedupeResult dedupe_phrases(const std::vector<std::string>& phrases) {
    const unsigned parts = dedupe_parts(phrases.size());
    return parts == 1 ? dedupe_on_one_thread(phrases) : dedupe_in_parts(phrases, parts);
}

DedupeResult dedupe_phrases_in_parts(const std::vector<std::string>& phrases, unsigned parts) {
    return parts <= 1 ? dedupe_on_one_thread(phrases) : dedupe_in_parts(phrases, parts);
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

std::string make_mode_query(std::string_view keyword, Mode mode) {
    std::string out;
    out.reserve(keyword.size() * 2 + 2);
    core_detail::append_query(out, strip_frequency_operators(keyword), mode);
    return out;
}

std::string make_mode_query(std::string_view keyword, std::string_view mode) {
    const auto known = mode_from_name(mode);
    if (!known) throw std::invalid_argument("Unknown mode: " + std::string(mode));
    return make_mode_query(keyword, *known);
}

}  // namespace tallyfern
