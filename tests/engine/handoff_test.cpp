// The manual hand-off on a scripted page: preparing the browser, waiting for the user, checking
// Direct again, the cool-down and the stop.
#include "engine/run_fixture.h"

namespace tallyfern::test {
namespace {

const std::string BOX = "textarea[name=\"phrases\"]";
const std::string COUNT_BUTTON = "internal:role=button[name=\"Посчитать\"i]";

// Owns the run of each test. A test scripts page, site and clock first or in callbacks, then calls
// the run directly on its own thread, so a hand-off that would wait for a user is driven from
// clock.on_wait.
class HandOff : public RunFixture {
  protected:
    // Declared before run_, so at teardown the run is destroyed first and the environment after
    // it.
    RunEnvironment env = environment();
    std::unique_ptr<tallyfern::Run> run_;

    // Builds a run with one keyword and attaches the scripted page and site in place of a real
    // browser. A second call replaces run_, and the new run is constructed before the old one is
    // destroyed.
    tallyfern::Run& begin(double cooldown = 0) {
        input.challenge_cooldown = std::to_string(cooldown);
        keywords = numbered(1);
        run_ = std::make_unique<tallyfern::Run>(settings_for("pending"), env);
        run_->attach_page(&page, &site);
        return *run_;
    }
    // What the run has written, once its waiting rows are in the file.
    std::vector<DiagnosticRow> diagnostics(const std::string& kind) {
        // Rows still queued in the run would be missed by the read below, so they are committed
        // first. The check on run_ allows a call before begin().
        if (run_) run_->commit_waiting();
        return RunFixture::diagnostics(kind);
    }
    // Counts every snapshot in the project so far. A test that keeps one project over several
    // cases has to compare differences.
    int snapshots() { return static_cast<int>(diagnostics("challenge_surface_snapshot").size()); }
};

TEST_F(HandOff, VisibleCheckIsOnlyBroughtToTheFront) {
    tallyfern::Run& run = begin();
    // This text alone makes the check count as visible. The site address is left as it was.
    page.values["body"] = "Подтвердите, что вы не робот";
    run.prepare_manual_check_page();
    EXPECT_EQ(page.count_calls("bring_to_front"), 1);
    EXPECT_EQ(page.count_calls("goto"), 0);
    EXPECT_TRUE(page.filled.empty());
    EXPECT_TRUE(page.clicked.empty());
    const auto snaps = diagnostics("challenge_surface_snapshot");
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].payload["phase"], "detected");
    EXPECT_EQ(snaps[0].payload["visible"], true);
    // The text is recorded in lower case, although the page shows it with a capital letter.
    EXPECT_EQ(snaps[0].payload["visible_text"], Json::array({"подтвердите, что вы не робот"}));
}

TEST_F(HandOff, PreparationFillsTheBoxAndPressesTheCalculationButtonOnce) {
    tallyfern::Run& run = begin();
    page.counts[BOX] = 1;
    page.counts[COUNT_BUTTON] = 2;
    // Two buttons match the role, but the first is hidden, so the click has to land on nth=1.
    // Pressing the first match blindly would fail the test.
    page.visible[COUNT_BUTTON + " >> nth=0"] = false;
    page.visible[COUNT_BUTTON + " >> nth=1"] = true;
    page.values[COUNT_BUTTON + " >> nth=1"] = "Посчитать прогноз";
    run.prepare_manual_check_page("https://direct.yandex.ru/showcaptcha?retpath=secret");
    // The CAPTCHA page of the Yandex domain is opened itself.
    EXPECT_EQ(page.count_calls("goto https://direct.yandex.ru/showcaptcha?retpath=secret"), 1);
    ASSERT_EQ(page.filled.size(), 1u);
    EXPECT_EQ(page.filled[0], std::make_pair(BOX + " >> nth=0", std::string(MANUAL_CHECK_PHRASE)));
    EXPECT_EQ(page.clicked, std::vector<std::string>{COUNT_BUTTON + " >> nth=1"});
    const auto clicked = diagnostics("challenge_surface_trigger_clicked");
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0].payload["strategy"], "button:Посчитать");
    EXPECT_EQ(clicked[0].payload["label"], "Посчитать прогноз");
    // Detected, after opening, and eight looks after the click.
    EXPECT_EQ(snapshots(), 10);
    // The page body is never given a check text, so all the looks after the click end without a
    // find and the warning is given once.
    EXPECT_EQ(host.count("Кнопка расчёта нажата, но видимая CAPTCHA пока не определена.", "WARN"),
              1);
    EXPECT_EQ(host.count("Для показа ручной CAPTCHA автоматически нажата обычная кнопка Direct: "
                         "«Посчитать прогноз»."),
              1);
}

