// Runs through the real window: the start and stop buttons, the rows filling as values arrive,
// the manual-check panel and its buttons, and closing the window during a run. The browser and
// Direct are scripted; the run's worker thread is real.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <thread>

#include "collector/core/phrases.h"
#include "collector/core/user_failure.h"
#include "collector/remote/http_client.h"
#include "collector/ui/results_model.h"
#include "collector/ui/run_host.h"
#include "engine/engine_fakes.h"
#include "tests/support/fake_remote.h"
#include "tests/support/window_parts.h"
#include "ui/ui_test_support.h"

namespace tallyfern::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the window asked of the platform to call the user back.
struct RecordingAttention : Attention {
    std::vector<std::string> calls;
    std::vector<QWidget*> flashed;
    void sound() override { calls.push_back("sound"); }
    void flash(QWidget* window) override {
        calls.push_back("flash");
        flashed.push_back(window);
    }
};

class AppRun : public AppTest {
  protected:
    ScriptedSite site;
    FakePage page;
    int closes = 0;
    std::atomic<int> launches{0};
    RecordingAttention* attention = nullptr;

    void SetUp() override {
        AppTest::SetUp();
        install_fakes();
    }

    void install_fakes() {
        app->run_session().seams().launch_options = [] { return LaunchOptions{}; };
        app->run_session().seams().open_browser =
            [this](const LaunchOptions&) -> std::unique_ptr<BrowserSession> {
            ++launches;
            return std::make_unique<FakeSession>(page, &closes);
        };
        app->run_session().seams().make_site = [this](Page&) {
            return std::make_unique<SiteRef>(site);
        };
        auto recording = std::make_unique<RecordingAttention>();
        attention = recording.get();
        app->seams().attention = std::move(recording);
        page.current_url = TARGET_URL();
        part<QLineEdit>("batch_delay_var")->setText("0");
        part<QLineEdit>("challenge_cooldown_var")->setText("0");
    }

    void with_keywords(int n) {
        std::vector<std::string> k;
        for (int i = 1; i <= n; ++i) k.push_back("ключ " + std::to_string(i));
        app->add_keywords(k);
        dialogs->save_files.push_back(QString::fromStdString(project_file("run.tfproj").string()));
    }

    // Processes the window's events until `done` holds; false after `ms`.
    template <class Pred>
    bool wait_until(Pred done, int ms = 20000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (done()) return true;
        }
        return false;
    }
    bool run_over() { return !app->running() && !app->run_session().active(); }
    std::string state() { return app->project()->get_meta("state", ""); }
    bool panel_waiting() {
        return !part<QFrame>("challenge_panel")->isHidden() && button("challenge_btn")->isEnabled();
    }
};

TEST_F(AppRun, StartCollectsEveryValueIntoTheTableAndGivesTheControlsBack) {
    with_keywords(30);
    QTest::mouseClick(button("start_btn"), Qt::LeftButton);
    EXPECT_TRUE(app->running());
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    flush();
    EXPECT_EQ(state(), "complete");
    const auto values = table_column(COL_EXACT);
    ASSERT_EQ(values.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        const std::string q = make_mode_query("ключ " + std::to_string(i + 1), "exact");
        EXPECT_EQ(values[static_cast<std::size_t>(i)], std::to_string(ScriptedSite::shows(q)));
    }
    EXPECT_EQ(table_column(COL_STATUS), std::vector<std::string>(30, "готово"));
    EXPECT_DOUBLE_EQ(app->progress_value(), 100.0);
    EXPECT_EQ(
        part<QLabel>("status_var")->text().toStdString(),
        "Парсинг полностью завершён. Проект сохранён. Для выгрузки нажмите «Выгрузить XLSX».");
    EXPECT_TRUE(button("start_btn")->isEnabled());
    EXPECT_FALSE(button("stop_btn")->isEnabled());
    EXPECT_FALSE(button("resume_btn")->isEnabled());  // nothing pending
    EXPECT_TRUE(button("export_btn")->isEnabled());
    EXPECT_EQ(closes, 1);
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.filter(QStringLiteral("INFO: Старт. Run ID: ")).size(), 1);
    EXPECT_TRUE(
        lines.filter(QStringLiteral("Пауза между пачками: 0 сек. После проверки: 0 сек.")).size() ==
        1);

    // Everything is collected now: a second start explains and writes nothing.
    const auto before = app->project()->load_logs().size();
    const std::string started = app->project()->get_meta("last_run_started_at", "");
    app->start_parsing();
    ASSERT_FALSE(dialogs->of("info").empty());
    EXPECT_EQ(dialogs->of("info").back().title, QStringLiteral("Парсинг"));
    EXPECT_EQ(app->project()->get_meta("last_run_started_at", ""), started);
    EXPECT_EQ(app->project()->load_logs().size(), before);
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(app->running());
}

