// Runs over several regions: planning over each region's results, the run going region by region
// with every value stored under its own region, and a stopped run resumed.
#include <fmt/format.h>

#include "engine/run_fixture.h"

namespace tallyfern::test {
namespace {

// Plans and runs go through the same steps as in the program, against a project that stays in
// place between runs, so a test can stop one run and plan the next from what was stored.
class Regions : public RunFixture {
  protected:
    // The order is not numerical, so a run that sorted its regions would fail the order checks. It
    // has to match the text given to region_id below.
    const std::vector<long long> regions = {213, 2, 225};

    Regions() {
        input.region_id = "213, 2, 225";
        input.mode_base = true;  // base and exact
        // The figures then depend on the region, so a value stored under the wrong region is
        // caught by expect_every_figure().
        site.by_region = true;
    }

    // Plans from what the project holds now, without starting a run. Entry i of the result
    // pointers belongs to entry i of regions, so both must keep the same order.
    RunPlan plan(const std::string& kind) {
        db->replace_keywords(keywords);
        std::vector<ResultMap> maps;
        for (const long long region : regions) maps.push_back(db->load_results(region, "year"));
        // The pointers are taken only once maps is full, because a growing vector moves its
        // elements and would leave earlier pointers dangling.
        std::vector<const ResultMap*> pointers;
        for (const auto& m : maps) pointers.push_back(&m);
        const Json settings = current_settings(input);
        return plan_run(
            kind,
            std::make_shared<const JobList>(make_jobs(
                keywords, modes_from_names(settings["modes"].get<std::vector<std::string>>()))),
            regions, pointers);
    }

    // As the window starts a run of this kind.
    void run_regions(const std::string& kind) {
        const RunPlan p = plan(kind);
        const Json settings = current_settings(input);
        RunSettings s = RunSettings::from_json(
            make_worker_settings(settings, "20250101120000-abcdef", kind, {}));
        RegionTargets targets = region_targets(p);
        // Only regions with something left to collect are passed on, and keys[i] holds the targets
        // of regions[i], so the two lists must be moved over together.
        s.regions = std::move(targets.regions);
        s.region_target_keys = std::move(targets.keys);
        RunEnvironment env = environment();
        worker(s, env);
    }

