// Several regions in one project: the chooser above the table, counts over every listed region,
// and a run planned over all of them.
#include <fmt/format.h>

#include "collector/session/regions.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"

namespace tallyfern {

std::vector<long long> App::listed_regions() const {
    try {
        return parse_regions(ss(params_->region_text()));
    } catch (const SettingsError&) {
        return {};
    }
}

long long App::shown_region(const Json& settings) const {
    const std::vector<long long> regions = settings_regions(settings);
    if (const auto chosen = table_ ? table_->chosen_region() : std::nullopt;
        regions.size() > 1 && chosen &&
        std::find(regions.begin(), regions.end(), *chosen) != regions.end())
        return *chosen;
    return regions.front();
}

void App::sync_region_chooser(bool first) {
    const std::vector<long long> regions = listed_regions();
    const std::vector<long long> offered = table_->offered_regions();
    const bool several = regions.size() > 1;
    // The counts cover every listed region: another list makes them stale.
    if (several ? offered != regions : !offered.empty()) project_.cache().changed();
    if (!several) {
        table_->offer_regions({});
        table_->show_chooser(false);
        return;
    }
    if (offered != regions) table_->offer_regions(regions);
    if (first) table_->choose_first_region();
    table_->show_chooser(true);
}

void App::region_started_ui(long long region) {
    run_session().set_region(region);
}

void App::start_over_regions(const std::string& kind, const Json& settings,
                             const std::vector<Mode>& modes,
                             const std::vector<long long>& regions) {
    // Every region's results are read on the planner, and the list and the shown results stay
    // as they are meanwhile, as while loading.
    const ResultsSignature sig(shown_region(settings), settings["period"].get<std::string>());
    const auto db = project();
    const bool reread = !project_.holds_file_results(sig);
    if (!reread) reload_results_for_current_settings();
    std::shared_ptr<const JobList> known = project_.cache().known_jobs(modes);
    auto job = [this, kind, settings, modes, regions, known, sig, db,
                reread](std::stop_token) -> BackgroundTask::Completion {
        PlannedStart planned;
        try {
            const std::shared_ptr<const JobList> jobs =
                ListCache::jobs_of(known, project_.keywords(), modes);
            RegionResults read(db.get(), regions, sig.second, sig.first,
                               reread ? nullptr : &project_.results());
            planned.counts = tallyfern::count_over_regions(*jobs, modes, read);
            planned.prepared =
                std::make_shared<PreparedRun>(prepare_run(kind, jobs, read, project_.keywords()));
            const auto shown_at = std::find(regions.begin(), regions.end(), sig.first);
            if (reread && shown_at != regions.end()) {
                const auto at = static_cast<std::size_t>(shown_at - regions.begin());
                planned.fresh_read = read.read_from_project(at);
                planned.fresh = std::make_shared<ResultMap>(read.take(at));
            }
        } catch (const std::exception& e) {
            planned.prepared.reset();
            planned.failure = e.what();
        }
        return take_planned_start(kind, settings, modes, sig, std::move(planned));
    };
    plan_start(std::move(job));
}

}  // namespace tallyfern
