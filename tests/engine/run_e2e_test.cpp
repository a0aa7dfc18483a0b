// Whole runs through the real window and Debian's Chromium (visible, under Xvfb) against the fake
// Direct: values as the fake computes them, the manual-check panel, a login lost mid-run, stops,
// and browsers that disappear mid-run. Each case ends with no driver or browser process left.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>

#include "collector/browser/profile.h"
#include "collector/core/config.h"
#include "collector/core/phrases.h"
#include "collector/ui/run_host.h"
#include "standin/standin.h"
#include "support/fake_direct.h"
#include "support/processes.h"
#include "tests/support/window_parts.h"
#include "ui/ui_test_support.h"

namespace tallyfern::test {
namespace {

using Steady = std::chrono::steady_clock;

// The kernel separates the arguments in /proc with NUL bytes; turning them into spaces gives one
// searchable line. If the process has already gone, the file does not open and the result is
// empty, so a search in it simply finds nothing.
std::string command_line(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// An unset variable and an empty one both fall back to the fixed path.
std::string chromium() {
    const char* path = std::getenv("TALLYFERN_TEST_CHROMIUM");
    return path && *path ? path : "/usr/bin/chromium";
}

class RunE2E : public AppTest {
  protected:
    FakeDirect fake;
    std::mutex session_mutex;
    // Not owned: the opener in install() notes the address and gives the session itself to the
    // run. It is not reset when a run ends, so use it only while a run is known to hold its
    // browser, and under session_mutex.
    BrowserSession* session = nullptr;

    void SetUp() override {
        // The skip leaves SetUp before the window is built, which is why TearDown checks app
        // before it touches anything.
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "the run's browser is visible: needs a display";
        AppTest::SetUp();
        fake.set_env();
        install();
    }

    void install() {
        const auto profile = root_ / "data" / "Tallyfern" / "browser-profile";
        app->run_session().seams().launch_options = [profile] {
            return run_launch_options(profile, chromium());
        };
        app->run_session().seams().open_browser = [this](const LaunchOptions& options) {
            auto s = launch_browser_session(options);
            std::lock_guard lock(session_mutex);
            session = s.get();
            return s;
        };
        part<QLineEdit>("batch_delay_var")->setText("0");
        part<QLineEdit>("challenge_cooldown_var")->setText("0");
    }

    void TearDown() override {
        if (!app) return;
        app->run_session().shutdown();
        AppTest::TearDown();
        EXPECT_TRUE(wait_until_no_processes_left((root_ / "data").string(), 10000))
            << "a driver or browser process outlived the run";
    }

    void with_keywords(int n, const std::string& project = "e2e.tfproj") {
        std::vector<std::string> k;
        for (int i = 1; i <= n; ++i) k.push_back("ремонт " + std::to_string(i));
        app->add_keywords(k);
        dialogs->save_files.push_back(QString::fromStdString(project_file(project).string()));
    }
    // A fresh window on the same work folder (the previous one is gone).
    void new_window() {
        app->run_session().shutdown();
        make_app();
        install();
    }

    template <class Pred>
    bool wait_until(Pred done, int ms = 60000) {
        const auto end = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (done()) return true;
        }
        return false;
    }
    bool run_over() { return !app->running() && !app->run_session().active(); }
    bool panel_waiting() {
        return !part<QFrame>("challenge_panel")->isHidden() && button("challenge_btn")->isEnabled();
    }
    std::string state() { return app->project()->get_meta("state", ""); }
    // Confirms the check whenever the button is back, until the run goes on or ends.
    bool confirm_until_resumed() {
        return wait_until([&] {
            if (run_over()) return true;
            if (panel_waiting()) QTest::mouseClick(button("challenge_btn"), Qt::LeftButton);
            return part<QFrame>("challenge_panel")->isHidden();
        });
    }
    // Every stored value is "ok" and as the fake computes it (per region when `by_region`).
    void expect_values_match(long long region, bool by_region = false) {
        const ResultMap stored = app->project()->load_results(region, "year");
        std::size_t ok = 0;
        for (const auto& [key, record] : stored.records()) {
            EXPECT_EQ(record.status, ResultStatus::Ok)
                << key.first << " " << key.second << ": " << record.error;
            if (record.status != ResultStatus::Ok) continue;
            ++ok;
            const std::string query = make_mode_query(key.first, key.second);
            EXPECT_EQ(record.value, by_region ? FakeDirect::shows_for(query, region)
                                              : FakeDirect::shows_for(query))
                << key.first << " " << key.second;
        }
        EXPECT_EQ(ok, stored.size());
    }
};

TEST_F(RunE2E, ThousandKeywordsInThreeModesWithPartialAnswersAndValidation) {
    fake.set_shows_by_region(true);
    fake.set_require_validation(true);
    fake.push_forecast_reply(ForecastReply::Empty);
    fake.push_forecast_reply(ForecastReply::Empty);
    part<QCheckBox>("mode_base")->setChecked(true);
    part<QCheckBox>("mode_phrase")->setChecked(true);
    part<QLineEdit>("region_var")->setText("213");
    with_keywords(1000);
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return run_over(); }, 280000));
    flush();
    EXPECT_EQ(state(), "complete") << part<QLabel>("status_var")->text().toStdString();
    const ResultMap stored = app->project()->load_results(213, "year");
    EXPECT_EQ(stored.size(), 3000u);
    expect_values_match(213, true);
    EXPECT_TRUE(fake.rejections().empty()) << fake.rejections().front();
    EXPECT_FALSE(log_lines().filter(QStringLiteral("выполняю validation один раз")).isEmpty());
    EXPECT_EQ(table_column(5), std::vector<std::string>(1000, "готово"));
}

