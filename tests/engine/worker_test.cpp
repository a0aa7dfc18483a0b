// The batch engine: adaptive sizing, the ends of a run and what each leaves in the project.
#include <fmt/format.h>

#include "collector/core/user_failure.h"
#include "engine/run_fixture.h"

namespace tallyfern::test {
namespace {

using Sizes = std::vector<std::size_t>;

// Puts whole runs through scripted answers and compares what is left in the project (state,
// results, metrics, diagnostics) with what the host was told (log lines, statuses, panel updates).
// Each test prepares keywords, input, site and sometimes the clock's callback, calls run(), and
// only then checks. The two table-driven tests open a new project and a new host for each case,
// because the fixture itself lasts through the whole loop.
class Worker : public RunFixture {};

// One run of the adaptive sizing: `prior` is planted as the metrics of an earlier run, `dropped`
// becomes a single scripted answer, and the last three fields are what the run must produce.
struct LadderCase {
    const char* name;
    Json prior;             // stored max_stable_batch (null: no record)
    int keywords;           // "запрос N" keywords, or long ones when `long_phrases`
    bool base_and_exact;    // modes base and exact instead of exact only
    bool long_phrases;      // 47-character base phrases: the text limit cuts at 81
    std::set<int> dropped;  // 1-based keywords left out of the first answer
    Sizes batches;          // top-level batch sizes, in order
    long long max_stable;
    std::vector<const char*> lines;  // expected log lines (parts)
};

TEST_F(Worker, AdaptiveLadderFollowsWhatDirectAccepts) {
    const char* generic = "Адаптивный режим: 100 → 150 → 200 фраз";
    // The numbers follow the steps 100, 150 and 200. A prior of 170 lies between two steps, so the
    // run starts at the lower one and sends 150 + 150; the record stays 170, since 150 doesn't
    // beat it. A prior of 500 is cut to 200. When 200 of 350 phrases go out and 2 are left out,
    // 152 remain, hence 150 and then 2. When 100 of 150 go out and 1 is left out, 51 remain, and
    // 51 becomes the maximum because the split 100 doesn't count as stable.
    const LadderCase cases[] = {
        {"first run climbs",
         nullptr,
         450,
         false,
         false,
         {},
         {100, 150, 200},
         200,
         {generic, "следующий целевой максимум — 150 фраз", "следующий целевой максимум — 200"}},
        {"prior 170 starts at 150", 170, 300, false, false, {}, {150, 150}, 170, {generic}},
        {"prior 500 counts as 200",
         500,
         300,
         false,
         false,
         {},
         {200, 100},
         200,
         {"Найден прошлый успешный адаптивный максимум: 200. Начинаю с него."}},
        {"split 200 steps down",
         200,
         350,
         false,
         false,
         {3, 50},
         // The two left out ride with the next batch, which leaves two for a last one.
         {200, 150, 2},
         200,
         {"пачка 200 потребовала деления; возвращаюсь к 150."}},
        {"split 100 stays",
         nullptr,
         150,
         false,
         false,
         {7},
         // The one left out rides with the rest: Direct accepts 51 at once.
         {100, 51},
         51,
         {"пачка 100 потребовала деления; остаюсь на минимуме."}},
        {"cut by text raises a lower maximum",
         nullptr,
         120,
         false,
         true,
         {},
         {81, 39},
         81,
         {"Direct принял целиком 81 фраз / 3887 символов",
          "следующий целевой максимум — 150 фраз"}},
        {"cut by text keeps a higher maximum",
         150,
         120,
         false,
         true,
         {},
         {81, 39},
         150,
         {"(ограничено по 3900 символам)", "следующий целевой максимум — 200 фраз"}},
        {"every mode restarts at the prior maximum",
         nullptr,
         450,
         true,
         false,
         {},
         {100, 150, 200, 100, 150, 200},
         200,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // Without a new project the run would take the previous case's adaptive_batch_last for its
        // prior maximum.
        db = std::make_shared<ProjectDB>(d / "p.tfproj");
        host = RecordingHost{};
        site.requests.clear();
        keywords.clear();
        for (int i = 1; i <= c.keywords; ++i) {
            // Short exact queries; or 47-character base phrases.
            std::string k = fmt::format("к{:03}", i);
            // The padded number keeps every phrase at 47 characters: 16 for the words, digits and
            // spaces plus 31 for the filler. With one separator between phrases, 81 of them take
            // 81 * 47 + 80 = 3887 characters, while 82 would take 3935 and pass the limit of 3900.
            // That is why 120 phrases go out as 81 and 39.
            if (c.long_phrases) k = fmt::format("фраза номер {:03} {}", i, std::string(31, 'x'));
            keywords.push_back(k);
        }
        // Long phrases run in base mode only, where the phrase itself is the query, so the
        // character count above holds. Otherwise exact is on, with base added when the case asks
        // for both.
        input.mode_base = c.base_and_exact || c.long_phrases;
        input.mode_exact = !c.long_phrases;
        if (!c.prior.is_null())
            db->set_meta("adaptive_batch_last", Json{{"max_stable_batch", c.prior}});
        for (int i : c.dropped) {
            // The table counts keywords from 1: a dropped 3 is keywords[2], "к003".
            const std::string k = keywords[static_cast<std::size_t>(i - 1)];
            site.events.push_back(
                {SiteEvent::Drop, "", {c.long_phrases ? k : make_mode_query(k, "exact")}});
        }
        // The loop above made one event per phrase. For {3, 50} the two are folded into one event
        // whose set holds both, so a single batch of 200 comes back with two phrases missing.
        if (c.dropped.size() > 1) {
            // One answer leaving several out.
            SiteEvent merged{SiteEvent::Drop, "", {}};
            for (const auto& e : site.events)
                merged.dropped.insert(e.dropped.begin(), e.dropped.end());
            site.events = {merged};
        }
        run();
        EXPECT_EQ(host.batch_sizes(), c.batches);
        const Json metrics = last_metrics();
        // Checked before the conversion, because get<long long>() on a null throws and would hide
        // which value was missing.
        ASSERT_TRUE(metrics["max_stable_batch"].is_number_integer());
        EXPECT_EQ(metrics["max_stable_batch"].get<long long>(), c.max_stable);
        // The expected text is only part of a line and may match several, so one match or more is
        // enough.
        for (const char* line : c.lines) EXPECT_GE(host.count(line), 1) << line;
        EXPECT_EQ(state(), "complete");
    }
}

TEST_F(Worker, FinalStateAndStatusByKind) {
    struct Case {
        const char* kind;
        int keywords;
        bool failing_phrase;
        const char* state;
        const char* status;
    };
    // test5 takes five of the eight phrases, so its status reports three values still to collect
    // and its state stays apart from "complete". A phrase that never gets an answer doesn't stop
    // the run: it is counted as one error and changes the final state.
    const Case cases[] = {
        {"pending", 3, false, "complete", "Парсинг полностью завершён."},
        {"pending", 3, true, "partial_with_errors", "Запуск завершён с ошибками: 1."},
        {"test5", 8, false, "test_complete",
         "Тест 5 запросов завершён успешно. До полного сбора осталось значений: 3."},
        {"test5", 8, true, "test_complete_with_errors", "Запуск завершён с ошибками: 1."},
        {"errors", 3, false, "complete", "Парсинг полностью завершён."},
        {"resume", 3, false, "complete", "Парсинг полностью завершён."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.failing_phrase ? " with a failing phrase" : ""));
        TempDir d;
        db = std::make_shared<ProjectDB>(d / "p.tfproj");
        host = RecordingHost{};
        keywords = numbered(c.keywords);
        // The cases reuse the same phrases, so a failing one left here would also fail in the
        // cases after it.
        site.never_answered.clear();
        // One phrase is stored as an error and the other two as collected, which leaves the errors
        // run a single value to retry before the project is complete. Region, period and mode must
        // equal the ones the default input gives, or the plan would not find these rows.
        if (std::string(c.kind) == "errors") {
            db->replace_keywords(keywords);
            db->upsert_result(
                keywords[1], "exact", 29630, "year",
                ResultRecord{"q", std::nullopt, ResultStatus::Error, "x", "", "", ""});
            for (int i : {0, 2})
                db->upsert_result(keywords[static_cast<std::size_t>(i)], "exact", 29630, "year",
                                  ResultRecord{"q", 5, ResultStatus::Ok, "", "", "", ""});
        }
        // The site works with queries as they are sent, so the phrase goes in as its exact-mode
        // query and not as the bare keyword.
        if (c.failing_phrase) site.never_answered.insert(make_mode_query(keywords[0], "exact"));
        run(c.kind);
        EXPECT_EQ(state(), c.state);
        // back() on an empty list is undefined, so the test has to end here if no status was
        // reported.
        ASSERT_FALSE(host.statuses.empty());
        EXPECT_NE(host.statuses.back().find(c.status), std::string::npos) << host.statuses.back();
        EXPECT_EQ(host.ended, 1);
        EXPECT_EQ(closes, 1);
        // The counter belongs to the fixture and would otherwise reach 2 in the next case.
        closes = 0;
        const Json m = last_metrics();
        EXPECT_EQ(m["run_kind"], c.kind);
        EXPECT_TRUE(m.contains("finished_at"));
    }
}

TEST_F(Worker, NormalEndWritesMetricsAndSummary) {
    keywords = numbered(5);
    run();
    const Json m = last_metrics();
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {"run_id",
                                               "run_kind",
                                               "started_at",
                                               "adaptive_batch",
                                               "batch_candidates",
                                               "logical_forecast_calls",
                                               "successful_forecast_calls",
                                               "captcha_events",
                                               "forecast_calls_since_challenge",
                                               "successful_forecast_calls_since_challenge",
                                               "successful_calls_between_challenges",
                                               "max_direct_batch_phrases",
                                               "max_direct_batch_chars",
                                               "max_stable_batch",
                                               "previous_max_stable_batch",
                                               "last_attempt_phrases",
                                               "last_attempt_chars",
                                               "forecast_text_limit",
                                               "char_limited_batches",
                                               "recovery_fallbacks",
                                               "total_jobs",
                                               "target_jobs",
                                               "finished_at",
                                               "remaining_after_run",
                                               "forecast_posts",
                                               "validation_posts",
                                               "page_loads",
                                               "requests",
                                               "values_collected",
                                               "requests_per_1000_values",
                                               "captchas_per_1000_values",
                                               "answers_not_understood"};
    // The keys are compared as a sequence, so this pins their order as well as their names. A
    // metric that is added, renamed or moved must be changed in the list too.
    EXPECT_EQ(keys, expected);
    // All five phrases fit in one request. The stretch after the last challenge is recorded even
    // when no challenge came, so the array is [1] and not empty.
    EXPECT_EQ(m["successful_calls_between_challenges"], Json::array({1}));
    EXPECT_EQ(diagnostics("run_metrics").size(), 1u);
    EXPECT_EQ(host.count(std::string(68, '=')), 1);
    EXPECT_EQ(host.count("ГОТОВО. Run ID 20250101120000-abcdef. Обработано значений: 5/5. Ошибок: "
                         "0. Осталось по выбранным режимам: 0."),
              1);
    // The expected text stops just before the character count, so the test depends on the phrase
    // count but not on the length of the queries. It does contain the version, which has to be
    // kept in step.
    EXPECT_EQ(host.count("Метрики Beta v1.9.3: forecast-вызовов 1, успешных 1, CAPTCHA 0, максимум "
                         "прямой пачки 5 фраз / "),
              1);
    // Every value is in the project with its figure, and the window heard of each.
    const ResultMap stored = db->load_results(29630, "year");
    // The loop below dereferences each record without a check, so a wrong count ends the test
    // first.
    ASSERT_EQ(stored.size(), 5u);
    for (const auto& k : keywords) {
        const ResultRecord r = *stored.record(k, Mode::Exact);
        EXPECT_EQ(r.status, ResultStatus::Ok);
        EXPECT_EQ(r.value, ScriptedSite::shows(make_mode_query(k, "exact")));
        EXPECT_EQ(r.run_id, "20250101120000-abcdef");
    }
    EXPECT_EQ(host.stored.size(), 5u);
}

TEST_F(Worker, ValueZeroIsAValue) {
    // Find a phrase the fake answers with 0.
    std::string zero;
    // The search has no upper bound; it relies on the fake's formula giving 0 for some phrase.
    for (int i = 0; zero.empty(); ++i) {
        const std::string k = "ноль " + std::to_string(i);
        if (ScriptedSite::shows(make_mode_query(k, "exact")) == 0) zero = k;
    }
    keywords = {zero};
    run();
    const ResultRecord r = *db->load_results(29630, "year").record(zero, Mode::Exact);
    EXPECT_EQ(r.status, ResultStatus::Ok);
    // The value is optional, and an empty one doesn't equal 0. This therefore fails if a zero is
    // stored as "no value".
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(state(), "complete");
}

TEST_F(Worker, StopDuringThePauseEndsPaused) {
    // More than the first batch of 100 can hold, so there is still work left when the pause
    // begins.
    keywords = numbered(250);
    input.batch_delay = "2.5";
    // The pause waits on the stop event itself, so setting it inside that wait acts as a user
    // pressing stop in mid-pause. This replaces the fixture's callback, and no check comes up in
    // this run that would need it.
    clock.on_wait = [this](double, Event* wake) {
        if (wake == &stop) stop.set();
    };
    run();
    EXPECT_EQ(state(), "paused");
    // A stopped run still writes its metrics, with stopped_at in place of finished_at.
    EXPECT_TRUE(last_metrics().contains("stopped_at"));
    EXPECT_FALSE(last_metrics().contains("finished_at"));
    EXPECT_EQ(diagnostics("run_metrics").size(), 1u);
    EXPECT_EQ(host.count("Пауза между пачками: 2.5 сек."), 1);
    EXPECT_EQ(host.count("Парсинг остановлен пользователем.", "WARN"), 1);
    EXPECT_EQ(host.statuses.back(), "Остановлено. Прогресс сохранён в проекте.");
    // The first wait of the pause was its first slice; the stop ended it.
    ASSERT_FALSE(clock.waits.empty());
    // The 2.5 s pause is waited out in slices of at most 0.25 s, which bounds how long a stop can
    // go unnoticed.
    EXPECT_LE(clock.waits.front(), 0.25);
    EXPECT_EQ(site.requests.size(), 1u);
    EXPECT_FALSE(db->get_meta("paused_at", "").empty());
    EXPECT_EQ(host.ended, 1);
    EXPECT_EQ(closes, 1);
}

TEST_F(Worker, BrowserThatCannotStartEndsInError) {
    keywords = numbered(3);
    launch_fails = true;
    // Playwright's text: one line for the user's view, then the call log for whoever looks
    // into the failure.
    const std::string whole =
        "Browser closed: chrome exited with code 1\nCall log:\n  - <launching> /usr/bin/chromium "
        "--no-sandbox\n  - <launched> pid=4242";
    // The error carries two texts, the short first line and the whole text with the call log. The
    // checks below follow each to its place: the whole goes to last_error and the trace, the short
    // one to the metrics.
    launch_error = PageError("Browser closed: chrome exited with code 1", whole);
    run();
    EXPECT_EQ(state(), "error");
    EXPECT_EQ(db->get_meta("last_error", ""), whole);
    EXPECT_EQ(last_metrics()["error"], "Browser closed: chrome exited with code 1");
    // The line the user reads says in Russian what happened and what to do.
    EXPECT_EQ(host.count("КРИТИЧЕСКАЯ ОШИБКА: " + user_failure_sentence(UserFailure::BrowserGone),
                         "ERROR"),
              1);
    EXPECT_EQ(host.count("КРИТИЧЕСКАЯ ОШИБКА: Browser closed"), 0);
    // The trace keeps the original, call log included, in the view and in the project's log
    // (which the diagnostic bundle reads).
    EXPECT_EQ(host.count("Трассировка:", "ERROR"), 1);
    EXPECT_EQ(host.count(whole, "ERROR"), 1);
    int stored_traces = 0;
    // Each row adds 0 or 1, and only when it has both the full text and the ERROR level, so the
    // sum shows that the trace was stored exactly once.
    for (const LogRow& row : db->load_logs())
        stored_traces += row.message.find(whole) != std::string::npos && row.level == "ERROR";
    EXPECT_EQ(stored_traces, 1);
    EXPECT_EQ(host.statuses.back(), "Ошибка. Прогресс сохранён; можно продолжить позже.");
    EXPECT_EQ(host.ended, 1);
    EXPECT_TRUE(site.requests.empty());
}

TEST_F(Worker, RunEndingWithoutErrorClearsAnEarlierFailure) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "completed");
        // Both passes share one project. The second needs phrases of its own, because the values
        // of the first pass's phrases are already stored.
        keywords = numbered(2, stopped ? "стоп " : "полный ");
        db->set_meta("last_error", std::string("Browser closed: an earlier run's failure"));
        stop.clear();
        if (stopped) {
            // Two phrases fit in one batch, so this pass relies on the pause coming after the last
            // batch as well. A stop there must end as "paused" even though every value has been
            // collected.
            input.batch_delay = "2.5";
            clock.on_wait = [this](double, Event* wake) {
                if (wake == &stop) stop.set();
            };
        }
        run();
        EXPECT_EQ(state(), stopped ? "paused" : "complete");
        // The key itself must be gone: an empty text left in its place would not equal nullopt.
        EXPECT_EQ(db->get_meta("last_error"), std::nullopt);
    }
}