    // Every (keyword, mode) of every region holds the site's figure for that region.
    void expect_every_figure() {
        for (const long long region : regions) {
            const ResultMap stored = db->load_results(region, "year");
            for (const auto& keyword : keywords)
                for (const Mode mode : {Mode::Base, Mode::Exact}) {
                    const auto record = stored.record(keyword, mode);
                    // Guards the reads below from an empty optional. A failure here leaves only
                    // this helper, and the calling test goes on.
                    ASSERT_TRUE(record) << keyword << " " << region;
                    EXPECT_EQ(record->status, ResultStatus::Ok);
                    EXPECT_EQ(record->value,
                              ScriptedSite::shows(make_mode_query(keyword, mode), region))
                        << keyword << " " << mode_name(mode) << " " << region;
                }
        }
    }
};

TEST_F(Regions, OneRunCollectsEveryRegionInTheListsOrder) {
    keywords = numbered(30);
    run_regions("pending");
    EXPECT_EQ(state(), "complete");
    expect_every_figure();
    // Region by region, each region's modes in their order.
    ASSERT_FALSE(site.request_regions.empty());
    // Compares by position in the list, not by region number. A return to an earlier region after
    // a later one has begun would break the order.
    EXPECT_TRUE(std::is_sorted(site.request_regions.begin(), site.request_regions.end(),
                               [&](long long a, long long b) {
                                   return std::find(regions.begin(), regions.end(), a) <
                                          std::find(regions.begin(), regions.end(), b);
                               }));
    EXPECT_EQ(host.regions_started, regions);
    EXPECT_EQ(host.stored.size(), 30u * 2 * 3);
    // 30 keywords in 2 modes over 3 regions give 180 values, and progress counts them over the
    // whole run, while the message for one region speaks of its own 60.
    EXPECT_EQ(host.progress.back().done, 180);
    EXPECT_EQ(host.progress.back().total, 180);
    EXPECT_EQ(host.count("Регион 2 (2 из 3): осталось значений: 60."), 1);
    EXPECT_NE(
        std::find(host.statuses.begin(), host.statuses.end(), "Сбор данных: регион 225 (3 из 3)…"),
        host.statuses.end());
    EXPECT_EQ(last_metrics()["total_jobs"], 180);
    EXPECT_EQ(last_metrics()["target_jobs"], 180);
    EXPECT_EQ(last_metrics()["remaining_after_run"], 0);
    EXPECT_EQ(host.count("Обработано значений: 180/180. Ошибок: 0. Осталось по выбранным "
                         "режимам: 0."),
              1);
}

TEST_F(Regions, AStopInTheSecondRegionResumesWithOnlyWhatIsMissing) {
    keywords = numbered(250);  // two batches per mode
    std::size_t region_two_requests = 0;
    site.before_request = [&](const std::vector<std::string>&) {
        // The region of the current request is already the last entry when this hook is called.
        // The stop is set at the second request of region 2, which still finishes and is stored.
        if (site.request_regions.back() == 2 && ++region_two_requests == 2) stop.set();
    };
    run_regions("pending");
    EXPECT_EQ(state(), "paused");
    EXPECT_EQ(db->load_results(213, "year").count(Mode::Exact, ResultStatus::Ok), 250u);
    const std::size_t second_done = db->load_results(2, "year").count(Mode::Base, ResultStatus::Ok);
    EXPECT_EQ(second_done, 250u);  // the first mode of region 2, before the stop's batch end
    EXPECT_EQ(db->load_results(225, "year").count(Mode::Base, ResultStatus::Ok), 0u);

    const RunPlan again = plan("resume");
    EXPECT_EQ(again.region_target(0).size(), 0u);
    EXPECT_EQ(again.region_target(1).size(), 250u);
    // Region 225 was not started, so both modes of 250 keywords remain, while region 2 lacks only
    // its exact half. The 750 already collected are 500 from region 213 and 250 from region 2.
    EXPECT_EQ(again.region_target(2).size(), 500u);
    EXPECT_EQ(again.already_ok, 750);

    // Both lists are read with the same index below, so they are emptied together. The stop has to
    // be cleared too, or the resumed run would find it still set.
    site.requests.clear();
    site.request_regions.clear();
    site.before_request = nullptr;
    stop.clear();
    host = RecordingHost{};
    run_regions("resume");
    EXPECT_EQ(state(), "complete");
    expect_every_figure();
    // Nothing of the first region, only exact of the second, everything of the third.
    std::size_t asked_in_two = 0;
    for (std::size_t i = 0; i < site.requests.size(); ++i) {
        EXPECT_NE(site.request_regions[i], 213);
        if (site.request_regions[i] == 2) {
            asked_in_two += site.requests[i].size();
            // An exact query starts with a quotation mark and a base query does not, so the first
            // character shows the mode.
            for (const auto& q : site.requests[i]) EXPECT_EQ(q.front(), '"') << q;
        }
    }
    EXPECT_EQ(asked_in_two, 250u);
    EXPECT_EQ(host.regions_started, (std::vector<long long>{2, 225}));
    // A resumed run counts only its own work: 250 values for region 2 and 500 for region 225,
    // starting from 0.
    EXPECT_EQ(host.progress.front().total, 750);
    EXPECT_EQ(host.progress.front().done, 0);
}

TEST_F(Regions, ErrorsAndTestRunsCoverEveryRegion) {
    keywords = numbered(8);
    // Region 2 failed on two keywords; 225 on one; 213 has all of them.
    for (const long long region : regions)
        for (const auto& keyword : keywords)
            for (const Mode mode : {Mode::Base, Mode::Exact}) {
                const bool error =
                    (region == 2 && (keyword == "запрос 3" || keyword == "запрос 5")) ||
                    (region == 225 && keyword == "запрос 7");
                // A missing record is neither a success nor an error: the "errors" plan leaves it
                // out, while the "test5" plan takes it in.
                if (region == 225 && keyword == "запрос 8") continue;  // never asked
                db->upsert_result(keyword, std::string(mode_name(mode)), region, "year",
                                  ResultRecord{make_mode_query(keyword, mode),
                                               error ? std::nullopt : std::optional<long long>(1),
                                               error ? ResultStatus::Error : ResultStatus::Ok,
                                               error ? "HTTP 500" : "", "", "t", "r"});
            }
    const RunPlan errors = plan("errors");
    EXPECT_EQ(errors.region_target(0).size(), 0u);
    // Two failed keywords in two modes make 4 targets, and the one failed keyword of region 225
    // makes 2.
    EXPECT_EQ(errors.region_target(1).size(), 4u);
    EXPECT_EQ(errors.region_target(2).size(), 2u);

    const RunPlan test = plan("test5");
    // Only four keywords lack a value in some region, so the test run has four instead of five.
    EXPECT_EQ(test.test_keywords,
              (std::vector<std::string>{"запрос 3", "запрос 5", "запрос 7", "запрос 8"}));
    // Each keyword is planned only where it is missing: "запрос 3" and "запрос 5" in region 2,
    // "запрос 7" and "запрос 8" in region 225, each in two modes.
    EXPECT_EQ(test.target.size(), 4u + 4u);
    const RegionTargets targets = region_targets(test);
    EXPECT_EQ(targets.regions, (std::vector<long long>{2, 225}));
    ASSERT_EQ(targets.keys.size(), 2u);
    EXPECT_EQ(targets.keys[0].size(), 4u);

    run_regions("errors");
    EXPECT_EQ(host.regions_started, (std::vector<long long>{2, 225}));
    EXPECT_EQ(db->load_results(2, "year").count(Mode::Base, ResultStatus::Error), 0u);
    EXPECT_EQ(db->load_results(225, "year").count(Mode::Exact, ResultStatus::Error), 0u);
    // "запрос 8" of region 225 stays unasked.
    EXPECT_EQ(db->load_results(225, "year").count(Mode::Exact, ResultStatus::Ok), 7u);
}

}  // namespace
}  // namespace tallyfern::test
