// Fewer requests for the same values: the candidate order a run learns, validation before the
// request once Direct has asked for it, batches without a matched value set aside (and the stop
// when they keep coming), and the request counts in the run's record and end line.
#include <fmt/format.h>

#include "engine/run_fixture.h"

namespace tallyfern::test {
namespace {

class Requests : public RunFixture {
  protected:
    // `n` keywords in exact mode, in fixed batches of `size`.
    void batches_of(int n, int size) {
        keywords = numbered(n);
        input.adaptive_batch = false;
        input.batch_size = std::to_string(size);
    }
    std::string q(int i) const {
        return make_mode_query(keywords[static_cast<std::size_t>(i)], "exact");
    }
    std::size_t stored(ResultStatus status) {
        std::size_t n = 0;
        for (const auto& [key, r] : db->load_results(29630, "year").records())
            n += r.status == status;
        return n;
    }
    const std::string origin = direct_origin();
};

TEST_F(Requests, TheHandlerThatAnsweredGoesFirstAndThoseThatAnswered404Last) {
    batches_of(400, 100);
    const std::string dead1 = origin + "/registered/main.d1.pl";
    const std::string dead2 = origin + "/registered/main.d2.pl";
    const std::string live = origin + "/registered/main.live.pl";
    const std::string generic = origin + "/registered/main.pl";
    site.endpoint_list = {dead1, dead2, live, generic};
    site.dead = {dead1, dead2};
    // A check in the third batch: the hand-off discovers the candidates again, in their first
    // order, and the run keeps what it has learnt.
    site.events = {{SiteEvent::Drop}, {SiteEvent::Drop}, {SiteEvent::Captcha}};
    run();
    ASSERT_EQ(site.orders.size(), 5u);
    EXPECT_EQ(site.orders[0], site.endpoint_list);
    for (std::size_t i = 1; i < site.orders.size(); ++i)
        EXPECT_EQ(site.orders[i], (std::vector<std::string>{live, generic, dead1, dead2})) << i;
    EXPECT_EQ(state(), "complete");

    const Json m = last_metrics();
    // Two dead posts before the first answer, then one post per request.
    EXPECT_EQ(m["forecast_posts"], 2 + 5);
    EXPECT_EQ(m["validation_posts"], 0);
    EXPECT_EQ(m["page_loads"], 2);  // the run's first page, the check's page
    EXPECT_EQ(m["requests"], 9);
    EXPECT_EQ(m["values_collected"], 400);
    EXPECT_EQ(m["requests_per_1000_values"], 22.5);
    EXPECT_EQ(m["captchas_per_1000_values"], 2.5);
    EXPECT_EQ(host.count("Запросов к Direct: 9 (прогноз 7, проверка фраз 0, загрузки страниц 2); "
                         "значений собрано 400; на 1000 значений: запросов 22.5, CAPTCHA 2.5."),
              1);
}

TEST_F(Requests, AHandlerThatAnswered404IsTriedAgainWhenNoOtherAnswers) {
    batches_of(200, 100);
    const std::string first = origin + "/registered/main.a.pl";
    const std::string second = origin + "/registered/main.b.pl";
    site.endpoint_list = {first, second};
    site.dead = {first};
    site.before_request = [&](const std::vector<std::string>&) {
        // The second handler goes away and the first comes back.
        if (site.requests.size() == 1) site.dead = {second};
    };
    run();
    ASSERT_EQ(site.orders.size(), 2u);
    EXPECT_EQ(site.orders[1], (std::vector<std::string>{second, first}));
    EXPECT_EQ(stored(ResultStatus::Ok), 200u);
}

TEST_F(Requests, OnceAskedForValidationEachNewListIsValidatedBeforeItsRequest) {
    batches_of(300, 100);
    site.demands_validation = true;
    // A phrase left out of the last answer is asked again without a further validation (the
    // refused request takes no event).
    site.events = {{SiteEvent::Drop}, {SiteEvent::Drop}, {SiteEvent::Drop, "", {q(250)}}};
    run();
    // Refused once; then each batch validated first and answered at the first request.
    EXPECT_EQ(site.validations, 3);
    EXPECT_EQ(site.requests.size(), 5u);
    EXPECT_EQ(diagnostics("validation_fallback").size(), 1u);
    EXPECT_EQ(host.count("каждый новый список фраз проверяю перед запросом прогноза"), 1);
    const auto calls = diagnostics("forecast_call");
    ASSERT_EQ(calls.size(), 5u);
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].payload["after_validation"], i != 4) << i;
    EXPECT_EQ(stored(ResultStatus::Ok), 300u);
    EXPECT_EQ(last_metrics()["validation_posts"], 3);
}