TEST_F(RunE2E, CaptchaDuringABatchShowsThePanelAndResumesAfterTheCooldown) {
    part<QLineEdit>("challenge_cooldown_var")->setText("1");
    fake.push_forecast_reply(ForecastReply::Captcha);
    with_keywords(30);
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return panel_waiting(); }))
        << log_lines().join(QChar(10)).toStdString();
    EXPECT_TRUE(part<QLabel>("challenge_title_var")
                    ->text()
                    .startsWith(QStringLiteral("Требуется ручная проверка Яндекса #1")));
    EXPECT_EQ(state(), "waiting_manual_challenge");
    // The user passes the check in the run's browser, which returns to the forecast page.
    {
        std::lock_guard lock(session_mutex);
        session->page().locator("button:has-text(\"Я не робот\")").click(10000);
    }
    ASSERT_TRUE(confirm_until_resumed()) << log_lines().join('\n').toStdString();
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    flush();
    EXPECT_EQ(state(), "complete");
    expect_values_match(29630);
    EXPECT_FALSE(log_lines()
                     .filter(QStringLiteral("После ручной проверки выдерживаю паузу 1 сек"))
                     .isEmpty());
}

TEST_F(RunE2E, LoginLostMidRunGoesToTheHandOff) {
    // The account host sends no CORS headers: a logged-out post fails with "Failed to fetch".
    fake.set_account_cors(false);
    part<QLineEdit>("batch_delay_var")->setText("1");
    part<QCheckBox>("adaptive_batch_var")->setChecked(false);
    part<QLineEdit>("batch_var")->setText("10");
    with_keywords(30);
    app->start_parsing();
    // The session ends during the pause after the first batch.
    ASSERT_TRUE(wait_until([&] { return fake.forecast_post_count() >= 1; }));
    fake.set_page_mode(PageMode::Login);
    fake.set_forecast_reply(ForecastReply::LoginRedirect);
    ASSERT_TRUE(wait_until([&] { return panel_waiting(); }))
        << log_lines().join(QChar(10)).toStdString();
    EXPECT_EQ(part<QLabel>("challenge_title_var")->text().toStdString(),
              "Требуется ручная проверка Яндекса • этап: auth_or_page");
    // The user logs in again.
    fake.set_page_mode(PageMode::Work);
    fake.set_forecast_reply(ForecastReply::Forecast);
    QTest::mouseClick(button("show_browser_btn"), Qt::LeftButton);
    ASSERT_TRUE(confirm_until_resumed()) << log_lines().join('\n').toStdString();
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    flush();
    EXPECT_EQ(state(), "complete");
    expect_values_match(29630);
    EXPECT_EQ(app->project()->all_errors(29630, "year").size(), 0u);
    EXPECT_TRUE(log_lines().filter(QStringLiteral("Временная ошибка")).isEmpty());
}