TEST_F(HandOff, AStopEndsThePreparationAtItsNextStep) {
    struct Case {
        const char* name;
        bool stop_before;
        // Expected increases for one case. With the stop already set, only the first snapshot is
        // taken. In the other case the stop comes at the first wait, which follows the click: the
        // page was opened, filled and pressed, and the two snapshots are those before the click,
        // with none of the later looks.
        int gotos, fills, clicks, snapshots;
    };
    for (const Case c : {Case{"pressed before", true, 0, 0, 0, 1},
                         Case{"pressed while looking for the check", false, 1, 1, 1, 2}}) {
        SCOPED_TRACE(c.name);
        host = RecordingHost{};
        stop.clear();
        tallyfern::Run& run = begin();
        page.counts[BOX] = 1;
        page.counts[COUNT_BUTTON] = 1;
        page.visible[COUNT_BUTTON + " >> nth=0"] = true;
        // The page and the project carry over from the first case to the second, so the counts
        // before the call are taken here and subtracted below. Only the host is new for each case.
        const int gotos = page.count_calls("goto " + TARGET_URL());
        const auto fills = page.filled.size(), clicks = page.clicked.size();
        const int snaps = snapshots();
        if (c.stop_before) stop.set();
        clock.on_wait = [&](double, Event*) { stop.set(); };
        run.prepare_manual_check_page();
        EXPECT_EQ(page.count_calls("goto " + TARGET_URL()) - gotos, c.gotos);
        EXPECT_EQ(static_cast<int>(page.filled.size() - fills), c.fills);
        EXPECT_EQ(static_cast<int>(page.clicked.size() - clicks), c.clicks);
        EXPECT_EQ(snapshots() - snaps, c.snapshots);
        // A stop during the looks must not be reported as a check that could not be found.
        EXPECT_EQ(
            host.count("Кнопка расчёта нажата, но видимая CAPTCHA пока не определена.", "WARN"), 0);
    }
}

TEST_F(HandOff, FormControlsAreTheLastResort) {
    tallyfern::Run& run = begin();
    page.counts[BOX] = 1;
    // On the ancestor axis, position 1 is the nearest enclosing form, so controls elsewhere on the
    // page are not considered.
    const std::string form = BOX + " >> nth=0 >> xpath=ancestor::form[1]";
    const std::string controls =
        form + " >> nth=0 >> button, input[type=\"submit\"], input[type=\"button\"]";
    page.counts[form] = 1;
    page.counts[controls] = 3;
    // All three controls are visible, so only their labels can decide. The first says "Очистить"
    // and is passed over, the second matches through its value attribute, and the third has no
    // label.
    for (int i = 0; i < 3; ++i) page.visible[controls + " >> nth=" + std::to_string(i)] = true;
    page.values[controls + " >> nth=0"] = "Очистить";
    page.attributes[controls + " >> nth=1|value"] = "Показать прогноз";
    run.prepare_manual_check_page();
    EXPECT_EQ(page.count_calls("goto " + TARGET_URL()), 1);
    EXPECT_EQ(page.clicked, std::vector<std::string>{controls + " >> nth=1"});
    EXPECT_EQ(diagnostics("challenge_surface_trigger_clicked")[0].payload["strategy"],
              "phrase_form_submit");
}

TEST_F(HandOff, NothingToFillOrPress) {
    tallyfern::Run& run = begin();
    run.prepare_manual_check_page();
    EXPECT_EQ(host.count("Не удалось автоматически найти поле фраз в Direct.", "WARN"), 1);
    page.counts[BOX] = 1;
    run.prepare_manual_check_page();
    EXPECT_EQ(host.count("Не удалось автоматически нажать «Посчитать».", "WARN"), 1);
    // Two preparations ran but there is one row: the first ended at the missing box and did not
    // get as far as looking for a button.
    EXPECT_EQ(diagnostics("challenge_surface_trigger_not_found").size(), 1u);
}