// A list of regions: one run collects each region in turn, the table shows the chosen region's
// figures and never another's, and the counts cover every region.
TEST_F(AppRun, SeveralRegionsOneRunAndAChooserAboveTheTable) {
    site.by_region = true;
    with_keywords(12);
    EXPECT_TRUE(part<QWidget>("region_chooser_row")->isHidden());
    part<QLineEdit>("region_var")->setText("213, 2, 225");
    emit part<QLineEdit>("region_var")->editingFinished();
    ASSERT_FALSE(part<QWidget>("region_chooser_row")->isHidden());
    ASSERT_EQ(part<QComboBox>("region_chooser")->count(), 3);
    EXPECT_EQ(part<QComboBox>("region_chooser")->currentText(), QStringLiteral("213"));
    // The counts over the three regions are made off the window's thread first.
    ASSERT_TRUE(wait_until([&] { return !app->loading(); }));
    EXPECT_TRUE(button("test_btn")->isEnabled());

    QTest::mouseClick(button("start_btn"), Qt::LeftButton);
    // Planned on the planner first, then run.
    ASSERT_TRUE(wait_until([&] { return state() == "complete" && run_over(); }));
    flush();
    ASSERT_TRUE(wait_until([&] { return part<QComboBox>("region_chooser")->isEnabled(); }));
    const Json stored = app->project()->get_json_meta("settings", Json::object());
    EXPECT_EQ(stored["region_id"], 213);
    EXPECT_EQ(stored["regions"], Json::array({213, 2, 225}));
    EXPECT_EQ(part<QLabel>("run_stats_var")->text().left(22),
              QStringLiteral("Всего: 36 | Готово: 36"));
    EXPECT_FALSE(button("resume_btn")->isEnabled());

    const auto expect_region = [&](long long region) {
        const auto values = table_column(COL_EXACT);
        ASSERT_EQ(values.size(), 12u);
        for (int i = 0; i < 12; ++i) {
            const std::string q = make_mode_query("ключ " + std::to_string(i + 1), "exact");
            EXPECT_EQ(values[static_cast<std::size_t>(i)],
                      std::to_string(ScriptedSite::shows(q, region)))
                << region;
        }
    };
    expect_region(213);
    for (const int index : {1, 2, 0}) {
        // Held while the counts are made, as while loading.
        ASSERT_TRUE(wait_until([&] { return part<QComboBox>("region_chooser")->isEnabled(); }));
        part<QComboBox>("region_chooser")->setCurrentIndex(index);
        emit part<QComboBox>("region_chooser")->activated(index);
        flush();
        expect_region(std::vector<long long>{213, 2, 225}[static_cast<std::size_t>(index)]);
    }

    // A region of the list without values makes the resume button count it.
    part<QLineEdit>("region_var")->setText("213, 2, 225, 54");
    emit part<QLineEdit>("region_var")->editingFinished();
    ASSERT_TRUE(wait_until([&] { return button("resume_btn")->isEnabled(); }, 5000));
    part<QLineEdit>("region_var")->setText("213");
    emit part<QLineEdit>("region_var")->editingFinished();
    EXPECT_TRUE(part<QWidget>("region_chooser_row")->isHidden());
    ASSERT_TRUE(wait_until([&] { return !app->loading(); }, 5000));
    app->update_resume_state();
    EXPECT_FALSE(button("resume_btn")->isEnabled());
}

