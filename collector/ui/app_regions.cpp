// Several regions in one project: the chooser above the table, counts over every listed region,
// and a run planned over all of them.
#include <fmt/format.h>

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "collector/session/regions.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"

namespace tallyfern {

std::vector<long long> App::listed_regions() const {
    try {
        return parse_regions(ss(region_var->text()));
    } catch (const SettingsError&) {
        return {};
    }
}

long long App::shown_region(const Json& settings) const {
    const std::vector<long long> regions = settings_regions(settings);
    if (regions.size() > 1 && region_chooser && region_chooser->currentIndex() >= 0) {
        const long long chosen = region_chooser->currentData().toLongLong();
        if (std::find(regions.begin(), regions.end(), chosen) != regions.end()) return chosen;
    }
    return regions.front();
}

void App::build_region_chooser(QVBoxLayout* box) {
    region_chooser_row = new QWidget(table_frame);
    auto* line = new QHBoxLayout(region_chooser_row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new QLabel(QStringLiteral("Регион в таблице:"), region_chooser_row));
    region_chooser = new QComboBox(region_chooser_row);
    region_chooser->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    line->addWidget(region_chooser);
    line->addStretch(1);
    box->addWidget(region_chooser_row);
    region_chooser_row->hide();
    connect(region_chooser, &QComboBox::activated, this,
            [this] { guarded([this] { reload_results_for_current_settings(); }); });
    connect(region_var, &QLineEdit::editingFinished, this,
            [this, alive = std::weak_ptr<int>(region_field_alive_)] {
                if (alive.expired()) return;
                guarded([this] {
                    const bool was_shown = !region_chooser_row->isHidden();
                    sync_region_chooser();
                    if (was_shown || !region_chooser_row->isHidden())
                        reload_results_for_current_settings();
                });
            });
}

void App::sync_region_chooser(bool first) {
    const std::vector<long long> regions = listed_regions();
    std::vector<long long> offered;
    for (int i = 0; i < region_chooser->count(); ++i)
        offered.push_back(region_chooser->itemData(i).toLongLong());
    const bool several = regions.size() > 1;
    // The counts cover every listed region: another list makes them stale.
    if (several ? offered != regions : !offered.empty()) table_changed();
    if (!several) {
        region_chooser->clear();
        region_chooser_row->hide();
        return;
    }
    if (offered != regions) {
        const long long kept =
            region_chooser->currentIndex() >= 0 ? region_chooser->currentData().toLongLong() : 0;
        const QSignalBlocker quiet(region_chooser);
        region_chooser->clear();
        for (const long long region : regions)
            region_chooser->addItem(QString::number(region), QVariant::fromValue(region));
        const auto at = std::find(regions.begin(), regions.end(), kept);
        region_chooser->setCurrentIndex(
            at == regions.end() ? 0 : static_cast<int>(at - regions.begin()));
    }
    if (first) {
        const QSignalBlocker quiet(region_chooser);
        region_chooser->setCurrentIndex(0);
    }
    region_chooser_row->show();
}

RunCounts App::count_over_regions(const JobList& jobs, const std::vector<Mode>& modes,
                                  const std::vector<long long>& regions, long long shown_id,
                                  const ResultMap& shown, const std::string& period,
                                  const std::shared_ptr<ProjectDB>& db) {
    const RegionResults read(db.get(), regions, period, shown_id, &shown);
    return tallyfern::count_over_regions(jobs, modes, read);
}

void App::region_started_ui(long long region) {
    run_region_ = region;
}

void App::start_over_regions(const std::string& kind, const Json& settings,
                             const std::vector<Mode>& modes,
                             const std::vector<long long>& regions) {
    // Every region's results are read on the planner, and the list and the shown results stay
    // as they are meanwhile, as while loading.
    const std::pair<long long, std::string> sig(shown_region(settings),
                                                settings["period"].get<std::string>());
    const auto db = project();
    const bool reread = !(results_from_ == project_path && _memory_sig == sig);
    if (!reread) reload_results_for_current_settings();
    std::shared_ptr<const JobList> known = list_cache_.known_jobs(modes);
    auto job = [this, kind, settings, modes, regions, known, sig, db,
                reread](std::stop_token) -> BackgroundTask::Completion {
        PlannedStart planned;
        try {
            const std::shared_ptr<const JobList> jobs = ListCache::jobs_of(known, keywords, modes);
            RegionResults read(db.get(), regions, sig.second, sig.first,
                               reread ? nullptr : &results);
            planned.counts = tallyfern::count_over_regions(*jobs, modes, read);
            planned.prepared =
                std::make_shared<PreparedRun>(prepare_run(kind, jobs, read, keywords));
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
