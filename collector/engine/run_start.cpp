#include "collector/engine/run_start.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <unordered_set>

#include "collector/core/config.h"
#include "collector/core/timestamps.h"

namespace tallyfern {

namespace {

// The first row is also the fallback for unknown kinds in run_kind, so it has to stay first.
constexpr std::array<RunKind, 4> RUN_KINDS = {{
    {"pending", "Старт", "Парсинг",
     "Все выбранные значения уже собраны для этого региона и периода. Повторный сбор готовых "
     "данных не выполняется."},
    {"resume", "Продолжение", "Парсинг",
     "Все выбранные значения уже собраны для этого региона и периода. Повторный сбор готовых "
     "данных не выполняется."},
    {"errors", "Повтор ошибок", "Повтор ошибок",
     "Для выбранных режимов сейчас нет значений со статусом «ошибка»."},
    {"test5", "Тест 5 запросов", "Тест 5 запросов", "Все выбранные значения уже собраны."},
}};

constexpr std::size_t TEST_KEYWORDS = 5;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

const RunKind& run_kind(std::string_view kind) {
    for (const auto& k : RUN_KINDS)
        if (k.kind == kind) return k;
    return RUN_KINDS[0];
}

RunPlan plan_run(std::string_view kind, const std::vector<std::string>& keywords,
                 const std::vector<Mode>& modes, const ResultMap& results) {
    return plan_run(kind, std::make_shared<const JobList>(make_jobs(keywords, modes)), results);
}

RunPlan plan_run(std::string_view kind, std::shared_ptr<const JobList> job_list,
                 const ResultMap& results) {
    RunPlan plan = plan_run(kind, std::move(job_list), {0}, {&results});
    plan.regions.clear();
    plan.region_ends.clear();
    return plan;
}

RunPlan plan_run(std::string_view kind, std::shared_ptr<const JobList> job_list,
                 const std::vector<long long>& regions,
                 const std::vector<const ResultMap*>& results) {
    RunPlan plan;
    plan.jobs = std::move(job_list);
    plan.regions = regions;
    const JobList& jobs = *plan.jobs;
    std::vector<std::vector<const Job*>> not_ok(regions.size());
    std::vector<std::vector<const Job*>> failed(regions.size());
    for (std::size_t r = 0; r < regions.size(); ++r) {
        std::uint32_t next = 0;
        for (const Job& job : jobs) {
            const auto status = results[r]->status_in_order(job.source, job.mode, next);
            if (status != ResultStatus::Ok) not_ok[r].push_back(&job);
            if (status == ResultStatus::Error) failed[r].push_back(&job);
        }
        plan.already_ok += static_cast<long long>(jobs.size() - not_ok[r].size());
    }

    std::unordered_set<std::string_view> chosen;
    if (kind == "test5") {
        // The first five distinct keywords of the unfinished list, each in every mode (and
        // region) in which it is unfinished.
        for (const auto& region_jobs : not_ok)
            for (const Job* job : region_jobs) {
                if (chosen.size() == TEST_KEYWORDS) break;
                chosen.insert(job->source);
            }
    }
    for (std::size_t r = 0; r < regions.size(); ++r) {
        if (kind == "errors") {
            for (const Job* job : failed[r]) plan.target.push_back(*job);
        } else if (kind == "test5") {
            for (const Job* job : not_ok[r])
                if (chosen.count(job->source)) plan.target.push_back(*job);
        } else {
            for (const Job* job : not_ok[r]) plan.target.push_back(*job);
        }
        plan.region_ends.push_back(plan.target.size());
    }
    if (kind == "test5") {
        // Named in target order (mode-major), which may differ from the order of discovery.
        std::unordered_set<std::string_view> named;
        for (const Job& job : plan.target)
            if (named.insert(job.source).second) plan.test_keywords.emplace_back(job.source);
    }
    return plan;
}

std::span<const Job> RunPlan::region_target(std::size_t index) const {
    const std::size_t from = index == 0 ? 0 : region_ends.at(index - 1);
    return std::span<const Job>(target).subspan(from, region_ends.at(index) - from);
}

RegionTargets region_targets(const RunPlan& plan) {
    RegionTargets out;
    for (std::size_t r = 0; r < plan.regions.size(); ++r) {
        const std::span<const Job> target = plan.region_target(r);
        if (target.empty()) continue;
        out.regions.push_back(plan.regions[r]);
        auto& keys = out.keys.emplace_back();
        if (target.size() == plan.jobs->size()) continue;
        keys.reserve(target.size());
        for (const Job& job : target) keys.push_back(job.key());
    }
    return out;
}

std::string make_run_id() {
    const std::tm local = local_time(std::time(nullptr));
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return std::string(stamp) + "-" + random_uuid4().substr(0, 6);
}

// Works on a copy, so the caller's settings keep no trace of the run. Keys of the same names
// already in the settings are overwritten, and the job keys keep the target's order.
Json make_worker_settings(const Json& settings, const std::string& run_id, std::string_view kind,
                          const std::vector<Job>& target) {
    Json worker = settings;
    worker["_run_id"] = run_id;
    worker["_run_kind"] = std::string(kind);
    Json keys = Json::array();
    for (const Job& job : target) keys.push_back(job.key());
    worker["_target_job_keys"] = std::move(keys);
    return worker;
}

std::vector<std::string> opening_log_lines(const RunPlan& plan, std::string_view kind,
                                           const std::string& run_id, std::size_t keyword_count,
                                           const Json& settings, double batch_delay,
                                           double challenge_cooldown) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "{}. Run ID: {}. Запросов в проекте: {}. Всего выбранных значений: {}; уже готово: {}; в "
        "этом запуске: {}.",
        run_kind(kind).action, run_id, keyword_count, plan.total_jobs(), plan.already_ok,
        plan.target.size()));
    if (kind == "test5") {
        lines.push_back("Preflight/Test: собираю только первые до 5 незавершённых запросов: " +
                        joined(plan.test_keywords, " | "));
    } else if (kind == "errors") {
        lines.push_back(
            "Будут повторены только значения со статусом error; pending/готовые значения вне "
            "этой выборки не затрагиваются.");
    }
    if (plan.already_ok > 0) {
        lines.push_back(fmt::format(
            "Защита от повторного сбора: {} уже готовых значений пропущены.", plan.already_ok));
    }
    const bool adaptive = settings.value("adaptive_batch", DEFAULT_ADAPTIVE_BATCH);
    const std::string batch_desc =
        adaptive ? fmt::format("адаптивно 100→150→200, до {} символов", MAX_FORECAST_TEXT_CHARS)
                 : settings.value("batch_size", Json(DEFAULT_BATCH)).dump();
    const auto listed = settings.find("regions");
    const bool several = listed != settings.end() && listed->is_array() && listed->size() > 1;
    std::string region_text;
    if (several) {
        for (const Json& region : *listed)
            region_text += (region_text.empty() ? "" : ", ") + region.dump();
    } else {
        region_text = settings.value("region_id", Json(DEFAULT_REGION)).dump();
    }
    lines.push_back(fmt::format(
        "{}: {}. Период: {}. Пачка: {}. Пауза между пачками: {:g} сек. После проверки: {:g} "
        "сек.",
        several ? "Регионы" : "Регион", region_text,
        settings.value("period_label", std::string(PERIOD_LABEL)), batch_desc, batch_delay,
        challenge_cooldown));
    return lines;
}

std::string initial_run_stats(std::size_t target_size) {
    return fmt::format(
        "Всего: {} | Готово: 0 | Осталось: {} | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —",
        target_size, target_size);
}

}  // namespace tallyfern