TEST_F(Worker, LoginPageAtStartGoesToTheHandOff) {
    keywords = numbered(2);
    site.current_url = "https://passport.yandex.ru/auth";
    // Once the user confirms, the page is back in the work area.
    clock.on_wait = [this](double, Event* wake) {
        // The fixture's own callback would confirm without moving the page, and the run would
        // still find itself at the login address. Here both change within the same wait, so the
        // run goes on with the work page already open.
        if (wake == &resume) {
            site.current_url = TARGET_URL();
            resume.set();
        }
    };
    run();
    EXPECT_EQ(host.count("Требуется ручная авторизация или проверка Яндекса.", "WARN"), 1);
    // At least two updates are needed, one that shows the panel and one that takes it down. The
    // assertion also guards front() and back() below.
    ASSERT_GE(host.panel.size(), 2u);
    EXPECT_TRUE(host.panel.front().waiting);
    EXPECT_EQ(host.panel.front().stage, "auth_or_page");
    // A login is not counted as a CAPTCHA: the panel carries number 0, and captcha_events stays 0
    // in the metrics.
    EXPECT_EQ(host.panel.front().number, 0);
    EXPECT_FALSE(host.panel.back().waiting);
    EXPECT_EQ(host.alerts, 1);
    EXPECT_EQ(state(), "complete");
    EXPECT_EQ(last_metrics()["captcha_events"], 0);
    EXPECT_EQ(host.count("Сессия активна. Кандидатов endpoint: 1."), 1);
}

}  // namespace
}  // namespace tallyfern::test
