/*
 * Brings the stored results of several regions together for counting, planning a run and
 * exporting. RegionResults holds one map per region, in the order of the regions, and the other
 * functions walk those maps by position. The shown region's map is borrowed from the caller and
 * the others are read from the project.
 */
#include "collector/session/regions.h"

namespace tallyfern {

// read_ gets its full size at once because maps_ points into it; growing it later would leave
// those pointers dangling. `given` is not copied and must outlive this object.
RegionResults::RegionResults(const ProjectDB* db, const std::vector<long long>& regions,
                             const std::string& period, long long given_region,
                             const ResultMap* given, bool strict)
    : regions_(regions), read_(regions.size()), read_ok_(regions.size(), false) {
    for (std::size_t r = 0; r < regions.size(); ++r) {
        if (given && regions[r] == given_region) {
            maps_.push_back(given);
            continue;
        }
        if (db) {
            try {
                read_[r] = read_results_alongside(*db, regions[r], period, [] { return true; });
                // Stays false for the given region and for one that could not be read.
                read_ok_[r] = true;
            } catch (const std::exception&) {
                // As for the shown region: results that cannot be read count as none.
                if (strict) throw;
            }
        }
        // Also reached without a database or after a tolerated failure: the map is then empty, but
        // regions and maps stay in step.
        maps_.push_back(&read_[r]);
    }
}

RunCounts count_over_regions(const JobList& jobs, const std::vector<Mode>& modes,
                             const RegionResults& results) {
    RunCounts total;
    for (const ResultMap* map : results.maps()) {
        const RunCounts counts = count_run_values(jobs, *map, modes);
        total.pending += counts.pending;
        total.errors += counts.errors;
    }
    return total;
}

PreparedRun prepare_run(const std::string& kind, std::shared_ptr<const JobList> jobs,
                        const RegionResults& results, const std::vector<std::string>& keywords) {
    PreparedRun prepared;
    prepared.plan = plan_run(kind, std::move(jobs), results.regions(), results.maps());
    // With nothing to collect, the targets and the keyword copy are left unset, so look at
    // plan.target first. Otherwise the run gets its own copy of the list.
    if (!prepared.plan.target.empty()) {
        prepared.regions = region_targets(prepared.plan);
        prepared.keywords = std::make_shared<const std::vector<std::string>>(keywords);
    }
    return prepared;
}

void add_region_snapshots(WorkbookInput& input, const std::vector<std::string>& keywords,
                          const RegionResults& results, const std::vector<std::string>& ticked,
                          const ExportControl& control) {
    // A single region adds nothing here; snapshots are added only from two regions on.
    if (results.regions().size() < 2) return;
    for (std::size_t r = 0; r < results.regions().size(); ++r) {
        control.check();
        input.regions.emplace_back(results.regions()[r],
                                   ResultsSnapshot::take(keywords, *results.maps()[r], ticked));
    }
}

RunCounts count_listed_regions(const JobList& jobs, const std::vector<Mode>& modes,
                               const std::vector<long long>& regions, long long shown_region,
                               const ResultMap& shown, const ProjectDB* db) {
    // With one region or none, `shown` is counted without comparing its region and the file is not
    // read.
    if (regions.size() <= 1) return count_run_values(jobs, shown, modes);
    const RegionResults read(db, regions, std::string(PERIOD_VALUE), shown_region, &shown);
    return count_over_regions(jobs, modes, read);
}

}  // namespace tallyfern
