// Recursive collection of one batch: validation on demand, missing values asked again in smaller
// batches, temporary failures retried and halved down to single jobs, CAPTCHA and login handed
// to the user. The values of an answer are committed together before the next request.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "collector/engine/run.h"
#include "common/utf8.h"

namespace tallyfern {

namespace {

// The retry message in collect_adaptive spells this limit out as "/3", so the two have to change
// together.
constexpr int PASSES = 3;
constexpr const char* NO_VALUE_ERROR =
    "Ответ получен, но значение Shows не найдено даже при одиночном повторе";

// Length in characters, not bytes, of the phrases joined by one separator: "ab" and "cde" give 1 +
// 2 + 3 = 6. An empty list gives 0 rather than -1.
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

// Half-open range: from is included, to is not. The result is a view, so the jobs behind it must
// outlive the call that uses it.
std::span<const Job> slice(std::span<const Job> jobs, std::size_t from, std::size_t to) {
    return jobs.subspan(from, to - from);
}

// Tells an answer with entries that could not be matched from one that has none; a missing or
// differently typed field counts as none.
long long returned_entries(const Json& data) {
    const auto it = data.find("data_by_positions");
    if (it == data.end() || !(it->is_array() || it->is_object())) return 0;
    return static_cast<long long>(it->size());
}

}  // namespace

// Must count exactly as text_chars does; this one works straight from the jobs without copying
// their queries.
long long text_chars_of(std::span<const Job> jobs) {
    long long chars = jobs.empty() ? 0 : static_cast<long long>(jobs.size()) - 1;
    for (const Job& job : jobs) chars += static_cast<long long>(utf8_length(job.query));
    return chars;
}

// Of the returned entries just the first is kept, as a sample of the shape, so the line does not
// grow with the batch.
std::string answer_shape_line(const Json& summary) {
    Json line = Json::object();
    for (const char* name : {"top_level_keys", "returned_count", "extra_fields"})
        if (summary.contains(name)) line[name] = summary[name];
    const auto returned = summary.find("returned");
    if (returned != summary.end() && returned->is_array() && !returned->empty())
        line["first_returned"] = returned->front();
    return line.dump();
}

// The jobs are copied because the span belongs to the caller, while the batch has to wait here
// beyond this call. The list's length serves as the number of unmatched answers in a row, so that
// number is right only if the list is emptied once an answer does match. At
// UNMATCHED_BATCHES_LIMIT the diagnostic is written first and then the run is ended by the
// exception.
void Run::set_aside_unmatched(std::span<const Job> jobs, const TopLevel& top) {
    unmatched_.push_back(
        {std::vector<Job>(jobs.begin(), jobs.end()), top.not_forecast, top.endpoint});
    unmatched_shape_ = top.shape;
    const auto in_a_row = static_cast<long long>(unmatched_.size());
    metrics_.answers_not_understood = std::max(metrics_.answers_not_understood, in_a_row);
    log(fmt::format("Ни одно значение ответа Direct не сопоставлено с фразами пачки ({} из {} "
                    "подряд); пачка отложена.",
                    in_a_row, UNMATCHED_BATCHES_LIMIT),
        "WARN");
    if (in_a_row < UNMATCHED_BATCHES_LIMIT) return;
    Json record = Json::object();
    record["batches"] = in_a_row;
    record["phrases"] = static_cast<long long>(jobs.size());
    record["shape"] = unmatched_shape_;
    record["at"] = now_iso();
    diagnostic("answers_not_understood", record);
    throw AnswersNotUnderstood(
        fmt::format("Ответы Директа не распознаны: {} пачки подряд без единого сопоставленного "
                    "значения. Возможно, Директ изменил формат ответа и программе нужно "
                    "обновление. Собранное сохранено.",
                    in_a_row),
        unmatched_shape_);
}

void Run::collect_unmatched() {
    // The list is taken over before the loop, so unmatched_ already reads as empty while the
    // batches are collected again. The clear makes that certain, since a moved-from vector has no
    // promised content.
    std::vector<Unmatched> waiting = std::move(unmatched_);
    unmatched_.clear();
    for (const Unmatched& batch : waiting) {
        check_stop(STOP_IN_RUN);
        // As if its answer had just come: passes afresh for an answer that was no forecast,
        // halving (or the error of a single job) for one that held no value.
        if (batch.not_forecast) {
            // No top is passed here, so these batches are not set aside a second time: a repeated
            // refusal goes through the normal passes and halving.
            collect_adaptive(batch.jobs, 0);
        } else if (batch.jobs.size() > 1) {
            // Seven jobs become 3 and 4. Both halves start at depth 1 because the answer that was
            // set aside counts as depth 0.
            const std::size_t mid = batch.jobs.size() / 2;
            log(fmt::format("Яндекс не вернул Shows ни для одной из {} фраз; делю на {}+{} "
                            "для точного повторного сбора.",
                            batch.jobs.size(), mid, batch.jobs.size() - mid),
                "WARN");
            const std::span<const Job> all(batch.jobs);
            collect_adaptive(slice(all, 0, mid), 1);
            collect_adaptive(slice(all, mid, all.size()), 1);
        } else {
            // This job was already asked alone and its answer held no value, so it gets its error
            // row without another request.
            store_error(batch.jobs.front(), NO_VALUE_ERROR, batch.endpoint);
        }
    }
}

// Totals are this run's own requests plus what the site's ledger gained since site_base_: own 4,
// site 10 and base 7 give 7. Without a site both ledgers are the zero one and the own requests
// remain. The totals are assigned, not added, so calling this again does not count anything twice.
void Run::settle_requests() {
    // The site counts from its own start; the run from the moment it took the site.
    const RequestLedger none;
    const RequestLedger& site = site_ ? site_->ledger() : none;
    const RequestLedger& base = site_ ? site_base_ : none;
    metrics_.forecast_posts =
        own_requests_.forecast_posts + site.forecast_posts - base.forecast_posts;
    metrics_.validation_posts =
        own_requests_.validation_posts + site.validation_posts - base.validation_posts;
    metrics_.page_loads = own_requests_.page_loads + site.page_loads - base.page_loads;
    metrics_.settle_request_rates();
}

ResultRow Run::ok_row(const Job& job, long long value, const std::string& endpoint) const {
    return {std::string(job.source), job.mode,
            ResultRecord{std::string(job.query), value, ResultStatus::Ok, "", endpoint, now_iso(),
                         settings_.run_id}};
}

// The commit comes first. If it throws, no key, counter or host notification claims a value that
// was not written.
void Run::store_answer(const std::vector<ResultRow>& rows) {
    const double started = clock_.monotonic();
    journal_.commit(rows);
    add_cost(&RunCost::commit_wait_us, started);
    for (const ResultRow& row : rows) {
        // The mode is part of the key, so the same phrase collected in two modes is tracked as two
        // results.
        std::string key = std::string(mode_name(row.mode)) + "\t" + row.record.query;
        if (row.record.status == ResultStatus::Ok) {
            // A value clears an earlier error of the same key. The reverse does not hold: an error
            // row leaves ok_keys_ as it is.
            error_keys_.erase(key);
            ok_keys_.insert(std::move(key));
            ++metrics_.values_collected;
            if (env_.cost) ++env_.cost->values;
        } else {
            error_keys_.insert(std::move(key));
        }
        host_.result_stored(row.keyword, row.mode, row.record);
    }
}

// Takes the same path as a value, as a single row with no number, so the error is committed before
// it is logged.
void Run::store_error(const Job& job, const std::string& error, const std::string& endpoint) {
    store_answer({{std::string(job.source), job.mode,
                   ResultRecord{std::string(job.query), std::nullopt, ResultStatus::Error, error,
                                endpoint, now_iso(), settings_.run_id}}});
    log(fmt::format("ОШИБКА: {} — {}", job.query, error), "ERROR");
}

// Attempt counters rise before the request and success counters after it, so a call that throws
// shows up as the difference between them. The call number is likewise taken before the request
// and ties the two diagnostics together.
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
    ForecastResponse response;
    try {
        response = site_->request_forecast(token_, queries, region_, settings_.period,
                                           endpoints_);
    } catch (...) {
        // Endpoints recorded as not found are learned from a failed call too, so that the next
        // attempt can begin with another one.
        learn_endpoints(nullptr);
        throw;
    }
    learn_endpoints(&response.endpoint);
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
    // Rounded to milliseconds: 1.23456 becomes 1.235. It is measured from before the first
    // diagnostic, while the cost entry above covers just the request.
    success["elapsed_sec"] = std::round((clock_.monotonic() - started) * 1000.0) / 1000.0;
    success["returned"] = returned_entries(response.data);
    success["at"] = now_iso();
    diagnostic("forecast_success", success);
    return response;
}