TEST_F(HandOff, ConfirmationWhileTheCheckIsOnScreenKeepsWaiting) {
    tallyfern::Run& run = begin(30);
    site.current_url = "https://direct.yandex.ru/showcaptcha?x=1";
    int confirmations = 0;
    clock.on_wait = [&](double, Event* wake) {
        // Waits on other events, such as those of the cool-down, are not the user's turn and must
        // not count as confirmations.
        if (wake != &resume) return;
        ++confirmations;
        // The first press finds the check address still open and is refused. The address changes
        // just before the second press, so that one is accepted.
        if (confirmations == 2) site.current_url = TARGET_URL();  // the user passed it now
        resume.set();
    };
    const CaptchaRequired captcha("Яндекс запросил ручную проверку CAPTCHA.", "forecast",
                                  "https://direct.yandex.ru/showcaptcha?x=1");
    // The panel takes its number from this counter, which is why 3 is expected in it below.
    run.metrics().captcha_events = 3;
    const auto [token, endpoints] = run.wait_manual_auth_or_captcha(captcha.what(), &captcha);
    EXPECT_EQ(token, "token-1");
    EXPECT_EQ(endpoints, site.endpoint_list);
    EXPECT_EQ(host.not_ready, std::vector<std::string>{
                                  "Проверка ещё активна. Завершите её в Chromium и нажмите кнопку "
                                  "ещё раз."});
    EXPECT_EQ(host.count("Проверка Direct ещё не завершена", "WARN"), 1);
    // One entry for showing the panel and one for hiding it. The refused confirmation adds neither
    // a panel entry nor a further alert.
    ASSERT_EQ(host.panel.size(), 2u);
    EXPECT_TRUE(host.panel[0].waiting);
    EXPECT_EQ(host.panel[0].number, 3);
    EXPECT_EQ(host.panel[0].stage, "forecast");
    EXPECT_FALSE(host.panel[1].waiting);
    EXPECT_EQ(host.alerts, 1);
    // The cool-down counted down from 30 to 0, each second once.
    std::vector<std::string> countdown;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    for (const auto& s : host.statuses)
        if (s.rfind("Проверка пройдена. Продолжение через", 0) == 0) countdown.push_back(s);
    ASSERT_EQ(countdown.size(), 31u);
    EXPECT_EQ(countdown.front(), "Проверка пройдена. Продолжение через 30 сек…");
    EXPECT_EQ(countdown.back(), "Проверка пройдена. Продолжение через 0 сек…");
    EXPECT_EQ(host.statuses.back(), "Проверка завершена. Продолжаю парсинг.");
    EXPECT_EQ(host.count("После ручной проверки выдерживаю паузу 30 сек перед следующим запросом."),
              1);
    EXPECT_EQ(state(), "running");
    const auto required = diagnostics("manual_challenge_required");
    ASSERT_EQ(required.size(), 1u);
    // The query part of the address, here "?x=1", is left out of the diagnostic row.
    EXPECT_EQ(required[0].payload["challenge_url"], "https://direct.yandex.ru/showcaptcha");
    EXPECT_EQ(diagnostics("manual_challenge_resumed")[0].payload["cooldown"], 30.0);
}

TEST_F(HandOff, DirectNotReadyWithoutAToken) {
    tallyfern::Run& run = begin();
    // No check is on screen here, but an empty token also means Direct is not ready, so the first
    // press is refused and the wait goes on until the second one brings "token-2".
    site.token = "";
    int confirmations = 0;
    clock.on_wait = [&](double, Event* wake) {
        if (wake != &resume) return;
        if (++confirmations == 2) site.token = "token-2";
        resume.set();
    };
    // A null second argument means there is no CAPTCHA behind the hand-off, only a message for the
    // user.
    const auto result = run.wait_manual_auth_or_captcha("Нужен вход.", nullptr);
    EXPECT_EQ(result.first, "token-2");
    EXPECT_EQ(host.count("Direct пока не готов к продолжению: Не удалось получить CSRF token.. "
                         "Завершите проверку и нажмите кнопку ещё раз.",
                         "WARN"),
              1);
    EXPECT_EQ(host.not_ready.size(), 1u);
}

TEST_F(HandOff, StopEndsTheWaitAndHidesThePanel) {
    struct Case {
        const char* name;
        double cooldown;
        const char* message;
    };
    for (const Case c : {Case{"while waiting", 0, STOP_IN_HANDOFF},
                         Case{"during the cool-down", 30, STOP_IN_RUN}}) {
        SCOPED_TRACE(c.name);
        TempDir d;
        db = std::make_shared<ProjectDB>(d / "p.tfproj");
        // The environment still points to the previous project, so it has to be switched before
        // begin() builds a run from it.
        env.project = db;
        host = RecordingHost{};
        clock.waits.clear();
        stop.clear();
        tallyfern::Run& run = begin(c.cooldown);
        // A press made before the hand-off started does not count.
        resume.set();
        int waits = 0;
        clock.on_wait = [&](double, Event* wake) {
            ++waits;
            // The first case never confirms, and the stop comes at the third wait. The second case
            // confirms at once and is stopped at its sixth wait, counted over both events, when
            // the wait is the cool-down's own on the stop event.
            if (c.cooldown == 0 && waits == 3) stop.set();
            if (c.cooldown > 0 && wake == &resume) resume.set();
            if (c.cooldown > 0 && wake == &stop && waits == 6) stop.set();
        };
        try {
            run.wait_manual_auth_or_captcha("Нужен вход.", nullptr);
            ADD_FAILURE() << "no stop";
        } catch (const StopRequested& s) {
            // The two messages differ, so this also shows in which phase the stop was noticed.
            EXPECT_STREQ(s.what(), c.message);
        }
        // Short waits bound the delay: a stop is noticed after a quarter of a second at most, even
        // in a cool-down of 30 seconds.
        for (double w : clock.waits) EXPECT_LE(w, 0.25);
        EXPECT_FALSE(host.panel.back().waiting);
        if (c.cooldown == 0) {
            // Had the early press counted, Direct would have been checked and the CSRF token read.
            EXPECT_EQ(site.csrf_reads, 0);
        }
    }
}

}  // namespace
}  // namespace tallyfern::test
