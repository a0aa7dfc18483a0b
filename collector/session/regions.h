// A project over several regions, the same for the window and the commands: every listed
// region's results, the counts over all of them, a run planned region by region, and the
// workbook's per-region snapshots.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/project_db.h"
#include "collector/core/result_map.h"
#include "collector/export/export.h"
#include "collector/session/counts.h"
#include "collector/session/run_session.h"

namespace tallyfern {

// Each listed region's results of one period, in the list's order. The results of one region
// may be given (those already in memory); the others are read from the project. Without a
// project they count as none; results that cannot be read count as none too, or throw what the
// reading throws when `strict` (an export does not write figures it could not read).
class RegionResults {
  public:
    RegionResults(const ProjectDB* db, const std::vector<long long>& regions,
                  const std::string& period, long long given_region = 0,
                  const ResultMap* given = nullptr, bool strict = false);
    RegionResults(const RegionResults&) = delete;
    RegionResults& operator=(const RegionResults&) = delete;
    RegionResults(RegionResults&&) = default;

    const std::vector<long long>& regions() const { return regions_; }
    // Region `i`'s results (the given ones where they stood in).
    const std::vector<const ResultMap*>& maps() const { return maps_; }
    // Whether region `i` was read from the project without a failure.
    bool read_from_project(std::size_t i) const { return read_ok_[i]; }
    // Takes region `i`'s results as read (empty where the given ones stood in).
    ResultMap take(std::size_t i) { return std::move(read_[i]); }

  private:
    std::vector<long long> regions_;
    std::vector<ResultMap> read_;
    std::vector<const ResultMap*> maps_;
    std::vector<bool> read_ok_;
};

// The run buttons' counts summed over every region.
RunCounts count_over_regions(const JobList& jobs, const std::vector<Mode>& modes,
                             const RegionResults& results);

// The run buttons' counts over the listed regions: a single region's from `shown`; with several,
// the shown one's from `shown` and the others' read from `db` (none without a file).
RunCounts count_listed_regions(const JobList& jobs, const std::vector<Mode>& modes,
                               const std::vector<long long>& regions, long long shown_region,
                               const ResultMap& shown, const ProjectDB* db);

// A run of this kind over every listed region, region by region in the list's order.
PreparedRun prepare_run(const std::string& kind, std::shared_ptr<const JobList> jobs,
                        const RegionResults& results, const std::vector<std::string>& keywords);

// The workbook's snapshot of each listed region, in the list's order (`input.regions`); nothing
// for a single region. `control` is checked between regions.
void add_region_snapshots(WorkbookInput& input, const std::vector<std::string>& keywords,
                          const RegionResults& results, const std::vector<std::string>& ticked,
                          const ExportControl& control);

}  // namespace tallyfern