void Run::learn_endpoints(const std::string* answered) {
    auto& not_found = site_->ledger().not_found;
    for (const auto& endpoint : not_found) {
        // An endpoint that answered earlier but is now not found loses its claim to the first
        // place.
        if (endpoint == answered_endpoint_) answered_endpoint_.clear();
        if (std::find(dead_endpoints_.begin(), dead_endpoints_.end(), endpoint) ==
            dead_endpoints_.end())
            dead_endpoints_.push_back(endpoint);
    }
    // Emptied once read, so the next call does not mark the same endpoints dead again after one of
    // them has answered.
    not_found.clear();
    if (answered) {
        answered_endpoint_ = *answered;
        // Has to follow the loop above: an endpoint that has just answered is alive even if the
        // ledger also listed it as not found.
        std::erase(dead_endpoints_, *answered);
    }
    order_endpoints();
}

// With A, B, C discovered, A dead and C the last to answer, the partition gives B, C, A and the
// rotation C, B, A. Dead endpoints are kept at the end rather than removed, so they can still be
// tried.
void Run::order_endpoints() {
    auto dead = [this](const std::string& endpoint) {
        return std::find(dead_endpoints_.begin(), dead_endpoints_.end(), endpoint) !=
               dead_endpoints_.end();
    };
    // The one that answered first, the others as discovered, those that answered 404 last.
    std::stable_partition(endpoints_.begin(), endpoints_.end(),
                          [&](const std::string& e) { return !dead(e); });
    const auto found = std::find(endpoints_.begin(), endpoints_.end(), answered_endpoint_);
    // An answered endpoint that the current session does not list is ignored. Rotating a range
    // that ends just after it moves that one to the front and keeps the order of the others.
    if (!answered_endpoint_.empty() && found != endpoints_.end())
        std::rotate(endpoints_.begin(), found, found + 1);
}

