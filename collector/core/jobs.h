// Jobs (one keyword in one mode) and their batches. A job list is made once per run and never
// copied: a job points at its keyword in the list it was made from and at its query, which is
// the keyword itself where the two are equal; a batch is a range of the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/core/phrases.h"

namespace tallyfern {

inline constexpr int MAX_FORECAST_TEXT_CHARS = 3900;

// One keyword in one mode. A view: the keyword list given to make_jobs and the JobList that
// holds the job must outlive it.
struct Job {
    Mode mode = Mode::Base;
    // Code points of the query, counted once when the job is made (0: not counted), so cutting
    // batches never reads the texts again. Sits in the padding after `mode`.
    std::uint32_t query_chars = 0;
    std::string_view source;  // keyword as written in the project's list
    std::string_view query;   // make_mode_query(source, mode)

    Job() = default;
    Job(Mode mode, std::string_view source, std::string_view query, std::uint32_t query_chars = 0)
        : mode(mode), query_chars(query_chars), source(source), query(query) {}

    // mode name + '\t' + query: identifies the unit of work across the collector.
    std::string key() const;
    bool operator==(const Job& other) const {
        return mode == other.mode && source == other.source && query == other.query;
    }
};

// Query texts that are not a keyword, kept in large blocks so that a job costs no allocation
// of its own; blocks never move, so views into them stay valid while the store lives.
class TextStore {
  public:
    std::string_view store(std::string_view text);

  private:
    static constexpr std::size_t BLOCK = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

// The jobs of a run in order, with the texts they point to (other than the keywords).
// Copies share the texts.
class JobList {
  public:
    std::size_t size() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }
    const Job& operator[](std::size_t i) const { return jobs_[i]; }
    const Job* begin() const { return jobs_.data(); }
    const Job* end() const { return jobs_.data() + jobs_.size(); }
    std::span<const Job> span() const { return jobs_; }
    operator std::span<const Job>() const { return jobs_; }

  private:
    friend JobList make_jobs(const std::vector<std::string>& keywords,
                             const std::vector<Mode>& modes);
    std::vector<Job> jobs_;
    std::shared_ptr<TextStore> texts_;
};

bool operator==(const JobList& list, const std::vector<Job>& jobs);

// Mode-major job list; a (mode, query) already produced skips the later keyword. The keywords
// must outlive the list.
JobList make_jobs(const std::vector<std::string>& keywords, const std::vector<Mode>& modes);
// The jobs make_jobs would make, in its order, as (mode, index of the keyword in the list),
// without their queries: for counting over a list. Four bytes a job.
class ListJobs {
  public:
    ListJobs() = default;
    // `distinct`: the caller knows that no keyword repeats (a project's stored list). When the
    // keywords are also plain, no two can make the same query, and the search for repeats, most
    // of the time of a large list, is left out.
    ListJobs(const std::vector<std::string>& keywords, const std::vector<Mode>& modes,
             bool distinct = false);

    std::size_t size() const { return keywords_.size(); }
    template <typename Visit>
    void visit(Visit&& visit) const {
        std::size_t at = 0;
        for (const auto& [mode, count] : modes_)
            for (const std::size_t end = at + count; at < end; ++at) visit(mode, keywords_[at]);
    }
    // Per keyword of the list, bit m set when it makes a job of ALL_MODES[m].
    std::vector<std::uint8_t> modes_by_keyword(std::size_t keywords) const;

  private:
    std::vector<std::pair<Mode, std::size_t>> modes_;  // each mode's jobs, one after another
    std::vector<std::uint32_t> keywords_;
};

struct JobBatch {
    std::span<const Job> jobs;      // a range of the list it was taken from
    std::size_t text_length = 0;    // code points, queries joined by newlines
    bool limited_by_chars = false;  // fewer jobs than the count window allowed
};
// Next batch from `start`: at most max_count jobs whose newline-joined queries fit in
// max_chars code points (both raised to at least 1); an oversized first query travels alone.
JobBatch take_jobs_with_text_limit(std::span<const Job> jobs, std::size_t start,
                                   long long max_count, long long max_chars);

}  // namespace tallyfern

template <>
struct std::hash<tallyfern::Job> {
    std::size_t operator()(const tallyfern::Job& job) const noexcept;
};