TEST_F(Requests, AnswersThatCannotBeMatchedStopTheRunWithinThreeBatches) {
    using Shape = ScriptedSite::Shape;
    struct Case {
        const char* name;
        Shape shape;
        std::size_t from;      // first request with the new shape
        std::size_t requests;  // forecast requests made in all
        int validations;
        std::size_t collected;  // values stored before the change
    };
    const Case cases[] = {
        {"entries keyed otherwise", Shape::RenamedKey, 1, 3, 0, 0},
        {"no phrase map: never a forecast", Shape::NoForecast, 1, 4, 3, 0},
        {"a change mid-run", Shape::RenamedKey, 3, 5, 0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        db = std::make_shared<ProjectDB>(d / "p.tfproj");
        host = RecordingHost{};
        site = ScriptedSite{};
        batches_of(1000, 100);
        site.shape = c.shape;
        site.shape_from = c.from;
        run();
        EXPECT_EQ(site.requests.size(), c.requests);
        EXPECT_EQ(site.validations, c.validations);
        EXPECT_EQ(state(), "error");
        EXPECT_EQ(stored(ResultStatus::Ok), c.collected);
        EXPECT_EQ(stored(ResultStatus::Error), 0u);
        const std::string error = db->get_meta("last_error", "");
        EXPECT_NE(error.find("Ответы Директа не распознаны: 3 пачки подряд"), std::string::npos)
            << error;
        EXPECT_NE(error.find("программе нужно обновление"), std::string::npos);
        EXPECT_EQ(host.count("последний ответ: {\"top_level_keys\":", "ERROR"), 1);
        EXPECT_NE(host.statuses.back().find("ответы Директа не распознаны"), std::string::npos);
        const auto records = diagnostics("answers_not_understood");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].payload["batches"], 3);
        EXPECT_EQ(records[0].payload["shape"]["input_count"], 100);
        EXPECT_TRUE(records[0].payload["shape"].contains("top_level_keys"));
        EXPECT_EQ(last_metrics()["answers_not_understood"], 3);
        EXPECT_EQ(last_metrics()["values_collected"], static_cast<long long>(c.collected));
    }
}

TEST_F(Requests, BatchesWithoutAMatchedValueAreCollectedAsBeforeWhenOthersAreUnderstood) {
    batches_of(600, 100);
    // The second batch's answer cannot be matched once; the third is understood.
    site.shape = ScriptedSite::Shape::RenamedKey;
    site.shape_from = site.shape_until = 2;
    // The last three hold no entries at all: understood, and halved down to errors as ever.
    for (int i = 300; i < 600; ++i) site.never_answered.insert(q(i));
    run();
    EXPECT_EQ(stored(ResultStatus::Ok), 300u);
    EXPECT_EQ(stored(ResultStatus::Error), 300u);
    for (const auto& row : db->all_errors(29630, "year"))
        EXPECT_EQ(row.error,
                  "Ответ получен, но значение Shows не найдено даже при одиночном повторе");
    EXPECT_EQ(state(), "partial_with_errors");
    EXPECT_EQ(host.count("пачка отложена", "WARN"), 1);
    // The set-aside batch was halved right after the third batch, before the fourth.
    ASSERT_GE(site.requests.size(), 5u);
    EXPECT_EQ(site.requests[3].size(), 50u);
    EXPECT_EQ(site.requests[3].front(), q(100));
    EXPECT_EQ(site.requests[4].front(), q(150));
    EXPECT_EQ(host.count("Яндекс не вернул Shows ни для одной из 100 фраз; делю на 50+50", "WARN"),
              4);
}

TEST_F(Requests, APhraseStillMissingAfterRidingWithTheNextBatchIsAskedAlone) {
    batches_of(300, 100);
    site.never_answered = {q(5)};
    run();
    EXPECT_EQ(stored(ResultStatus::Ok), 299u);
    const auto errors = db->all_errors(29630, "year");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].query, q(5));
    EXPECT_EQ(errors[0].error,
              "Ответ получен, но значение Shows не найдено даже при одиночном повторе");
    // It rode with the second batch, then went alone.
    ASSERT_GE(site.requests.size(), 3u);
    EXPECT_EQ(site.requests[1].front(), q(5));
    EXPECT_EQ(site.requests[2], std::vector<std::string>{q(5)});
    EXPECT_EQ(host.count("Спрошу их вместе со следующей пачкой.", "WARN"), 1);
}

}  // namespace
}  // namespace tallyfern::test