// A new session brings its own endpoint list, so what the run has learned about the endpoints is
// applied to it again.
void Run::take_session(std::pair<std::string, std::vector<std::string>> session) {
    token_ = std::move(session.first);
    endpoints_ = std::move(session.second);
    order_endpoints();
}

// One phrase not yet validated is enough to validate the whole list. The halves of a validated
// list need no further validation.
bool Run::needs_validation(const std::vector<std::string>& queries) const {
    if (!validation_demanded_) return false;
    return std::any_of(queries.begin(), queries.end(),
                       [this](const std::string& q) { return !validated_.count(q); });
}

void Run::validate(const std::vector<std::string>& queries) {
    site_->validate_phrases(token_, queries);
    // Remembered only after the request has returned; if it throws, the phrases still count as not
    // validated.
    validated_.insert(queries.begin(), queries.end());
}

// Sends one batch and sees each of its jobs to a stored row, unless an exception leaves the
// function or the jobs are handed back through top. Recursive calls omit top, so setting aside and
// carrying over happen just at the outer level. The first flag returned is true when this very
// answer held every value; the second reports that a repeated CAPTCHA split the batch.
BatchOutcome Run::collect_adaptive(std::span<const Job> batch, int depth, TopLevel* top) {
    check_stop(STOP_IN_RUN);
    const std::vector<std::string> queries = queries_of(batch);
    const long long chars = text_chars(queries);
    int attempt = 1;
    int captchas = 0;
    std::optional<std::string> latest_failure;

    // Only the general handler at the end raises attempt. CAPTCHA and login rounds repeat the
    // batch without using up a pass.
    while (attempt <= PASSES) {
        try {
            ForecastResponse response;
            // Once Direct has asked for validation in this run, a new list is validated first:
            // the refused forecast request is never made.
            const bool validated_first = needs_validation(queries);
            // Runs inside the outer try, so a CAPTCHA, a lost login or an error during validation
            // is handled just as one during the forecast is.
            if (validated_first) validate(queries);
            try {
                response = measured_forecast(queries, chars, depth, validated_first);
            } catch (const ForecastValidationRequired& demand) {
                // Validated just now: this is the second demand, which fails the pass.
                if (validated_first) throw;
                // The flag is set once and not reset in this function; from then on
                // needs_validation sends new phrases through validation first.
                if (!validation_demanded_) {
                    validation_demanded_ = true;
                    log("Direct требует проверку фраз: до конца запуска каждый новый список фраз "
                        "проверяю перед запросом прогноза.");
                }
                log("Direct не отдал прогноз без предварительной проверки фраз; выполняю "
                    "validation один раз и повторяю прогноз.",
                    "WARN");
                Json record = Json::object();
                record["phrases"] = static_cast<long long>(queries.size());
                record["chars"] = chars;
                record["reason"] = demand.what();
                record["at"] = now_iso();
                diagnostic("validation_fallback", record);
                // We are inside a handler here, so whatever this or the repeated forecast throws
                // skips the inner catch and reaches the outer ones.
                validate(queries);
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
                // Tests whether a value is present, not whether it is non-zero: a phrase with 0
                // shows is answered and is not asked again.
                if (it != values.end() && it->second) {
                    answered.push_back(ok_row(job, *it->second, response.endpoint));
                } else {
                    missing.push_back(job);
                    missing_queries.emplace_back(job.query);
                }
            }
            const std::size_t found = answered.size();
            // What was found is stored before the rest is asked again, so a stop or failure in the
            // recursion cannot lose it.
            if (found > 0) store_answer(answered);
            if (missing.empty()) return {true, false};

            Json summary = response_debug_summary(response.data, queries, missing_queries);
            if (!summary.is_object()) summary = Json::object();
            // The batch cannot be empty here, since at least one job is missing. The first job's
            // mode stands for the whole batch in the record.
            summary["mode"] = mode_name(batch.front().mode);
            summary["endpoint"] = safe_endpoint(response.endpoint);
            summary["depth"] = depth;
            diagnostic("missing_shows", summary);

            // Entries came back but none could be matched: the batch waits until the run knows
            // whether Direct's answers are understood at all (the batch loop decides). An answer
            // without entries is understood: Direct has nothing for these phrases.
            if (top && found == 0 && returned_entries(response.data) > 0) {
                // Nothing is stored for these jobs. The flag, shape and endpoint tell the caller
                // to keep the batch, as set_aside_unmatched does.
                top->unmatched = true;
                top->shape = std::move(summary);
                top->endpoint = response.endpoint;
                return {false, false};
            }
            if (batch.size() > 1) {
                if (found > 0) {
                    // Missing jobs met for the first time may ride with the next batch.
                    std::vector<Job> again;
                    std::vector<Job> later;
                    // A job waits for the next batch at most once: if its key is already in
                    // carried_keys, it is asked again right now. Without that test a phrase that
                    // never gets a value could ride along from batch to batch.
                    for (const Job& job : missing) {
                        const bool may_wait =
                            top && top->may_carry && !top->carried_keys.count(job.key());
                        (may_wait ? later : again).push_back(job);
                    }
                    if (!later.empty()) {
                        log(fmt::format("Яндекс вернул {}/{} значений; {} не сопоставлено. Спрошу "
                                        "их вместе со следующей пачкой.",
                                        found, batch.size(), later.size()),
                            "WARN");
                        // These jobs have no row yet; the caller must take them from here and send
                        // them on.
                        top->carry = std::move(later);
                    }
                    if (!again.empty()) {
                        log(fmt::format("Яндекс вернул {}/{} значений; {} не сопоставлено. "
                                        "Повторяю только пропущенные меньшей пачкой.",
                                        found, batch.size(), again.size()),
                            "WARN");
                        // At least one value was found, so this list is shorter than the batch and
                        // the recursion ends: 100 asked with 90 found leaves at most 10.
                        collect_adaptive(again, depth + 1);
                    }
                } else {
                    // Nothing was found, so missing is the whole batch. With two or more jobs
                    // neither half is empty: 5 splits into 2 and 3.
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
            // An answer without a value for a single job is final; the remaining passes are for
            // requests that fail.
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
            // Must be read before the reset below: 14 successful calls since the last CAPTCHA are
            // recorded as 14, then the count starts again at 0.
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
            take_session(wait_manual_auth_or_captcha(captcha.what(), &captcha));
            // Local to this call, so it counts the challenges met by this very batch. It rises
            // only once the hand-off has returned a new session.
            ++captchas;
            // The first CAPTCHA repeats the batch unchanged and the second splits a large one. The
            // size test also keeps the slice in range; a batch at or below RECOVERY_BATCH_SIZE is
            // simply repeated.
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
                // The smaller part goes first, and both parts start with their own attempt and
                // CAPTCHA counts.
                collect_adaptive(first, depth + 1);
                if (!rest.empty()) collect_adaptive(rest, depth + 1);
                // The jobs were dealt with by the two calls above; the second flag lets the caller
                // tell this split from an ordinary incomplete answer.
                return {false, true};
            }
            // The same batch again, with the same attempt number.
        } catch (const AuthRequired& auth) {
            // The loop then repeats the batch with the new token and endpoints; neither attempt
            // nor captchas changes.
            take_session(wait_manual_auth_or_captcha(auth.what(), nullptr));
        } catch (const std::exception& error) {
            // A browser call cut short by the stop is the stop, not a failure to retry.
            if (env_.events.stop.is_set()) throw StopRequested(STOP_IN_RUN);
            // A browser that is gone (closed by the user, killed, crashed) ends the run; retrying
            // would only store every job of the batch as an error.
            if (page_ && page_->is_closed()) throw;
            // Answers that stay no forecast even after validation: the batch loop decides.
            if (const auto* demand = dynamic_cast<const ForecastValidationRequired*>(&error);
                demand && top) {
                // Without top this refusal falls through to the retries below, like a temporary
                // failure.
                top->unmatched = true;
                top->not_forecast = true;
                // The queries are passed both as asked and as missing, because an answer that is
                // no forecast gave a value for none of them.
                Json shape = response_debug_summary(demand->answer, queries, queries);
                if (!shape.is_object()) shape = Json::object();
                shape["mode"] = mode_name(batch.front().mode);
                shape["depth"] = depth;
                top->shape = std::move(shape);
                return {false, false};
            }
            // Kept outside the loop, so that a single job that runs out of passes is stored with
            // the text of its last failure.
            latest_failure = failure_text(error);
            if (attempt < PASSES) {
                // Waits 2 seconds after the first failure and 5 after the second. The third goes
                // straight on to the split or the error row.
                const int pause = attempt == 1 ? 2 : 5;
                log(fmt::format("Временная ошибка, попытка {}/3: {}. Повтор через {} сек.", attempt,
                                *latest_failure, pause),
                    "WARN");
                wait(&env_.events.stop, pause);
                // Turns a stop set during the pause into an exception before another request is
                // made. Thrown inside a handler, it leaves the function instead of reaching the
                // catches beside it.
                check_stop(STOP_IN_RUN);
                try {
                    // The failure may come from an outdated token, so a new one is looked up
                    // before the next pass. Failing to find one does not use up a pass of its own.
                    token_ = site_->find_csrf();
                } catch (const std::exception&) {
                    // The old token stays.
                }
            }
            ++attempt;
        }
    }

    // Reached when all passes have failed. Each half gets a full set of passes: a batch of 4 that
    // keeps failing costs 3 passes whole, 6 as two pairs and 12 as single jobs, 21 in all.
    if (batch.size() > 1) {
        const std::size_t mid = batch.size() / 2;
        log(fmt::format("Пачка из {} не прошла; делю на {}+{}.", batch.size(), mid,
                        batch.size() - mid),
            "WARN");
        collect_adaptive(slice(batch, 0, mid), depth + 1);
        collect_adaptive(slice(batch, mid, batch.size()), depth + 1);
        return {false, false};
    }
    // The endpoint is empty because no usable answer named one. Each pass that fails sets
    // latest_failure before attempt rises, so the fallback text is just a safeguard.
    store_error(batch.front(), latest_failure.value_or("Неизвестная ошибка"), "");
    return {false, false};
}

}  // namespace tallyfern
