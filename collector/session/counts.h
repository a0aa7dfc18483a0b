// The run buttons' counts: unfinished and failed jobs of the selected modes. Any thread.
#pragma once

#include <string>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/phrases.h"
#include "collector/core/result_map.h"

namespace tallyfern {

// Jobs of these modes whose result is not "ok", and "error" results of these modes.
long long count_pending_jobs(const JobList& jobs, const ResultMap& results);
long long count_error_jobs(const ResultMap& results, const std::vector<Mode>& modes);

struct RunCounts {
    long long pending = 0;
    long long errors = 0;
};
// Both counts over the jobs of these modes.
RunCounts count_run_values(const JobList& jobs, const ResultMap& results,
                           const std::vector<Mode>& modes);
// The same over the jobs of a list, without making them.
RunCounts count_run_values(const ListJobs& jobs, const std::vector<std::string>& keywords,
                           const ResultMap& results, const std::vector<Mode>& modes);

}  // namespace tallyfern