TEST_F(RunE2E, StopDuringThePauseAndDuringTheHandOff) {
    for (const bool in_handoff : {false, true}) {
        SCOPED_TRACE(in_handoff ? "hand-off" : "pause");
        if (in_handoff) {
            new_window();
            fake.push_forecast_reply(ForecastReply::Captcha);
        } else {
            part<QLineEdit>("batch_delay_var")->setText("30");
        }
        with_keywords(5, in_handoff ? "handoff.tfproj" : "pause.tfproj");
        app->start_parsing();
        ASSERT_TRUE(wait_until([&] {
            return in_handoff
                       ? panel_waiting()
                       : log_lines().filter(QStringLiteral("INFO: Пауза между пачками:")).size() >
                             0;
        }));
        const auto pressed = Steady::now();
        QTest::mouseClick(button("stop_btn"), Qt::LeftButton);
        // The project says "paused" at once, long before the 30 s pause or the hand-off's
        // preparation of the page would end; closing the browser follows. The bounds leave room
        // for a loaded machine running sanitized builds.
        ASSERT_TRUE(wait_until([&] { return state() == "paused"; }));
        EXPECT_LT(Steady::now() - pressed, std::chrono::seconds(2))
            << log_lines().join(QChar(10)).toStdString();
        ASSERT_TRUE(wait_until([&] { return run_over(); }));
        EXPECT_LT(Steady::now() - pressed, std::chrono::seconds(5));
        EXPECT_TRUE(wait_until_no_processes_left((root_ / "data").string(), 10000));
    }
}

// How a browser disappears in the middle of a batch.
enum class Loss { KilledBrowser, ClosedWindow, CrashedRenderer };

// Holding the forecast posts pins the moment of the loss: a batch has been sent and cannot be
// answered until the browser is gone. Each kind of loss gets its own window and project.
TEST_F(RunE2E, BrowserLostMidRunEndsInErrorAndTheNextRunStartsCleanly) {
    for (const Loss loss : {Loss::KilledBrowser, Loss::ClosedWindow, Loss::CrashedRenderer}) {
        SCOPED_TRACE(static_cast<int>(loss));
        new_window();
        with_keywords(8, "lost" + std::to_string(static_cast<int>(loss)) + ".tfproj");
        // Set before the start, so that the very first post is already caught.
        fake.set_hold_forecast_posts(true);
        app->start_parsing();
        ASSERT_TRUE(fake.wait_for_held_posts(1, std::chrono::seconds(60)));
        const std::string profile = (root_ / "data" / "Tallyfern" / "browser-profile").string();
        switch (loss) {
            case Loss::KilledBrowser:
                // The profile path in the command line picks out this run's browser and leaves
                // others on the machine alone.
                for (int pid : pids_with_command_line_containing(profile)) ::kill(pid, SIGKILL);
                break;
            case Loss::ClosedWindow: {
                std::lock_guard lock(session_mutex);
                // close() is called on the Playwright page type. The cast to a reference throws if
                // the session holds another kind of page, so the case cannot pass without closing
                // anything.
                dynamic_cast<PlaywrightPage&>(session->page()).close();
                break;
            }
            case Loss::CrashedRenderer:
                // Only the renderer processes are killed, so the browser itself stays up and the
                // run has to notice a dead page, not a dead browser.
                for (int pid : descendant_pids())
                    if (command_line(pid).find("--type=renderer") != std::string::npos)
                        ::kill(pid, SIGKILL);
                break;
        }
        // Lifted before the wait so that the resumed run below gets its answers.
        fake.set_hold_forecast_posts(false);
        ASSERT_TRUE(wait_until([&] { return run_over(); }));
        flush();
        EXPECT_EQ(state(), "error");
        EXPECT_FALSE(log_lines().filter(QStringLiteral("ERROR: КРИТИЧЕСКАЯ ОШИБКА: ")).isEmpty());
        EXPECT_EQ(app->project()->all_errors(29630, "year").size(), 0u)
            << "a lost browser must not store the batch as errors";
        // The next run opens the same profile folder, so the old processes have to be gone before
        // it starts.
        EXPECT_TRUE(wait_until_no_processes_left(profile, 10000));
        // The next run starts a fresh browser and finishes.
        app->resume_parsing();
        ASSERT_TRUE(wait_until([&] { return run_over(); }));
        flush();
        EXPECT_EQ(state(), "complete");
        expect_values_match(29630);
    }
}

