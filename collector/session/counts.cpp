/*
 * Pending jobs are counted by walking the jobs or keywords in list order, with one `next` variable
 * shared by all look-ups of a walk. Errors need no walk: they are summed from the result map's own
 * per-mode counts. Both count_run_values overloads pair a pending count with that same error
 * count.
 */
#include "collector/session/counts.h"

#include <array>
#include <cstdint>

namespace tallyfern {

long long count_pending_jobs(const JobList& jobs, const ResultMap& results) {
    long long pending = 0;
    std::uint32_t next = 0;
    for (const Job& job : jobs)
        if (results.status_in_order(job.source, job.mode, next) != ResultStatus::Ok) ++pending;
    return pending;
}

long long count_error_jobs(const ResultMap& results, const std::vector<Mode>& modes) {
    // Flags make a repeated mode count once: a mode listed twice with 4 errors adds 4, not 8. Each
    // mode's number must be below 3.
    std::array<bool, 3> counted{};
    for (const Mode mode : modes) counted[static_cast<size_t>(mode)] = true;
    long long errors = 0;
    for (const Mode mode : ALL_MODES)
        if (counted[static_cast<size_t>(mode)])
            errors += static_cast<long long>(results.count(mode, ResultStatus::Error));
    return errors;
}

RunCounts count_run_values(const JobList& jobs, const ResultMap& results,
                           const std::vector<Mode>& modes) {
    return {count_pending_jobs(jobs, results), count_error_jobs(results, modes)};
}

RunCounts count_run_values(const ListJobs& jobs, const std::vector<std::string>& keywords,
                           const ResultMap& results, const std::vector<Mode>& modes) {
    // Keyword by keyword: one look-up serves all of a keyword's jobs.
    const std::vector<std::uint8_t> job_modes = jobs.modes_by_keyword(keywords.size());
    long long pending = 0;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (job_modes[i] == 0) continue;
        const ResultMap::Statuses statuses = results.statuses_in_order(keywords[i], next);
        // Bit m of the mask belongs to status m: mask 5 (binary 101) tests statuses 0 and 2 and
        // ignores status 1.
        for (std::size_t m = 0; m < statuses.size(); ++m)
            if ((job_modes[i] >> m & 1u) != 0 && statuses[m] != ResultStatus::Ok) ++pending;
    }
    return {pending, count_error_jobs(results, modes)};
}

}  // namespace tallyfern