// A large list is planned on the planner's thread: until the plan is made the window holds the
// list as while loading, then the run starts (or the empty target is explained) as from a small
// list; a window closed meanwhile starts nothing.
TEST_F(AppRun, ALargeListIsPlannedOffTheWindowThread) {
    app->seams().plan_in_background_from = 0;
    with_keywords(12);
    // The run buttons' counts are made on the planner as well.
    EXPECT_TRUE(app->loading());
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("Считаю незавершённые значения…"));
    EXPECT_FALSE(button("test_btn")->isEnabled());
    app->wait_for_loading();
    EXPECT_TRUE(button("test_btn")->isEnabled());
    app->start_parsing();
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(app->loading());
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("Готовлю запуск…"));
    EXPECT_FALSE(button("start_btn")->isEnabled());
    app->add_keywords({"ещё один"});
    app->start_parsing();  // a second press while planning starts nothing more
    ASSERT_TRUE(wait_until([&] { return app->running(); }));
    EXPECT_FALSE(app->loading());
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    flush();
    app->wait_for_loading();
    EXPECT_FALSE(button("test_btn")->isEnabled());  // counted again: nothing pending
    EXPECT_EQ(state(), "complete");
    EXPECT_EQ(app->project_session().keywords().size(), 12u);
    EXPECT_EQ(table_column(COL_STATUS), std::vector<std::string>(12, "готово"));
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(log_lines().filter(QStringLiteral("INFO: Старт. Run ID: ")).size(), 1);

    // Nothing is left: the plan says so once it is made, and nothing is written.
    const auto before = app->project()->load_logs().size();
    app->start_parsing();
    app->wait_for_loading();
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info").back().title, QStringLiteral("Парсинг"));
    EXPECT_EQ(app->project()->load_logs().size(), before);
    EXPECT_TRUE(button("start_btn")->isEnabled());

    // Another region: its results are read on the planner's thread too, and the table shows
    // them (none yet) when the run starts.
    part<QLineEdit>("region_var")->setText("213");
    std::atomic<bool> ask{false};  // the run's first request waits for the look at the table
    site.before_request = [&](const std::vector<std::string>&) {
        while (!ask) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    app->start_parsing();
    EXPECT_TRUE(app->loading());
    EXPECT_EQ(app->project_session().results().size(),
              12u);  // the first region's until the new ones are read
    ASSERT_TRUE(wait_until([&] { return app->running(); }));
    EXPECT_TRUE(app->project_session().results().empty());
    EXPECT_EQ(table_model(*app).cell(0, COL_EXACT), QString());
    ask = true;
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    site.before_request = nullptr;
    flush();
    app->wait_for_loading();
    EXPECT_EQ(app->project()->load_results(213, "year").size(), 12u);
    EXPECT_EQ(table_column(COL_STATUS), std::vector<std::string>(12, "готово"));

    // Closed while planning: the plan comes back to a window that no longer starts anything.
    app->add_keywords({"новый ключ"});
    app->wait_for_loading();
    app->start_parsing();
    ASSERT_TRUE(app->loading());
    app->on_close();
    app->wait_for_loading();
    EXPECT_TRUE(app->destroyed());
    EXPECT_FALSE(app->running());
    EXPECT_EQ(launches, 2);
}

// The window's responsiveness through a long run: a 5 ms timer records how late it fires while
// the values stream in (no pauses). An optimised build runs 50,000 keywords against the
// product's 100 ms. The sanitizers slow every step many times over (50,000 values take more
// than ten minutes there), so under them the list is 5,000 and the limit only catches work
// that grows with the list (a stall of a second); bench_large has the exact figures.
TEST_F(AppRun, ALongRunKeepsTheWindowResponsive) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr long long LIMIT_MS = 1000;
    constexpr int KEYWORDS = 5000;
#else
    constexpr long long LIMIT_MS = 100;
    constexpr int KEYWORDS = 50000;
