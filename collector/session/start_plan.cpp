#include "collector/session/start_plan.h"

#include <algorithm>

#include "collector/session/list_cache.h"
#include "collector/session/regions.h"

namespace tallyfern {

StartBasis start_basis(const ProjectSession& project, std::string kind, std::vector<Mode> modes,
                       std::vector<long long> regions, ResultsSignature shown) {
    StartBasis basis;
    basis.reread = !project.holds_file_results(shown);
    basis.known = project.cache().known_jobs(modes);
    basis.db = project.db();
    basis.kind = std::move(kind);
    basis.modes = std::move(modes);
    basis.regions = std::move(regions);
    basis.shown = std::move(shown);
    return basis;
}

namespace {

void plan_one_region(const StartBasis& basis, const ProjectSession& project,
                     PlannedStart& planned) {
    std::shared_ptr<const JobList> jobs;
    const auto make = [&] {
        jobs = ListCache::jobs_of(basis.known, project.keywords(), basis.modes);
        return true;
    };
    if (basis.reread) {
        // Read on a second thread while this one makes the jobs.
        planned.fresh = std::make_shared<ResultMap>();
        try {
            *planned.fresh =
                read_results_alongside(*basis.db, basis.shown.first, basis.shown.second, make);
            planned.fresh_read = true;
        } catch (const std::exception&) {
            // As on the window's thread, results that cannot be read show none; a failure to
            // make the jobs is the plan's.
            if (!jobs) throw;
        }
    } else {
        make();
    }
    const ResultMap& basis_results = planned.fresh ? *planned.fresh : project.results();
    planned.counts = count_run_values(*jobs, basis_results, basis.modes);
    planned.prepared = std::make_shared<PreparedRun>(
        prepare_run(basis.kind, jobs, basis_results, project.keywords()));
}

void plan_regions(const StartBasis& basis, const ProjectSession& project, PlannedStart& planned) {
    const std::shared_ptr<const JobList> jobs =
        ListCache::jobs_of(basis.known, project.keywords(), basis.modes);
    RegionResults read(basis.db.get(), basis.regions, basis.shown.second, basis.shown.first,
                       basis.reread ? nullptr : &project.results());
    planned.counts = count_over_regions(*jobs, basis.modes, read);
    planned.prepared =
        std::make_shared<PreparedRun>(prepare_run(basis.kind, jobs, read, project.keywords()));
    const auto shown_at = std::find(basis.regions.begin(), basis.regions.end(), basis.shown.first);
    if (basis.reread && shown_at != basis.regions.end()) {
        const auto at = static_cast<std::size_t>(shown_at - basis.regions.begin());
        planned.fresh_read = read.read_from_project(at);
        planned.fresh = std::make_shared<ResultMap>(read.take(at));
    }
}

}  // namespace

PlannedStart plan_start(const StartBasis& basis, const ProjectSession& project) {
    PlannedStart planned;
    try {
        if (basis.regions.size() > 1) {
            plan_regions(basis, project, planned);
        } else {
            plan_one_region(basis, project, planned);
        }
    } catch (const std::exception& e) {
        planned.prepared.reset();
        planned.failure = e.what();
    }
    return planned;
}

}  // namespace tallyfern
