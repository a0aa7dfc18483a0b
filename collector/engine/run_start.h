// Deciding what a run does before it starts: the four run kinds, their targets, the run id,
// the worker settings and the opening log lines. Pure; the window shows the boxes and writes.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/json_text.h"
#include "collector/core/ladder.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"

namespace tallyfern {

struct RunKind {
    std::string_view kind;    // "pending", "resume", "errors", "test5"
    std::string_view action;  // the name of the start in the log
    std::string_view empty_title;
    std::string_view empty_text;
};
// The kind's description; an unknown kind reads as "pending".
const RunKind& run_kind(std::string_view kind);

struct RunPlan {
    std::shared_ptr<const JobList> jobs;  // every job of the selected modes
    std::vector<Job> target;              // what this run collects, in job order
    long long already_ok = 0;
    // For "test5": the distinct keywords of the target, in target order.
    std::vector<std::string> test_keywords;
    // A plan over several regions: the regions in run order, and where each one's jobs end in
    // `target` (region-major). Empty for a plan of the settings' one region.
    std::vector<long long> regions;
    std::vector<std::size_t> region_ends;

    // Every job of the selected modes in every region.
    std::size_t total_jobs() const {
        return jobs->size() * std::max<std::size_t>(1, regions.size());
    }
    // The target of region `index` of `regions`.
    std::span<const Job> region_target(std::size_t index) const;
};
// The target of a run of this kind over the keyword list and the results of its region and
// period. The plan points into the keyword list, which must outlive it.
RunPlan plan_run(std::string_view kind, const std::vector<std::string>& keywords,
                 const std::vector<Mode>& modes, const ResultMap& results);
// The same over a job list made before from the keyword list.
RunPlan plan_run(std::string_view kind, std::shared_ptr<const JobList> jobs,
                 const ResultMap& results);

// The same over several regions, `results[i]` holding the results of `regions[i]` and the
// period. The target goes region by region in the list's order; "test5" takes the first five
// distinct keywords unfinished in any region, in every region where they are unfinished.
RunPlan plan_run(std::string_view kind, std::shared_ptr<const JobList> jobs,
                 const std::vector<long long>& regions,
                 const std::vector<const ResultMap*>& results);

// What a plan over several regions gives its run: the regions that have a target, in order, and
// each one's job keys, empty where its target is every job (a fresh list of a million keywords
// in three regions would pass nine million keys).
struct RegionTargets {
    std::vector<long long> regions;
    std::vector<std::vector<std::string>> keys;
};
RegionTargets region_targets(const RunPlan& plan);

// Local start time as YYYYMMDDHHMMSS, a hyphen and six random lower-case hex digits.
std::string make_run_id();

// The settings dictionary plus "_run_id", "_run_kind" and "_target_job_keys".
Json make_worker_settings(const Json& settings, const std::string& run_id, std::string_view kind,
                          const std::vector<Job>& target);

// The opening log lines (all "INFO"), in order.
std::vector<std::string> opening_log_lines(const RunPlan& plan, std::string_view kind,
                                           const std::string& run_id, std::size_t keyword_count,
                                           const Json& settings, double batch_delay,
                                           double challenge_cooldown);

// "Всего: N | Готово: 0 | ..." for a run that has not stored anything yet.
std::string initial_run_stats(std::size_t target_size);

}  // namespace tallyfern