#endif
    with_keywords(KEYWORDS);
    app->start_parsing();
    ASSERT_TRUE(app->running());
    QElapsedTimer since_tick;
    long long worst_ms = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (since_tick.isValid()) worst_ms = std::max(worst_ms, since_tick.elapsed() - 5);
        since_tick.restart();
    });
    ticker.start();
    ASSERT_TRUE(wait_until([&] { return run_over(); }, 600000));
    ticker.stop();
    flush();
    EXPECT_EQ(state(), "complete");
    EXPECT_EQ(table_model(*app).cell(KEYWORDS - 1, COL_STATUS), QStringLiteral("готово"));
    EXPECT_LT(worst_ms, LIMIT_MS);
    RecordProperty("longest_stall_ms", static_cast<int>(worst_ms));
}

TEST_F(AppRun, RefusalsAndStopWithoutARun) {
    app->start_parsing();
    ASSERT_EQ(dialogs->of("warning").size(), 1u);
    EXPECT_EQ(dialogs->of("warning")[0].title, QStringLiteral("Нет запросов"));
    with_keywords(2);
    part<QCheckBox>("mode_exact")->setChecked(false);
    app->start_parsing();
    ASSERT_EQ(dialogs->of("error").size(), 1u);
    EXPECT_EQ(dialogs->of("error")[0].title, QStringLiteral("Параметры"));
    const int lines = log_lines().size();
    app->stop();
    EXPECT_EQ(log_lines().size(), lines);
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(app->project_open());
}

TEST_F(AppRun, CaptchaShowsThePanelAndTheButtonResumesTheRun) {
    with_keywords(12);
    site.events = {{SiteEvent::Captcha}};
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return panel_waiting(); }));
    EXPECT_EQ(part<QLabel>("challenge_title_var")->text().toStdString(),
              "Требуется ручная проверка Яндекса #1 • этап: forecast");
    EXPECT_TRUE(button("show_browser_btn")->isEnabled());
    EXPECT_EQ(state(), "waiting_manual_challenge");
    // The user is called back once: the sound, then the window's flashing (posted just after
    // the panel).
    ASSERT_TRUE(wait_until([&] { return attention->calls.size() >= 2; }));
    EXPECT_EQ(attention->calls, (std::vector<std::string>{"sound", "flash"}));
    EXPECT_EQ(attention->flashed, (std::vector<QWidget*>{app.get()}));
    QTest::mouseClick(button("challenge_btn"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    flush();
    EXPECT_TRUE(part<QFrame>("challenge_panel")->isHidden());
    EXPECT_FALSE(button("challenge_btn")->isEnabled());
    EXPECT_EQ(state(), "complete");
    EXPECT_EQ(site.requests.size(), 2u);
    EXPECT_FALSE(
        log_lines()
            .filter(QStringLiteral("Получено подтверждение пользователя: проверка пройдена."))
            .isEmpty());
}

TEST_F(AppRun, StopDuringTheHandOffEndsPausedAtOnce) {
    with_keywords(5);
    site.events = {{SiteEvent::Auth}};
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return panel_waiting(); }));
    const auto pressed = Clock::now();
    QTest::mouseClick(button("stop_btn"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(1));
    flush();
    EXPECT_EQ(state(), "paused");
    EXPECT_TRUE(part<QFrame>("challenge_panel")->isHidden());
    EXPECT_FALSE(log_lines()
                     .filter(QStringLiteral(
                         "WARN: Остановлено пользователем во время ожидания ручной проверки."))
                     .isEmpty());
    EXPECT_EQ(part<QLabel>("status_var")->text(),
              QStringLiteral("Остановлено. Прогресс сохранён в проекте."));
    EXPECT_TRUE(button("resume_btn")->isEnabled());
}

TEST_F(AppRun, ClosingTheWindowDuringARunJoinsTheWorker) {
    with_keywords(5);
    site.events = {{SiteEvent::Captcha}};
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return panel_waiting(); }));
    dialogs->answers.push_back(true);
    app->on_close();
    EXPECT_TRUE(app->destroyed());
    EXPECT_FALSE(app->run_session().active());
    EXPECT_EQ(state(), "paused");
    EXPECT_TRUE(app->project()->get_json_meta("adaptive_batch_last").contains("stopped_at"));
    EXPECT_EQ(closes, 1);
}