// Against the stand-in through the real protocol: what the run counts is what Direct saw, and a
// changed answer shape ends the run after three batches.
TEST_F(RunE2E, RequestsAsTheStandinCountsThem) {
    struct Case {
        const char* name;
        standin::Options options;
        const char* state;
    };
    std::vector<Case> cases(3);
    cases[0] = {"two dead handlers", {}, "complete"};
    cases[0].options.dead_handlers = 2;
    cases[1] = {"validation demanded", {}, "complete"};
    cases[1].options.rate_validation = 1.0;
    cases[1].options.rate_missing_once = 0.05;
    cases[2] = {"entries keyed otherwise", {}, "error"};
    cases[2].options.answer_shape = "renamed-key";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request_log =
            (root_ / ("requests" + std::to_string(n) + ".jsonl")).string();
        standin::Options options = c.options;
        options.request_log = request_log;
        standin::Standin direct(options);
        // The handler remembered from the last case lives on another port: it would be tried.
        update_config([](Json& config) { config.erase(LAST_SUCCESS_ENDPOINT_KEY); });
        setenv("TALLYFERN_DIRECT_ORIGIN", direct.origin().c_str(), 1);
        setenv("TALLYFERN_ACCOUNT_ORIGIN", direct.account_origin().c_str(), 1);
        new_window();
        with_keywords(300, "standin" + std::to_string(++n) + ".tfproj");
        app->start_parsing();
        ASSERT_TRUE(wait_until([&] { return run_over(); }, 120000));
        flush();
        EXPECT_EQ(state(), c.state) << log_lines().join(QChar(10)).toStdString();
        const Json m = app->project()->get_json_meta("adaptive_batch_last");
        const auto seen = direct.counts();
        EXPECT_EQ(m["forecast_posts"], seen.forecast_posts);
        EXPECT_EQ(m["validation_posts"], seen.validation_posts);
        // The browser loads the page's own script besides what the run asks for.
        EXPECT_LE(m["page_loads"].get<long long>(), seen.page_loads);
        const long long asked = m["logical_forecast_calls"].get<long long>();
        if (c.options.dead_handlers > 0) {
            // Both dead ones once, then one post per request.
            EXPECT_EQ(seen.forecast_posts, asked + 2);
        }
        if (c.options.rate_validation > 0) {
            // One request refused (by both handlers that serve forecasts); every later new list
            // validated before its request.
            std::ifstream log(request_log);
            int refused = 0;
            for (std::string line; std::getline(log, line);)
                refused += line.find("\"answer\":\"validation\"") != std::string::npos;
            EXPECT_EQ(refused, 2);
            EXPECT_GE(seen.validation_posts, 2);
        }
        if (c.options.answer_shape == "renamed-key") {
            EXPECT_EQ(asked, 3);
            EXPECT_EQ(app->project()->load_results(29630, "year").size(), 0u);
            EXPECT_NE(app->project()->get_meta("last_error", "").find("не распознаны"),
                      std::string::npos);
        }
    }
    fake.set_env();
}

}  // namespace
}  // namespace tallyfern::test
