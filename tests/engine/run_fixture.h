// A run against the scripted site, a real project file in a temporary folder, the recording host
// and the fake clock, executed on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/core/settings.h"
#include "collector/engine/run.h"
#include "collector/engine/run_start.h"
#include "core/temp_dir.h"
#include "engine/engine_fakes.h"

namespace tallyfern::test {

// Plays one run of the engine from start to end with everything around it under the test's
// control. A test fills keywords, input and site, then calls run(): settings_for() stores the
// keywords and plans the target from the results already in db, environment() hands over the
// fakes, and worker() works through the plan. Afterwards the test reads db, host, site and clock.
// These members live as long as the test, so a test with several runs resets what must not carry
// over.
class RunFixture : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared after dir, so the fixture lets go of its project before the folder object is
    // destroyed.
    std::shared_ptr<ProjectDB> db = std::make_shared<ProjectDB>(dir / "p.tfproj");
    RecordingHost host;
    FakeClock clock;
    ScriptedSite site;
    FakePage page;
    Event stop, resume, show;
    int closes = 0;
    bool launch_fails = false;
    PageError launch_error{"Browser closed: chrome exited with code 1"};
    std::vector<std::string> keywords;
    SettingsInput input;

    RunFixture() {
        input.batch_delay = "0";
        input.challenge_cooldown = "0";
        page.current_url = TARGET_URL();
        // The user confirms a pending check at the first moment the hand-off waits for it.
        clock.on_wait = [this](double, Event* wake) {
            // The run occupies the test's only thread, so nothing else could confirm a check while
            // it waits. Waits on stop are left unanswered and simply run out; a test that needs a
            // stop replaces this callback.
            if (wake == &resume) resume.set();
        };
    }

    static std::vector<std::string> numbered(int n, const std::string& prefix = "запрос ") {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }

    // The keywords are copied here, so later changes to the member don't reach the run.
    // launch_fails and launch_error are read only when the browser is launched.
    RunEnvironment environment() {
        return RunEnvironment{
            host,
            RunEvents{stop, resume, show},
            clock,
            db,
            std::make_shared<const std::vector<std::string>>(keywords),
            [] { return LaunchOptions{}; },
            [this](const LaunchOptions&) -> std::unique_ptr<BrowserSession> {
                if (launch_fails) throw launch_error;
                return std::make_unique<FakeSession>(page, &closes);
            },
            [this](Page&) { return std::make_unique<SiteRef>(site); },
            "/profile",
            nullptr,
        };
    }

    // Order matters: the plan is made from the results stored for the chosen region and "year", so
    // a test must plant earlier results before calling this. The run id is fixed because tests
    // look for it in logs and records.
    RunSettings settings_for(const std::string& kind) {
        db->replace_keywords(keywords);
        const Json settings = current_settings(input);
        const std::vector<Mode> modes =
            modes_from_names(settings["modes"].get<std::vector<std::string>>());
        const auto region = settings["region_id"].get<long long>();
        const RunPlan plan = plan_run(kind, keywords, modes, db->load_results(region, "year"));
        return RunSettings::from_json(
            make_worker_settings(settings, "20250101120000-abcdef", kind, plan.target));
    }

    // A whole run of this kind.
    void run(const std::string& kind = "pending") {
        const RunSettings s = settings_for(kind);
        RunEnvironment env = environment();
        worker(s, env);
    }

    Json last_metrics() { return db->get_json_meta("adaptive_batch_last"); }
    std::string state() { return db->get_meta("state", ""); }
    std::vector<std::size_t> request_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& r : site.requests) out.push_back(r.size());
        return out;
    }
    std::vector<DiagnosticRow> diagnostics(const std::string& kind) {
        std::vector<DiagnosticRow> out;
        for (auto& d : db->load_diagnostics(100000))
            if (d.kind == kind) out.push_back(d);
        return out;
    }
};

}  // namespace tallyfern::test