// Closing with everything under way at once: a run waiting in a hand-off, an export writing and
// a check-in whose server never answers. Once the questions are answered (stop the run, cancel
// the export), every thread is ended and joined and the window is gone within two seconds.
TEST_F(AppRun, ClosingEndsARunAnExportAndAHangingCheckInWithinTwoSeconds) {
    FakeRemote silent;
    silent.delay(std::chrono::minutes(10));
    setenv("TALLYFERN_REMOTE_CONTROL_URL", silent.url().c_str(), 1);
    app->seams().make_remote_http_client = [pem = silent.certificate_pem()] {
        return make_curl_http_client(CurlTrust{pem});
    };
    app->start_remote_control_check(true);
    ASSERT_TRUE(silent.wait_for_requests(1));

    // Enough rows that the export is still writing when the run has reached its hand-off.
    with_keywords(60000);
    ASSERT_TRUE(app->save_project_as());
    const auto target = file("выгрузка.xlsx");
    dialogs->save_files.push_back(QString::fromStdString(target.string()));
    app->export_xlsx();
    ASSERT_TRUE(wait_until([&] { return !app->loading(); }));
    site.events = {{SiteEvent::Captcha}};
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return panel_waiting(); }));
    ASSERT_TRUE(app->export_busy());

    int gone = 0;
    app->seams().destroy_window = [&] { ++gone; };
    dialogs->answers.push_back(true);  // stop the run and close
    dialogs->choices.push_back(1);     // cancel the export
    const auto answered = Clock::now();
    app->on_close();
    const auto took = Clock::now() - answered;
    EXPECT_EQ(gone, 1);
    EXPECT_LT(took, std::chrono::seconds(2));
    RecordProperty(
        "close_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    unsetenv("TALLYFERN_REMOTE_CONTROL_URL");
    EXPECT_EQ(dialogs->of("question").size(), 1u);
    EXPECT_EQ(dialogs->of("choice").size(), 1u);
    EXPECT_FALSE(app->run_session().active());
    EXPECT_FALSE(app->export_busy());
    EXPECT_EQ(state(), "paused");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
}

TEST_F(AppRun, ABrowserGoneMidRunIsToldInRussianAndTracedWhole) {
    with_keywords(8);
    const std::string whole = std::string(FakePage::CLOSED_MESSAGE) +
                              "\nCall log:\n  - waiting for locator(\"textarea\")";
    site.before_request = [&](const std::vector<std::string>&) {
        page.closed = true;
        throw PageError(FakePage::CLOSED_MESSAGE, whole);
    };
    app->start_parsing();
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    flush();
    EXPECT_EQ(state(), "error");
    const QStringList lines = log_lines();
    EXPECT_EQ(lines
                  .filter(QString::fromStdString("ERROR: КРИТИЧЕСКАЯ ОШИБКА: " +
                                                 user_failure_sentence(UserFailure::BrowserGone)))
                  .size(),
              1);
    EXPECT_TRUE(lines.filter(QStringLiteral("КРИТИЧЕСКАЯ ОШИБКА: Target")).isEmpty());
    // The original, with its call log, is in the trace below it.
    EXPECT_FALSE(lines.filter(QStringLiteral("waiting for locator")).isEmpty());
    EXPECT_EQ(app->project()->get_meta("last_error", ""), whole);
    EXPECT_EQ(part<QLabel>("status_var")->text(),
              QStringLiteral("Ошибка. Прогресс сохранён; можно продолжить позже."));
    EXPECT_TRUE(button("start_btn")->isEnabled());
}

TEST_F(AppRun, ErrorsEscapingAPostedCallAreLogged) {
    app->ui([] { throw std::runtime_error("сбой обработчика"); });
    EXPECT_FALSE(log_lines().filter(QStringLiteral("ERROR: сбой обработчика")).isEmpty());
}

}  // namespace
}  // namespace tallyfern::test
