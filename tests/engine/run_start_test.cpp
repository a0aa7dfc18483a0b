// Choosing what a run collects, its id and its opening lines.
#include "collector/engine/run_start.h"

#include <gtest/gtest.h>

#include <regex>

#include "collector/core/settings.h"

namespace tallyfern::test {
namespace {

// Only an Ok record carries a value; for other statuses it stays empty.
ResultRecord with_status(ResultStatus status) {
    ResultRecord r;
    r.query = "q";
    r.status = status;
    if (status == ResultStatus::Ok) r.value = 1;
    return r;
}

std::vector<std::string> keywords_1_to(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("k" + std::to_string(i));
    return out;
}

// The five are picked mode by mode, then in keyword order: base gives k7, k8, k9, and exact fills
// up with k1 and k2. Each of the five is then collected in each mode where it is unfinished, which
// makes 3 base and 5 exact jobs.
TEST(RunStart, TestRunTakesTheFirstFiveUnfinishedKeywordsInEveryUnfinishedMode) {
    // Base unfinished for 7, 8, 9; exact unfinished for 1 to 100.
    const auto keywords = keywords_1_to(100);
    ResultMap results;
    for (int i = 1; i <= 100; ++i) {
        const std::string k = "k" + std::to_string(i);
        results.set(k, Mode::Base,
                    with_status(i >= 7 && i <= 9 ? ResultStatus::Error : ResultStatus::Ok));
        // Odd keywords get an error and even ones no record at all; both count as unfinished.
        if (i % 2) results.set(k, Mode::Exact, with_status(ResultStatus::Error));
    }
    const RunPlan plan = plan_run("test5", keywords, {Mode::Base, Mode::Exact}, results);
    EXPECT_EQ(plan.test_keywords, (std::vector<std::string>{"k7", "k8", "k9", "k1", "k2"}));
    std::vector<std::string> target;
    for (const Job& j : plan.target)
        target.push_back(std::string(mode_name(j.mode)) + ":" + std::string(j.source));
    EXPECT_EQ(target, (std::vector<std::string>{"base:k7", "base:k8", "base:k9", "exact:k1",
                                                "exact:k2", "exact:k7", "exact:k8", "exact:k9"}));
    // 100 base values less the 3 errors; exact has none ready.
    EXPECT_EQ(plan.already_ok, 97);
}

// In exact mode k1 is ready, k2 failed, and k3 and k4 have no record. Pending and resume therefore
// take three, errors only k2, and the test run also three, since fewer than five are left.
TEST(RunStart, TargetsByKind) {
    const auto keywords = keywords_1_to(4);
    ResultMap results;
    results.set("k1", Mode::Exact, with_status(ResultStatus::Ok));
    results.set("k2", Mode::Exact, with_status(ResultStatus::Error));
    results.set("k3", Mode::Base, with_status(ResultStatus::Error));  // a mode that is not ticked
    struct Case {
        const char* kind;
        std::size_t target;
    };
    for (const Case c :
         {Case{"pending", 3}, Case{"resume", 3}, Case{"errors", 1}, Case{"test5", 3}}) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(plan_run(c.kind, keywords, {Mode::Exact}, results).target.size(), c.target);
    }
    // Errors only in a mode that is not ticked: nothing to retry.
    EXPECT_TRUE(plan_run("errors", keywords, {Mode::Phrase}, results).target.empty());
    // The title is looked up by kind and does not depend on whether there is a target.
    EXPECT_EQ(run_kind("errors").empty_title, "Повтор ошибок");
}

TEST(RunStart, RunIdIsTheStartTimeAndSixHexDigits) {
    const std::string id = make_run_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("20[0-9]{12}-[0-9a-f]{6}"))) << id;
    // Position 15 is just after the 14 digits of the time and the hyphen. Comparing only the rest
    // means that a second ticking over between the calls cannot make the ids differ.
    EXPECT_NE(make_run_id().substr(15), make_run_id().substr(15));
}

TEST(RunStart, OpeningLines) {
    SettingsInput in;
    in.batch_delay = "2.5";
    in.challenge_cooldown = "0";
    const Json settings = current_settings(in);
    ResultMap results;
    results.set("k1", Mode::Exact, with_status(ResultStatus::Ok));
    const auto keywords = keywords_1_to(3);  // the plan points into the list
    const RunPlan plan = plan_run("test5", keywords, {Mode::Exact}, results);
    const auto lines = opening_log_lines(plan, "test5", "RID", 3, settings, 2.5, 0.0);
    // One line each for the summary, the chosen test keywords, the skipped values and the
    // settings. With 3 keywords in one mode and k1 ready, 3 values are selected, 1 is done and 2
    // remain.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "Тест 5 запросов. Run ID: RID. Запросов в проекте: 3. Всего выбранных "
              "значений: 3; уже готово: 1; в этом запуске: 2.");
    EXPECT_EQ(lines[1],
              "Preflight/Test: собираю только первые до 5 незавершённых запросов: k2 | k3");
    EXPECT_EQ(lines[2], "Защита от повторного сбора: 1 уже готовых значений пропущены.");
    EXPECT_EQ(lines[3],
              "Регион: 29630. Период: Год. Пачка: адаптивно 100→150→200, до 3900 "
              "символов. Пауза между пачками: 2.5 сек. После проверки: 0 сек.");

    in.adaptive_batch = false;
    in.batch_size = "120";
    // The plan points into the temporary keyword list, which lives until the end of this full
    // expression, long enough for the lines to be built. Storing this plan in a variable would
    // leave it pointing at a destroyed list.
    const auto manual = opening_log_lines(plan_run("pending", keywords_1_to(3), {Mode::Exact}, {}),
                                          "pending", "RID", 3, current_settings(in), 1.0, 30.0);
    // Nothing is ready and this is no test run, so the lines about skipped values and test
    // keywords are absent.
    ASSERT_EQ(manual.size(), 2u);
    EXPECT_EQ(manual[1],
              "Регион: 29630. Период: Год. Пачка: 120. Пауза между пачками: 1 сек. "
              "После проверки: 30 сек.");
    const Json worker = make_worker_settings(settings, "RID", "test5", plan.target);
    // A job key is the mode, a tab and the query as sent, with quotes and exclamation mark in
    // exact mode. The ready k1 is not among them.
    EXPECT_EQ(worker["_target_job_keys"], Json::array({"exact\t\"!k2\"", "exact\t\"!k3\""}));
}

}  // namespace
}  // namespace tallyfern::test
