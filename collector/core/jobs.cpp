#include "collector/core/jobs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "collector/core/phrase_index.h"
#include "common/utf8.h"

namespace tallyfern {

using core_detail::IndexSet;
using core_detail::LOOKUP_BLOCK;

namespace {

std::uint32_t chars_of(std::string_view text) {
    return static_cast<std::uint32_t>(utf8_length(text));
}

// A job's code points: counted when it was made, else now.
std::size_t query_length(const Job& job) {
    return job.query_chars != 0 || job.query.empty() ? job.query_chars : utf8_length(job.query);
}

}  // namespace

std::string Job::key() const {
    const std::string_view name = mode_name(mode);
    std::string out;
    out.reserve(name.size() + 1 + query.size());
    out += name;
    out += '\t';
    out += query;
    return out;
}

std::string_view TextStore::store(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
        // A text longer than a block gets a block of its own size.
        const std::size_t size = std::max(BLOCK, text.size());
        blocks_.push_back(std::make_unique<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
    }
    std::memcpy(free_, text.data(), text.size());
    const std::string_view stored(free_, text.size());
    free_ += text.size();
    left_ -= text.size();
    return stored;
}

bool operator==(const JobList& list, const std::vector<Job>& jobs) {
    return std::equal(list.begin(), list.end(), jobs.begin(), jobs.end());
}

namespace {

// The jobs of a list in make_jobs' order: `emit(mode, i, query)` for each, i the keyword's
// index. With `Queries`, every query is given, stored in `texts` where it is not the keyword;
// without, only where one had to be built anyway (else it is empty).
template <bool Queries, typename Emit>
void visit_list_jobs(const std::vector<std::string>& keywords, const std::vector<Mode>& modes,
                     bool distinct, TextStore& texts, Emit&& emit) {
    if (keywords.empty()) return;
    // Keywords from the list are normally clean already: their plain phrase is the keyword
    // itself and needs no copy.
    std::vector<std::string_view> plains;
    plains.reserve(keywords.size());
    bool all_plain = true;
    for (const auto& keyword : keywords) {
        if (core_detail::is_plain(keyword)) {
            plains.emplace_back(keyword);
        } else {
            all_plain = false;
            plains.push_back(texts.store(strip_frequency_operators(keyword)));
        }
    }
    // Which keywords own the first occurrence of their plain phrase. Base and phrase queries are
    // one-to-one with plain phrases, and so are exact ones unless some word starts with "!"
    // (then "a" and "!a" meet), so one pass over the plain phrases serves most modes. Distinct
    // plain keywords are their own distinct plain phrases, and none has a "!".
    const bool known_first = distinct && all_plain;
    std::vector<char> first_plain(keywords.size(), known_first ? 1 : 0);
    bool bang_word = false;
    if (!known_first) {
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

    std::string query;
    for (std::size_t m = 0; m < modes.size(); ++m) {
        const Mode mode = modes[m];
        // A mode listed twice produces nothing new the second time.
        if (std::find(modes.begin(), modes.begin() + static_cast<std::ptrdiff_t>(m), mode) !=
            modes.begin() + static_cast<std::ptrdiff_t>(m)) {
            continue;
        }
        if (mode != Mode::Exact || !bang_word) {
            for (std::size_t i = 0; i < keywords.size(); ++i) {
                if (!first_plain[i]) continue;
                if (!Queries) {
                    emit(mode, i, std::string_view{});
                } else if (mode == Mode::Base) {
                    // The base query is the plain phrase, often the keyword itself.
                    emit(mode, i, plains[i]);
                } else {
                    query.clear();
                    core_detail::append_query(query, plains[i], mode);
                    emit(mode, i, texts.store(query));
                }
            }
            continue;
        }
        std::vector<std::string_view> made;  // this mode's queries so far
        made.reserve(keywords.size());
        const auto key_of = [&](std::size_t i) { return made[i]; };
        using Set = IndexSet<decltype(key_of)>;
        Set seen(keywords.size(), key_of);
        // Queries are only taken after a block's look-ups, so the block's queries go to the
        // store first; a duplicate's stored text is simply left unused.
        std::array<std::string_view, LOOKUP_BLOCK> block;
        std::array<std::size_t, LOOKUP_BLOCK> hashes{};
        for (std::size_t first = 0; first < keywords.size(); first += LOOKUP_BLOCK) {
            const std::size_t count = std::min(LOOKUP_BLOCK, keywords.size() - first);
            for (std::size_t k = 0; k < count; ++k) {
                query.clear();
                core_detail::append_query(query, plains[first + k], mode);
                block[k] = texts.store(query);
                hashes[k] = Set::hash(block[k]);
                seen.prefetch(hashes[k]);
            }
            for (std::size_t k = 0; k < count; ++k) {
                if (seen.contains(block[k], hashes[k])) continue;
                made.push_back(block[k]);
                seen.add(made.size() - 1, hashes[k]);
                emit(mode, first + k, block[k]);
            }
        }
    }
}

}  // namespace

JobList make_jobs(const std::vector<std::string>& keywords, const std::vector<Mode>& modes) {
    JobList list;
    list.texts_ = std::make_shared<TextStore>();
    list.jobs_.reserve(keywords.size() * modes.size());
    visit_list_jobs<true>(keywords, modes, false, *list.texts_,
                          [&](Mode mode, std::size_t i, std::string_view query) {
                              list.jobs_.emplace_back(mode, keywords[i], query, chars_of(query));
                          });
    return list;
}

ListJobs::ListJobs(const std::vector<std::string>& keywords, const std::vector<Mode>& modes,
                   bool distinct) {
    if (keywords.size() >= 0xFFFFFFFFu) throw std::length_error("too many phrases");
    keywords_.reserve(keywords.size() * modes.size());
    TextStore scratch;
    visit_list_jobs<false>(keywords, modes, distinct, scratch,
                           [&](Mode mode, std::size_t i, std::string_view) {
                               if (modes_.empty() || modes_.back().first != mode)
                                   modes_.emplace_back(mode, 0);
                               ++modes_.back().second;
                               keywords_.push_back(static_cast<std::uint32_t>(i));
                           });
}

std::vector<std::uint8_t> ListJobs::modes_by_keyword(std::size_t keywords) const {
    std::vector<std::uint8_t> bits(keywords, 0);
    visit([&](Mode mode, std::size_t i) {
        bits[i] |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(mode));
    });
    return bits;
}

JobBatch take_jobs_with_text_limit(std::span<const Job> jobs, std::size_t start,
                                   long long max_count, long long max_chars) {
    JobBatch batch;
    if (start >= jobs.size()) return batch;
    const auto count = static_cast<std::size_t>(std::max(1LL, max_count));
    const auto limit = static_cast<std::size_t>(std::max(1LL, max_chars));
    const std::size_t window = std::min(jobs.size() - start, count);
    std::size_t taken = 0;
    for (std::size_t i = start; i < start + window; ++i) {
        const std::size_t length = query_length(jobs[i]);
        if (taken == 0) {
            taken = 1;
            batch.text_length = length;
            // An oversized phrase travels alone rather than leaving an empty batch.
            if (length > limit) break;
            continue;
        }
        if (batch.text_length + length + 1 > limit) break;
        ++taken;
        batch.text_length += length + 1;
    }
    batch.jobs = jobs.subspan(start, taken);
    batch.limited_by_chars = taken < window;
    return batch;
}

}  // namespace tallyfern

std::size_t std::hash<tallyfern::Job>::operator()(const tallyfern::Job& job) const noexcept {
    const std::hash<std::string_view> h;
    std::size_t seed = static_cast<std::size_t>(job.mode);
    for (const std::string_view part : {job.source, job.query}) {
        seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
