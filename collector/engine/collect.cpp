// Recursive collection of one batch: validation on demand, missing values asked again in smaller
// batches, temporary failures retried and halved down to single jobs, CAPTCHA and login handed
// to the user. The values of an answer are committed together before the next request.
#include <fmt/format.h>

#include <cmath>

#include "collector/engine/run.h"
#include "common/utf8.h"

namespace tallyfern {

namespace {

constexpr int PASSES = 3;
constexpr const char* NO_VALUE_ERROR =
    "Ответ получен, но значение Shows не найдено даже при одиночном повторе";

long long text_chars(const std::vector<std::string>& queries) {
    long long chars = queries.empty() ? 0 : static_cast<long long>(queries.size()) - 1;
    for (const auto& q : queries) chars += static_cast<long long>(utf8_length(q));
    return chars;
}

std::vector<std::string> queries_of(std::span<const Job> jobs) {
    std::vector<std::string> out;
    out.reserve(jobs.size());
    for (const Job& job : jobs) out.emplace_back(job.query);
    return out;
}

std::span<const Job> slice(std::span<const Job> jobs, std::size_t from, std::size_t to) {
    return jobs.subspan(from, to - from);
}

long long returned_entries(const Json& data) {
    const auto it = data.find("data_by_positions");
    if (it == data.end() || !(it->is_array() || it->is_object())) return 0;
    return static_cast<long long>(it->size());
}

}  // namespace

ResultRow Run::ok_row(const Job& job, long long value, const std::string& endpoint) const {
    return {std::string(job.source), job.mode,
            ResultRecord{std::string(job.query), value, ResultStatus::Ok, "", endpoint, now_iso(),
                         settings_.run_id}};
}

void Run::store_answer(const std::vector<ResultRow>& rows) {
    const double started = clock_.monotonic();
    journal_.commit(rows);
    add_cost(&RunCost::commit_wait_us, started);
    for (const ResultRow& row : rows) {
        std::string key = std::string(mode_name(row.mode)) + "\t" + row.record.query;
        if (row.record.status == ResultStatus::Ok) {
            error_keys_.erase(key);
            ok_keys_.insert(std::move(key));
            if (env_.cost) ++env_.cost->values;
        } else {
            error_keys_.insert(std::move(key));
        }
        host_.result_stored(row.keyword, row.mode, row.record);
    }
}

void Run::store_error(const Job& job, const std::string& error, const std::string& endpoint) {
    store_answer({{std::string(job.source), job.mode,
                   ResultRecord{std::string(job.query), std::nullopt, ResultStatus::Error, error,
                                endpoint, now_iso(), settings_.run_id}}});
    log(fmt::format("ОШИБКА: {} — {}", job.query, error), "ERROR");
}

ForecastResponse Run::measured_forecast(const std::vector<std::string>& queries, long long chars,
                                        int depth, bool after_validation) {
    ++metrics_.logical_forecast_calls;
    ++metrics_.forecast_calls_since_challenge;
    const auto phrases = static_cast<long long>(queries.size());
    metrics_.last_attempt_phrases = phrases;
    metrics_.last_attempt_chars = chars;
    const long long call_no = metrics_.logical_forecast_calls;
    const double started = clock_.monotonic();

    Json call = Json::object();
    call["call_no"] = call_no;
    call["phrases"] = phrases;
    call["chars"] = chars;
    call["depth"] = depth;
    call["after_validation"] = after_validation;
    call["at"] = now_iso();
    diagnostic("forecast_call", call);

    const double call_started = clock_.monotonic();
    ForecastResponse response =
        site_->request_forecast(token_, queries, settings_.region_id, settings_.period, endpoints_);
    add_cost(&RunCost::forecast_call_us, call_started);

    ++metrics_.successful_forecast_calls;
    ++metrics_.successful_forecast_calls_since_challenge;
    metrics_.max_direct_batch_phrases = std::max(metrics_.max_direct_batch_phrases, phrases);
    metrics_.max_direct_batch_chars = std::max(metrics_.max_direct_batch_chars, chars);
    Json success = Json::object();
    success["call_no"] = call_no;
    success["phrases"] = phrases;
    success["chars"] = chars;
    success["depth"] = depth;
    success["after_validation"] = after_validation;
    success["elapsed_sec"] = std::round((clock_.monotonic() - started) * 1000.0) / 1000.0;
    success["returned"] = returned_entries(response.data);
    success["at"] = now_iso();
    diagnostic("forecast_success", success);
    return response;
}

BatchOutcome Run::collect_adaptive(std::span<const Job> batch, int depth) {
    check_stop(STOP_IN_RUN);
    const std::vector<std::string> queries = queries_of(batch);
    const long long chars = text_chars(queries);
    int attempt = 1;
    int captchas = 0;
    std::optional<std::string> latest_failure;

    while (attempt <= PASSES) {
        try {
            ForecastResponse response;
            try {
                response = measured_forecast(queries, chars, depth);
            } catch (const ForecastValidationRequired& demand) {
                log("Direct не отдал прогноз без предварительной проверки фраз; выполняю "
                    "validation один раз и повторяю прогноз.",
                    "WARN");
                Json record = Json::object();
                record["phrases"] = static_cast<long long>(queries.size());
                record["chars"] = chars;
                record["reason"] = demand.what();
                record["at"] = now_iso();
                diagnostic("validation_fallback", record);
                site_->validate_phrases(token_, queries);
                // A second demand is not answered again: it fails the pass below.
                response = measured_forecast(queries, chars, depth, true);
            }

            const double parse_started = clock_.monotonic();
            const ForecastValues values = parse_forecast(response.data, queries);
            add_cost(&RunCost::parse_us, parse_started);
            std::vector<Job> missing;
            std::vector<std::string> missing_queries;
            std::vector<ResultRow> answered;
            for (const Job& job : batch) {
                const auto it = values.find(std::string(job.query));
                if (it != values.end() && it->second) {
                    answered.push_back(ok_row(job, *it->second, response.endpoint));
                } else {
                    missing.push_back(job);
                    missing_queries.emplace_back(job.query);
                }
            }
            const std::size_t found = answered.size();
            if (found > 0) store_answer(answered);
            if (missing.empty()) return {true, false};

            Json summary = response_debug_summary(response.data, queries, missing_queries);
            if (!summary.is_object()) summary = Json::object();
            summary["mode"] = mode_name(batch.front().mode);
            summary["endpoint"] = safe_endpoint(response.endpoint);
            summary["depth"] = depth;
            diagnostic("missing_shows", summary);

            if (batch.size() > 1) {
                if (found > 0) {
                    log(fmt::format("Яндекс вернул {}/{} значений; {} не сопоставлено. Повторяю "
                                    "только пропущенные меньшей пачкой.",
                                    found, batch.size(), missing.size()),
                        "WARN");
                    collect_adaptive(missing, depth + 1);
                } else {
                    const std::size_t mid = missing.size() / 2;
                    log(fmt::format("Яндекс не вернул Shows ни для одной из {} фраз; делю на {}+{} "
                                    "для точного повторного сбора.",
                                    missing.size(), mid, missing.size() - mid),
                        "WARN");
                    collect_adaptive(slice(missing, 0, mid), depth + 1);
                    collect_adaptive(slice(missing, mid, missing.size()), depth + 1);
                }
                return {false, false};
            }
            store_error(batch.front(), NO_VALUE_ERROR, response.endpoint);
            return {false, false};
        } catch (const StopRequested&) {
            throw;
        } catch (const StorageFailure&) {
            // The file, not Direct: asking again would only lose the answer again.
            throw;
        } catch (const CaptchaRequired& captcha) {
            log(fmt::format("CAPTCHA обнаружена на этапе: {}.", captcha.stage), "WARN");
            ++metrics_.captcha_events;
            progress(static_cast<long long>(batch.size()), chars);
            metrics_.successful_calls_between_challenges.push_back(
                metrics_.successful_forecast_calls_since_challenge);
            Json record = Json::object();
            record["stage"] = captcha.stage;
            record["phrases"] = static_cast<long long>(batch.size());
            record["chars"] = chars;
            record["challenge_url"] = safe_endpoint(captcha.challenge_url);
            record["forecast_calls_since_challenge"] = metrics_.forecast_calls_since_challenge;
            record["successful_forecast_calls_since_challenge"] =
                metrics_.successful_forecast_calls_since_challenge;
            record["logical_forecast_calls_total"] = metrics_.logical_forecast_calls;
            record["at"] = now_iso();
            diagnostic("challenge_detected", record);
            log(fmt::format("До CAPTCHA: forecast-вызовов {}, успешных {}; текущая пачка {} фраз / "
                            "{} символов.",
                            metrics_.forecast_calls_since_challenge,
                            metrics_.successful_forecast_calls_since_challenge, batch.size(),
                            chars),
                "WARN");
            metrics_.forecast_calls_since_challenge = 0;
            metrics_.successful_forecast_calls_since_challenge = 0;

            // A failure of the hand-off itself (a closed browser, a stop) leaves this batch.
            std::tie(token_, endpoints_) = wait_manual_auth_or_captcha(captcha.what(), &captcha);
            ++captchas;
            if (captchas >= 2 && batch.size() > static_cast<std::size_t>(RECOVERY_BATCH_SIZE)) {
                ++metrics_.recovery_fallbacks;
                const std::span<const Job> first = slice(batch, 0, RECOVERY_BATCH_SIZE);
                const std::span<const Job> rest = slice(batch, RECOVERY_BATCH_SIZE, batch.size());
                std::string line = fmt::format(
                    "Повторная CAPTCHA на той же пачке {}. Разово уменьшаю её до {} фраз",
                    batch.size(), first.size());
                if (!rest.empty()) line += fmt::format(" + остаток {}", rest.size());
                line += ". После этого вернусь к обычному целевому максимуму.";
                log(line, "WARN");
                Json fallback = Json::object();
                fallback["original_phrases"] = static_cast<long long>(batch.size());
                fallback["original_chars"] = chars;
                fallback["recovery_first_phrases"] = static_cast<long long>(first.size());
                fallback["remainder_phrases"] = static_cast<long long>(rest.size());
                fallback["at"] = now_iso();
                diagnostic("recovery_batch_fallback", fallback);
                collect_adaptive(first, depth + 1);
                if (!rest.empty()) collect_adaptive(rest, depth + 1);
                return {false, true};
            }
            // The same batch again, with the same attempt number.
        } catch (const AuthRequired& auth) {
            std::tie(token_, endpoints_) = wait_manual_auth_or_captcha(auth.what(), nullptr);
        } catch (const std::exception& error) {
            // A browser call cut short by the stop is the stop, not a failure to retry.
            if (env_.events.stop.is_set()) throw StopRequested(STOP_IN_RUN);
            // A browser that is gone (closed by the user, killed, crashed) ends the run; retrying
            // would only store every job of the batch as an error.
            if (page_ && page_->is_closed()) throw;
            latest_failure = failure_text(error);
            if (attempt < PASSES) {
                const int pause = attempt == 1 ? 2 : 5;
                log(fmt::format("Временная ошибка, попытка {}/3: {}. Повтор через {} сек.", attempt,
                                *latest_failure, pause),
                    "WARN");
                wait(&env_.events.stop, pause);
                check_stop(STOP_IN_RUN);
                try {
                    token_ = site_->find_csrf();
                } catch (const std::exception&) {
                    // The old token stays.
                }
            }
            ++attempt;
        }
    }

    if (batch.size() > 1) {
        const std::size_t mid = batch.size() / 2;
        log(fmt::format("Пачка из {} не прошла; делю на {}+{}.", batch.size(), mid,
                        batch.size() - mid),
            "WARN");
        collect_adaptive(slice(batch, 0, mid), depth + 1);
        collect_adaptive(slice(batch, mid, batch.size()), depth + 1);
        return {false, false};
    }
    store_error(batch.front(), latest_failure.value_or("Неизвестная ошибка"), "");
    return {false, false};
}

}  // namespace tallyfern
