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

}  // namespace tallyfern
