// Planning a start over a large list or several regions, on a thread of its own while the
// window holds its list and results still: the jobs, the counts made beside them, the run's
// targets, and the shown region's results read again where the window's are not the file's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/project_db.h"
#include "collector/session/counts.h"
#include "collector/session/project_session.h"
#include "collector/session/run_session.h"

namespace tallyfern {

// What a start is planned from, taken on the window's thread.
struct StartBasis {
    std::string kind;
    std::vector<Mode> modes;
    std::vector<long long> regions;  // one or more
    ResultsSignature shown;          // the region the table shows, and the period
    // The shown results are not the file's: they are read again for the plan.
    bool reread = false;
    std::shared_ptr<const JobList> known;  // the list's kept jobs, if any
    std::shared_ptr<ProjectDB> db;
};
StartBasis start_basis(const ProjectSession& project, std::string kind, std::vector<Mode> modes,
                       std::vector<long long> regions, ResultsSignature shown);

// What the planning found: the plan (none when it failed, with `failure`), the counts made
// beside it, and the shown region's results when they were read again (`fresh`; `fresh_read`
// when read from the file without a failure).
struct PlannedStart {
    std::shared_ptr<PreparedRun> prepared;
    std::shared_ptr<ResultMap> fresh;
    bool fresh_read = false;
    RunCounts counts;
    std::string failure;
};
// Reads only the project's list and results (which must not change meanwhile) and the file.
PlannedStart plan_start(const StartBasis& basis, const ProjectSession& project);

}  // namespace tallyfern
