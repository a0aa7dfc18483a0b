// Recursive collection of one batch: missing values, splits, retries, CAPTCHA and login.
#include "engine/run_fixture.h"

namespace tallyfern::test {
namespace {

using Sizes = std::vector<std::size_t>;

// Each test sets the batch, scripts what the site does, calls run() and then checks the outcome
// from three sides: request sizes seen by the site, lines and panel calls kept by the host, and
// diagnostics, metrics and state read back from the project file. The order matters, as run()
// takes keywords and input as they stand.
class Collect : public RunFixture {
  protected:
    // `n` keywords collected as one top-level batch of `n` (up to 200).
    void one_batch(int n) {
        keywords = numbered(n);
        input.adaptive_batch = false;
        input.batch_size = std::to_string(n);
    }
    // Scripts for the site must hold the full query built here, not the bare keyword, because
    // never_answered is compared with the phrases as sent. Call one_batch first: this indexes the
    // keywords it fills.
    std::string q(int i) const {
        return make_mode_query(keywords[static_cast<std::size_t>(i)], "exact");
    }
};

TEST_F(Collect, MissingValuesAreAskedAgainInSmallerBatches) {
    one_batch(200);
    for (int i = 0; i < 10; ++i) site.never_answered.insert(q(i * 20));
    run();
    // The 200 leave 10 missing, and those are asked together. Nothing comes back, so 10 goes to
    // 5+5, each 5 to 2+3, and 3 to 1+2. The first half is finished down to its single phrases
    // before the second 5 is sent: 2 + 9 + 9 = 20 requests.
    EXPECT_EQ(request_sizes(),
              (Sizes{200, 10, 5, 2, 1, 1, 3, 1, 2, 1, 1, 5, 2, 1, 1, 3, 1, 2, 1, 1}));
    EXPECT_EQ(host.count("Яндекс вернул 190/200 значений; 10 не сопоставлено. Повторяю только "
                         "пропущенные меньшей пачкой.",
                         "WARN"),
              1);
    EXPECT_EQ(host.count("Яндекс не вернул Shows ни для одной из 10 фраз; делю на 5+5 для точного "
                         "повторного сбора.",
                         "WARN"),
              1);
    EXPECT_EQ(host.count("ни для одной из 5 фраз; делю на 2+3", "WARN"), 2);
    const ResultMap stored = db->load_results(29630, "year");
    int errors = 0;
    for (const auto& [key, r] : stored.records()) {
        if (r.status != ResultStatus::Error) continue;
        ++errors;
        EXPECT_EQ(r.error,
                  "Ответ получен, но значение Shows не найдено даже при одиночном повторе");
        // An answer did arrive, so the error still names the endpoint that gave it. A phrase whose
        // request failed outright has an empty endpoint instead.
        EXPECT_EQ(r.endpoint, site.endpoint_list.front());
        EXPECT_FALSE(r.value.has_value());
    }
    EXPECT_EQ(errors, 10);
    EXPECT_EQ(stored.size(), 200u);
    EXPECT_EQ(host.count("ОШИБКА: " + q(0) + " — Ответ получен", "ERROR"), 1);
    // One diagnostic per request: all 20, from the 200 down to the ten singles, came back with
    // something missing.
    EXPECT_EQ(diagnostics("missing_shows").size(), 20u);
    EXPECT_EQ(state(), "partial_with_errors");
}

TEST_F(Collect, RepeatedCaptchaOnALargeBatchSplitsOnce) {
    one_batch(200);
    // Undoes the fixed size set by one_batch. The stored stable size of 200 lets the run open with
    // the full 200.
    input.adaptive_batch = true;
    db->set_meta("adaptive_batch_last", Json{{"max_stable_batch", 200}});
    site.events = {{SiteEvent::Captcha}, {SiteEvent::Captcha}};
    run();
    // The first CAPTCHA repeats the same 200 after the check; the second one in a row cuts it into
    // 150 + 50, which together cover the batch.
    EXPECT_EQ(request_sizes(), (Sizes{200, 200, 150, 50}));
    const Json m = last_metrics();
    EXPECT_EQ(m["recovery_fallbacks"], 1);
    EXPECT_EQ(m["captcha_events"], 2);
    // No success before the first challenge, none between the two, then the 150 and the 50 after
    // the last.
    EXPECT_EQ(m["successful_calls_between_challenges"], Json::array({0, 0, 2}));
    EXPECT_EQ(host.count("Повторная CAPTCHA на той же пачке 200. Разово уменьшаю её до 150 фраз + "
                         "остаток 50. После этого вернусь к обычному целевому максимуму.",
                         "WARN"),
              1);
    EXPECT_EQ(host.count("Восстановительная пачка завершена; постоянный целевой максимум не "
                         "снижаю. Следующая обычная пачка снова до 200 фраз / 3900 символов.",
                         "WARN"),
              1);
    EXPECT_EQ(host.count("CAPTCHA обнаружена на этапе: forecast.", "WARN"), 2);
    EXPECT_EQ(diagnostics("challenge_detected").size(), 2u);
    EXPECT_EQ(diagnostics("recovery_batch_fallback").size(), 1u);
    // The panel named each check by its number and stage.
    std::vector<int> numbers;
    for (const auto& p : host.panel)
        if (p.waiting) {
            // The panel is also told when waiting ends, so only the entries with waiting set are
            // numbered checks.
            numbers.push_back(p.number);
            EXPECT_EQ(p.stage, "forecast");
        }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
    EXPECT_EQ(state(), "complete");
}

TEST_F(Collect, CaptchaAfterEveryCheckNeverUsesUpAttempts) {
    one_batch(120);
    for (int i = 0; i < 5; ++i) site.events.push_back({SiteEvent::Captcha});
    run();
    // Five challenges and one answer. Parentheses matter: Sizes(6, 120) is six elements of 120,
    // while braces would give the two values 6 and 120. Five is above the three attempts a
    // temporary failure gets, so counting challenges as attempts would have failed the batch.
    EXPECT_EQ(request_sizes(), (Sizes(6, 120)));
    EXPECT_EQ(host.count("Временная ошибка"), 0);
    EXPECT_EQ(last_metrics()["captcha_events"], 5);
    EXPECT_EQ(last_metrics()["recovery_fallbacks"], 0);
    EXPECT_EQ(state(), "complete");
}

TEST_F(Collect, CaptchaAfterATemporaryFailureKeepsTheAttemptNumber) {
    one_batch(20);
    // The CAPTCHA sits between two failures on purpose. The second failure must read 2/3: 1/3
    // would mean the check reset the counter, 3/3 that it used up an attempt.
    site.events = {
        {SiteEvent::Failure, "HTTP 500"}, {SiteEvent::Captcha}, {SiteEvent::Failure, "HTTP 502"}};
    run();
    EXPECT_EQ(host.count("Временная ошибка, попытка 1/3: HTTP 500. Повтор через 2 сек.", "WARN"),
              1);
    EXPECT_EQ(host.count("Временная ошибка, попытка 2/3: HTTP 502. Повтор через 5 сек.", "WARN"),
              1);
    EXPECT_EQ(clock.count_waits(2), 1);
    EXPECT_EQ(clock.count_waits(5), 1);
    EXPECT_EQ(request_sizes(), (Sizes(4, 20)));
    EXPECT_EQ(state(), "complete");
    // A fresh token after each temporary failure (plus the start and the hand-off).
    EXPECT_EQ(site.csrf_reads, 4);
}

TEST_F(Collect, FailingBatchIsHalvedDownToSingleErrors) {
    one_batch(3);
    // The hook throws on every request, so no size ever succeeds and splitting goes on until
    // single phrases are left.
    site.before_request = [](const std::vector<std::string>&) {
        throw std::runtime_error("TypeError: Failed to fetch\n    at eval (forecast.js:1:2)");
    };
    run();
    // Three attempts per batch, then a split with the smaller half first: 3 gives 1+2, and 2 gives
    // 1+1. That makes five batches (3, 1, 2, 1, 1) and 15 requests. Each waits 2 s and 5 s between
    // its attempts and not after the third, hence five waits of each length below.
    EXPECT_EQ(request_sizes(), (Sizes{3, 3, 3, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(host.count("Пачка из 3 не прошла; делю на 1+2.", "WARN"), 1);
    EXPECT_EQ(host.count("Пачка из 2 не прошла; делю на 1+1.", "WARN"), 1);
    EXPECT_EQ(clock.count_waits(2), 5);
    EXPECT_EQ(clock.count_waits(5), 5);
    for (const auto& [key, r] : db->load_results(29630, "year").records()) {
        EXPECT_EQ(r.status, ResultStatus::Error);
        // The message only: the page script's stack stays out of the project.
        EXPECT_EQ(r.error, "TypeError: Failed to fetch");
        EXPECT_EQ(r.endpoint, "");
    }
    EXPECT_EQ(host.count("at eval"), 0);
    EXPECT_EQ(state(), "partial_with_errors");
}

TEST_F(Collect, StopInsideANestedBatchEndsTheRunAtOnce) {
    one_batch(200);
    site.never_answered = {q(5)};
    site.before_request = [this](const std::vector<std::string>& phrases) {
        if (phrases.size() == 1) {
            // The stop is raised before the throw, so the cancelled call is met with the stop
            // already set and ends the run as a pause, not as a temporary failure to retry.
            stop.set();
            throw PageCancelled("Browser session cancelled");
        }
    };
    run();
    EXPECT_EQ(request_sizes(), (Sizes{200, 1}));
    EXPECT_EQ(host.count("Временная ошибка"), 0);
    EXPECT_EQ(host.count("Парсинг остановлен пользователем.", "WARN"), 1);
    EXPECT_EQ(state(), "paused");
    // The 199 values answered by the first request are kept. The interrupted phrase gets no
    // record, not even an error.
    EXPECT_EQ(db->load_results(29630, "year").size(), 199u);
}

TEST_F(Collect, ValidationIsAnsweredOncePerPass) {
    one_batch(4);
    site.events = {{SiteEvent::Validation}};
    run();
    EXPECT_EQ(site.validations, 1);
    const auto calls = diagnostics("forecast_call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].payload["after_validation"], false);
    EXPECT_EQ(calls[1].payload["after_validation"], true);
    EXPECT_EQ(calls[1].payload["call_no"], 2);
    std::vector<std::string> keys;
    // Walks the payload in its stored order, so the comparison below fixes the order of the keys
    // as well as their names.
    for (auto it = calls[1].payload.begin(); it != calls[1].payload.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"call_no", "phrases", "chars", "depth",
                                              "after_validation", "at"}));
    const auto success = diagnostics("forecast_success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].payload["returned"], 4);
    EXPECT_EQ(diagnostics("validation_fallback").size(), 1u);
    EXPECT_EQ(host.count("выполняю validation один раз и повторяю прогноз.", "WARN"), 1);

    // A second demand in the same pass is not answered by a second validation. A top-level
    // batch is set aside and asked again (validated already) once the loop is through.
    TempDir d;
    db = std::make_shared<ProjectDB>(d / "p.tfproj");
    host = RecordingHost{};
    site.validations = 0;
    // Call 1 is refused and validated, call 2 is refused again and the batch set aside, call 3
    // finds the queue empty and is answered. The new project file above keeps the first run's
    // results and diagnostics out of these counts.
    site.events = {{SiteEvent::Validation}, {SiteEvent::Validation}};
    run();
    EXPECT_EQ(site.validations, 1);
    EXPECT_EQ(host.count("пачка отложена", "WARN"), 1);
    EXPECT_EQ(diagnostics("forecast_call").size(), 3u);
    EXPECT_EQ(state(), "complete");
}

TEST_F(Collect, LoginLostMidBatchIsHandedOverAndTheBatchAskedAgain) {
    one_batch(10);
    site.events = {{SiteEvent::Auth}};
    run();
    EXPECT_EQ(request_sizes(), (Sizes{10, 10}));
    EXPECT_EQ(host.count("Сессия Яндекса требует повторной авторизации.", "WARN"), 1);
    EXPECT_EQ(host.count("Временная ошибка"), 0);
    EXPECT_EQ(last_metrics()["captcha_events"], 0);
    // A lost login uses the same panel as a CAPTCHA but under its own stage, and it is not added
    // to captcha_events.
    EXPECT_EQ(host.panel.front().stage, "auth_or_page");
    EXPECT_EQ(state(), "complete");
}

}  // namespace
}  // namespace tallyfern::test
