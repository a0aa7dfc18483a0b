// The batch engine: set-up, browser start and login check, the modes in batches of adaptive
// size, the pause between batches, and the three ways out of a run.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <typeinfo>

#include "collector/core/user_failure.h"
#include "collector/engine/run.h"
#include "common/utf8.h"

namespace tallyfern {

namespace {

// typeid on a reference to a polymorphic object yields the dynamic type, so a derived exception
// caught as std::exception is still reported under its own class name.
std::string type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates the result with malloc, hence the std::free below. On failure it
    // returns null: the mangled name is used instead, and freeing null does nothing.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : mangled;
    std::free(readable);
    return name;
}

// The trace keeps the failure's whole text, a browser call's log included.
std::string trace_text(const std::string& where, const std::exception& error) {
    return fmt::format("Трассировка:\n  этап: {}\n  тип: {}\n  сообщение: {}", where,
                       type_name(error), failure_detail(error));
}

std::string first_line(std::string text) {
    const auto newline = text.find('\n');
    if (newline != std::string::npos) text.resize(newline);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The first `limit` code points of a text.
std::string first_code_points(const std::string& text, std::size_t limit) {
    // Stepping by whole code points keeps the cut from splitting a multi-byte character. A text of
    // 1200 two-byte Cyrillic letters with a limit of 1000 is cut at byte 2000; a shorter text
    // comes back whole.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) decode_utf8(text, pos);
    return text.substr(0, pos);
}

// Copies the sources into strings of their own, in batch order, so the list handed to the host
// does not depend on the jobs.
std::vector<std::string> keywords_of(std::span<const Job> jobs) {
    std::vector<std::string> out;
    out.reserve(jobs.size());
    for (const Job& job : jobs) out.emplace_back(job.source);
    return out;
}

std::string per_1000(const std::optional<double>& rate) {
    return rate ? fmt::format("{:g}", *rate) : std::string("—");
}

std::string request_line(const RunMetrics& m) {
    return fmt::format(
        "Запросов к Direct: {} (прогноз {}, проверка фраз {}, загрузки страниц {}); значений "
        "собрано {}; на 1000 значений: запросов {}, CAPTCHA {}.",
        m.requests, m.forecast_posts, m.validation_posts, m.page_loads, m.values_collected,
        per_1000(m.requests_per_1000_values), per_1000(m.captchas_per_1000_values));
}

}  // namespace

std::string failure_text(const std::exception& error) {
    return first_line(error.what());
}

std::string failure_detail(const std::exception& error) {
    if (const auto* page = dynamic_cast<const PageError*>(&error)) return page->detail();
    return error.what();
}

Run::Run(const RunSettings& settings, RunEnvironment& env)
    : settings_(settings),
      env_(env),
      host_(env.host),
      clock_(env.clock),
      ladder_(settings.ladder()),
      region_(settings.region_id),
      journal_(env.project, settings.region_id, settings.period) {}

void Run::log(const std::string& message, const std::string& level) {
    // The window shows a line only once it is in the file. A file that refuses it shows
    // nothing here: the run's next commit fails and ends the run, which says so.
    journal_.log(level, message);
    if (journal_.try_commit()) host_.log(message, level);
}

// The message given here travels in the exception to stopped(), which logs it, so each caller
// passes the text that suits the place where it stops.
void Run::check_stop(const char* message) {
    if (env_.events.stop.is_set()) throw StopRequested(message);
}

void Run::diagnostic(const std::string& kind, const Json& payload) {
    journal_.diagnostic(kind, payload);
}

void Run::queue_state(ProjectState state) {
    if (!state_transition_allowed(state_, state))
        throw std::logic_error(fmt::format("Недопустимая смена состояния проекта: {} → {}",
                                           state_name(state_), state_name(state)));
    state_ = state;
    journal_.meta("state", std::string(state_name(state)));
}

void Run::set_state(ProjectState state) {
    queue_state(state);
    journal_.commit();
}

bool Run::wait(Event* wake, double seconds) {
    journal_.commit();
    return clock_.wait(wake, seconds);
}

void Run::progress(long long batch_phrases, long long batch_chars) {
    RunProgress p;
    p.done = done_;
    p.total = total_;
    p.errors = static_cast<long long>(error_keys_.size());
    for (const Leg& leg : legs_) p.errors += static_cast<long long>(leg.error_keys.size());
    p.batch_phrases = batch_phrases;
    p.batch_chars = batch_chars;
    p.captcha_events = metrics_.captcha_events;
    p.last_attempt_phrases = metrics_.last_attempt_phrases;
    p.last_attempt_chars = metrics_.last_attempt_chars;
    host_.set_progress(p);
}

long long Run::recount_done() {
    const auto done_in = [](const std::unordered_set<std::string>& ok,
                            const std::unordered_set<std::string>& errors) {
        long long extra = 0;
        for (const auto& key : errors) extra += ok.count(key) ? 0 : 1;
        return static_cast<long long>(ok.size()) + extra;
    };
    done_ = done_in(ok_keys_, error_keys_);
    for (const Leg& leg : legs_) done_ += done_in(leg.ok_keys, leg.error_keys);
    return done_;
}

void Run::enter_leg(std::size_t index) {
    if (leg_entered_) {
        Leg& left = legs_[leg_];
        std::swap(left.targets, targets_);
        std::swap(left.ok_keys, ok_keys_);
        std::swap(left.error_keys, error_keys_);
    }
    Leg& entered = legs_[index];
    std::swap(entered.targets, targets_);
    std::swap(entered.ok_keys, ok_keys_);
    std::swap(entered.error_keys, error_keys_);
    leg_ = index;
    leg_entered_ = true;
    region_ = entered.region;
}

void Run::announce_region() {
    long long left = 0;
    for (const Job& job : targets_) left += ok_keys_.count(job.key()) ? 0 : 1;
    check_stop(STOP_AT_BATCH);
    host_.region_started(region_, leg_ + 1, legs_.size());
    log(fmt::format("Регион {} ({} из {}): осталось значений: {}.", region_, leg_ + 1, legs_.size(),
                    left));
    host_.set_status(
        fmt::format("Сбор данных: регион {} ({} из {})…", region_, leg_ + 1, legs_.size()));
}

// ---------------------------------------------------------------- the whole run

void Run::execute() {
    try {
        set_up();
        start_browser();
        for (std::size_t i = 0; i < legs_.size(); ++i) {
            if (i > 0) {
                enter_leg(i);
                // What waits is committed first; the next answers are this region's.
                journal_.set_region(region_);
            }
            if (legs_.size() > 1) announce_region();
            for (const auto& mode : settings_.modes) collect_mode(mode);
            // Fewer unmatched batches than the breaker needs: they are collected as usual, in
            // their own region.
            where_ = "отложенные пачки";
            collect_unmatched();
        }
        normal_end();
    } catch (const StopRequested& stop) {
        stopped(stop.what());
    } catch (const AnswersNotUnderstood& error) {
        failed(error.what(), error.what(),
               trace_text(where_, error) + "\n  последний ответ: " + answer_shape_line(error.shape),
               "Ошибка: ответы Директа не распознаны, возможно, программе нужно обновление. "
               "Собранное сохранено.");
    } catch (const PageError& error) {
        // A browser call cancelled or cut short by the stop is the stop; nothing else is.
        if (env_.events.stop.is_set()) {
            stopped(STOP_IN_RUN);
        } else {
            failed(error, where_);
        }
    } catch (const std::exception& error) {
        failed(error, where_);
    } catch (...) {
        failed("Неизвестная ошибка", "Неизвестная ошибка", "Трассировка:\n  этап: " + where_);
    }
    // The way out's last lines.
    journal_.try_commit();
    if (env_.cost) {
        env_.cost->commits = journal_.commits();
        env_.cost->commit_us = journal_.commit_us();
    }
    close_browser();
    host_.run_ended();
}

// Adds the time elapsed since `since` to the chosen counter, in whole microseconds: 1.5 seconds
// adds 1500000. The member pointer lets one function serve the different counters, and without a
// cost record nothing is measured.
void Run::add_cost(std::atomic<long long> RunCost::*counter, double since) {
    if (!env_.cost) return;
    (env_.cost->*counter) += static_cast<long long>((clock_.monotonic() - since) * 1e6);
}

void Run::set_up() {
    const auto& keywords = *env_.keywords;
    // The previous run's adaptive maximum: a whole number, at most the top of the ladder.
    prior_max_ = 0;
    try {
        if (env_.project) {
            const Json last = env_.project->get_json_meta("adaptive_batch_last", Json::object());
            const Json& stored = last.at("max_stable_batch");
            long long value = 0;
            if (stored.is_number_integer()) {
                value = stored.get<long long>();
            } else if (stored.is_number_float()) {
                value = static_cast<long long>(stored.get<double>());
            } else if (stored.is_string() && !stored.get<std::string>().empty()) {
                value = std::stoll(stored.get<std::string>());
            }
            prior_max_ = std::min<long long>(value, ADAPTIVE_BATCH_CANDIDATES.back());
        }
    } catch (const std::exception&) {
        prior_max_ = 0;
    }

    metrics_.run_id = settings_.run_id;
    metrics_.run_kind = settings_.run_kind.empty() ? "pending" : settings_.run_kind;
    metrics_.started_at = now_iso();
    metrics_.adaptive_batch = settings_.adaptive;
    metrics_.batch_candidates = ladder_;
    metrics_.max_stable_batch = prior_max_;
    metrics_.previous_max_stable_batch = prior_max_;
    metrics_.forecast_text_limit = MAX_FORECAST_TEXT_CHARS;

    std::vector<long long> regions = settings_.regions;
    if (regions.empty()) regions.push_back(settings_.region_id);
    if (!settings_.region_target_keys.empty() &&
        settings_.region_target_keys.size() != regions.size())
        throw std::runtime_error("Настройки запуска повреждены: цели не по числу регионов.");
    legs_.assign(regions.size(), Leg{});
    bool jobs_made = false;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        Leg& leg = legs_[r];
        leg.region = regions[r];
        const auto& keys = settings_.region_target_keys.empty() ? settings_.target_job_keys
                                                                : settings_.region_target_keys[r];
        const std::unordered_set<std::string> target_keys(keys.begin(), keys.end());
        std::unordered_set<std::string> target_set;
        const auto plan = [&] {
            if (!jobs_made) jobs_ = make_jobs(keywords, settings_.modes);
            jobs_made = true;
            for (const Job& job : jobs_)
                if (target_keys.empty() || target_keys.count(job.key())) leg.targets.push_back(job);
            if (env_.project && target_keys.empty()) {
                for (const Job& job : leg.targets) target_set.insert(job.key());
            }
            return true;
        };
        // The results already collected are read on two threads meanwhile: a million keywords'
        // take seconds on one.
        ResultMap stored;
        if (env_.project) {
            stored = read_results_alongside(*env_.project, leg.region, settings_.period, plan);
        } else {
            plan();
        }
        metrics_.target_jobs += static_cast<long long>(leg.targets.size());

        if (env_.project) {
            const auto& wanted = target_keys.empty() ? target_set : target_keys;
            stored.for_each([&](std::string_view keyword, Mode mode, const ResultView& record) {
                if (record.status != ResultStatus::Ok) return;
                if (std::find(settings_.modes.begin(), settings_.modes.end(), mode) ==
                    settings_.modes.end())
                    return;
                std::string job_key =
                    std::string(mode_name(mode)) + "\t" + make_mode_query(keyword, mode);
                if (wanted.count(job_key)) leg.ok_keys.insert(std::move(job_key));
            });
        }
    }
    metrics_.total_jobs = static_cast<long long>(jobs_.size() * regions.size());
    total_ = metrics_.target_jobs;
    enter_leg(0);
    journal_.set_region(region_);
    recount_done();
    progress();
}

void Run::start_browser() {
    where_ = "запуск Chromium";
    log("Запускаю Chromium. Профиль: " + env_.profile_display);
    const LaunchOptions options = env_.launch_options();
    session_ = env_.open_browser(options);
    if (env_.canceller) env_.canceller->attach(session_.get());
    page_ = &session_->page();
    own_site_ = env_.make_site(*page_);
    site_ = own_site_.get();
    site_base_ = site_->ledger();

    where_ = "вход в Direct";
    ++own_requests_.page_loads;
    try {
        page_->goto_(TARGET_URL(), "domcontentloaded", FORECAST_PAGE_TIMEOUT_MS);
    } catch (const PageCancelled&) {
        throw;
    } catch (const std::exception&) {
        // The login check below looks at whatever the page shows.
    }
    check_stop(STOP_IN_RUN);
    const std::string url = site_->url();
    const std::string markup = site_->content();
    if (looks_like_challenge(markup, url) || !in_direct_work_area(url)) {
        take_session(wait_manual_auth_or_captcha(
            "Требуется ручная авторизация или проверка Яндекса.", nullptr));
    } else {
        try {
            page_->wait_for_timeout(500);
            token_ = site_->find_csrf();
            endpoints_ = site_->discover_endpoints();
        } catch (const AuthRequired& auth) {
            take_session(wait_manual_auth_or_captcha(auth.what(), nullptr));
        }
    }
    log(fmt::format("Сессия активна. Кандидатов endpoint: {}.", endpoints_.size()));
    log(
        fmt::format("Стратегия Beta v1.9.14: forecast-first; максимум 200 фраз и {} символов на "
                    "forecast-запрос. CAPTCHA остаётся только ручной.",
                    MAX_FORECAST_TEXT_CHARS));
}

void Run::collect_mode(Mode mode) {
    std::vector<Job> mode_jobs;
    for (const Job& job : targets_)
        if (job.mode == mode && !ok_keys_.count(job.key())) mode_jobs.push_back(job);
    if (mode_jobs.empty()) return;
    const std::string label(mode_label(mode));
    log(fmt::format("Режим «{}»: осталось {} значений.", label, mode_jobs.size()));

    std::size_t index = 0;
    if (settings_.adaptive) {
        index = adaptive_start_index(ladder_, prior_max_);
        if (std::find(ladder_.begin(), ladder_.end(), prior_max_) != ladder_.end()) {
            log(fmt::format("Найден прошлый успешный адаптивный максимум: {}. Начинаю с него.",
                            prior_max_));
        } else {
            log(fmt::format(
                "Адаптивный режим: 100 → 150 → 200 фраз, но не более {} символов. При повторной "
                "CAPTCHA на одной и той же крупной пачке — разовый восстановительный откат до {} "
                "фраз.",
                MAX_FORECAST_TEXT_CHARS, RECOVERY_BATCH_SIZE));
        }
    }

    std::size_t position = 0;
    int batch_index = 0;
    // Jobs missing from the last partial answer; they ride with the next batch when they leave it
    // room, which saves the request that would ask for them alone.
    std::vector<Job> carry;
    std::vector<Job> combined;
    while (position < mode_jobs.size() || !carry.empty()) {
        check_stop(STOP_AT_BATCH);
        const double batch_started = clock_.monotonic();
        const int target_size = ladder_[settings_.adaptive ? index : 0];
        const long long carry_chars = text_chars_of(carry);
        const bool room = position < mode_jobs.size() &&
                          static_cast<long long>(carry.size()) * 4 <= target_size &&
                          carry_chars + 1 < MAX_FORECAST_TEXT_CHARS;
        JobBatch part = take_jobs_with_text_limit(
            mode_jobs, position, target_size - (room ? static_cast<long long>(carry.size()) : 0),
            MAX_FORECAST_TEXT_CHARS - (room && !carry.empty() ? carry_chars + 1 : 0));
        const std::size_t fresh = part.jobs.size();
        // An oversized first query travels alone: then the carried jobs cannot join it.
        if (!carry.empty() && (!room || carry_chars + 1 + static_cast<long long>(part.text_length) >
                                            MAX_FORECAST_TEXT_CHARS)) {
            log(fmt::format("Пропущенные {} фраз не помещаются в следующую пачку; повторяю их "
                            "отдельной пачкой.",
                            carry.size()),
                "WARN");
            const std::vector<Job> alone = std::move(carry);
            carry.clear();
            collect_adaptive(alone, 1);
            continue;
        }
        TopLevel top;
        if (!carry.empty()) {
            combined = std::move(carry);
            carry.clear();
            for (const Job& job : combined) top.carried_keys.insert(job.key());
            combined.insert(combined.end(), part.jobs.begin(), part.jobs.end());
            part.jobs = combined;
            part.text_length += static_cast<std::size_t>(carry_chars) + 1;
        }
        top.may_carry = position + fresh < mode_jobs.size();
        ++batch_index;
        if (part.limited_by_chars) ++metrics_.char_limited_batches;
        where_ = fmt::format("режим {}, пачка {}", mode_name(mode), batch_index);

        host_.keywords_working(keywords_of(part.jobs), mode);
        log(fmt::format("{}: пачка {}, фраз: {}, символов: {}, целевой максимум: {}{}…", label,
                        batch_index, part.jobs.size(), part.text_length, target_size,
                        part.limited_by_chars ? " (ограничено по 3900 символам)" : ""));
        progress(static_cast<long long>(part.jobs.size()),
                 static_cast<long long>(part.text_length));

        const long long matched_before = metrics_.values_collected;
        const BatchOutcome outcome = collect_adaptive(part.jobs, 0, &top);
        carry = std::move(top.carry);
        if (top.unmatched) {
            set_aside_unmatched(part.jobs, top);
        } else if (metrics_.values_collected > matched_before) {
            // Direct's answers are understood: what was set aside is collected now.
            collect_unmatched();
        }
        if (settings_.adaptive) apply_sizing(part, outcome, target_size, index);

        // Only committed values are counted, so the line never claims more than the file holds.
        recount_done();
        progress();
        long long ok_in_part = 0, err_in_part = 0;
        for (const Job& job : part.jobs) {
            const std::string key = job.key();
            ok_in_part += ok_keys_.count(key);
            err_in_part += error_keys_.count(key);
        }
        log(fmt::format("Пачка завершена: OK {}, ошибок {}. Всего обработано {}/{}.", ok_in_part,
                        err_in_part, done_, total_));
        // With the next commit (the next answer's, or the pause's): no sync of its own.
        queue_state(ProjectState::Running);
        journal_.meta("last_batch_at", now_iso());
        position += fresh;
        add_cost(&RunCost::batch_us, batch_started);
        if (env_.cost) ++env_.cost->batches;

        if (settings_.batch_delay > 0) {
            log(fmt::format("Пауза между пачками: {:g} сек.", settings_.batch_delay));
            sleep_interruptible(settings_.batch_delay);
        }
    }
}

// Moves index, which belongs to collect_mode(), after a batch. On a ladder of 100, 150, 200 with a
// target of 150, a full batch accepted whole raises max_stable_batch to at least 150 and moves on
// to 200; a full batch that had to be split goes back to 100.
void Run::apply_sizing(const JobBatch& part, const BatchOutcome& outcome, int target_size,
                       std::size_t& index) {
    const auto phrases = static_cast<long long>(part.jobs.size());
    const bool complete = outcome.direct_complete;
    const bool full = phrases == target_size;
    const bool cut = part.limited_by_chars;
    // Tells whether the index really moved. At either end of the ladder it stays where it is, and
    // then no new target is announced.
    auto step = [&](bool up) {
        const std::size_t before = index;
        index = adaptive_next_index(ladder_, static_cast<long long>(index), up);
        return index != before;
    };
    auto next_target_line = [&] {
        log(
            fmt::format("Адаптивный тест: следующий целевой максимум — {} фраз (при лимите {} "
                        "символов).",
                        ladder_[index], MAX_FORECAST_TEXT_CHARS));
    };
    // A batch cut by the text limit steps up although it is smaller than the target: 120 phrases
    // accepted at a target of 150 were held back by their length, not by their number.
    if (complete && cut) {
        metrics_.max_stable_batch = std::max(metrics_.max_stable_batch, phrases);
        log(
            fmt::format("Адаптивный режим: Direct принял целиком {} фраз / {} символов; дальше "
                        "всё равно соблюдаю лимит {} символов.",
                        phrases, part.text_length, MAX_FORECAST_TEXT_CHARS));
        if (step(true)) next_target_line();
    } else if (complete && full) {
        metrics_.max_stable_batch = std::max(metrics_.max_stable_batch, phrases);
        log(fmt::format("Адаптивный тест: пачка {} принята Direct целиком.", target_size));
        if (step(true)) next_target_line();
    } else if (complete) {
        // A short remainder, such as 40 phrases at a target of 100, says nothing about the target
        // size, so it may raise the recorded maximum but leaves the index alone.
        metrics_.max_stable_batch = std::max(metrics_.max_stable_batch, phrases);
    } else if (outcome.recovery_fallback) {
        // A recovery fallback is a one-time reduction after a repeated challenge, so the target
        // for the next batch stays as it was.
        log(fmt::format("Восстановительная пачка завершена; постоянный целевой максимум не снижаю. "
                        "Следующая обычная пачка снова до {} фраз / {} символов.",
                        ladder_[index], MAX_FORECAST_TEXT_CHARS),
            "WARN");
    } else if (full && !cut) {
        // Only a full batch, not cut by length, counts against its target size. A short or cut
        // batch that was split matches no branch and changes nothing.
        if (step(false)) {
            log(fmt::format("Адаптивный тест: пачка {} потребовала деления; возвращаюсь к {}.",
                            target_size, ladder_[index]),
                "WARN");
        } else {
            log(fmt::format("Адаптивный тест: пачка {} потребовала деления; остаюсь на минимуме.",
                            target_size),
                "WARN");
        }
    }
}

// ---------------------------------------------------------------- ways out

void Run::normal_end() {
    where_ = "завершение запуска";
    recount_done();
    progress();
    const std::string finished = now_iso();
    metrics_.finished_at = finished;

    long long remaining = 0;
    {
        // What the file holds now, read on two threads while this one works out the list's
        // jobs: a million keywords' results take seconds to read on one.
        ListJobs jobs;
        bool listed = false;
        const auto list_jobs = [&] {
            if (!listed) jobs = ListJobs(*env_.keywords, settings_.modes);
            listed = true;
            return true;
        };
        for (const Leg& leg : legs_) {
            ResultMap stored;
            if (env_.project) {
                stored =
                    read_results_alongside(*env_.project, leg.region, settings_.period, list_jobs);
            } else {
                list_jobs();
            }
            std::uint32_t next = 0;
            jobs.visit([&](Mode mode, std::size_t i) {
                if (stored.status_in_order((*env_.keywords)[i], mode, next) != ResultStatus::Ok)
                    ++remaining;
            });
        }
    }
    metrics_.remaining_after_run = remaining;

    long long error_count = static_cast<long long>(error_keys_.size());
    for (const Leg& leg : legs_) error_count += static_cast<long long>(leg.error_keys.size());
    const bool with_errors = error_count > 0;
    ProjectState state = ProjectState::Complete;
    if (metrics_.run_kind == "test5") {
        state = with_errors ? ProjectState::TestCompleteWithErrors : ProjectState::TestComplete;
    } else if (remaining > 0) {
        state = with_errors ? ProjectState::PartialWithErrors : ProjectState::Partial;
    }
    if (metrics_.successful_forecast_calls_since_challenge > 0 ||
        metrics_.successful_calls_between_challenges.empty()) {
        metrics_.successful_calls_between_challenges.push_back(
            metrics_.successful_forecast_calls_since_challenge);
    }
    journal_.meta("last_run_finished_at", finished);
    // An earlier run's failure is over once a run ends without one.
    journal_.forget_meta("last_error");
    queue_metrics();
    set_state(state);

    log(std::string(68, '='));
    log(
        fmt::format("ГОТОВО. Run ID {}. Обработано значений: {}/{}. Ошибок: {}. Осталось по "
                    "выбранным режимам: {}.",
                    metrics_.run_id, done_, total_, error_count, remaining));
    log(
        fmt::format("Метрики Beta v1.9.3: forecast-вызовов {}, успешных {}, CAPTCHA {}, максимум "
                    "прямой пачки {} фраз / {} символов, адаптивный максимум {}.",
                    metrics_.logical_forecast_calls, metrics_.successful_forecast_calls,
                    metrics_.captcha_events, metrics_.max_direct_batch_phrases,
                    metrics_.max_direct_batch_chars, metrics_.max_stable_batch));
    log(request_line(metrics_));
    if (with_errors) {
        log("Ошибочные значения сохранены. Можно нажать «Повторить только ошибки» или продолжить "
            "весь незавершённый хвост позже.",
            "WARN");
        host_.set_status(fmt::format("Запуск завершён с ошибками: {}. Осталось значений: {}.",
                                     error_count, remaining));
    } else if (metrics_.run_kind == "test5") {
        host_.set_status(
            fmt::format("Тест 5 запросов завершён успешно. До полного сбора осталось значений: {}.",
                        remaining));
    } else if (remaining > 0) {
        host_.set_status(
            fmt::format("Частичный запуск завершён. Осталось значений: {}.", remaining));
    } else {
        host_.set_status(
            "Парсинг полностью завершён. Проект сохранён. Для выгрузки нажмите «Выгрузить XLSX».");
    }
}

void Run::queue_metrics() {
    settle_requests();
    const Json record = metrics_.to_json();
    journal_.meta("adaptive_batch_last", record);
    journal_.diagnostic("run_metrics", record);
}

void Run::stopped(const std::string& message) {
    // Every value counted is already in the file; this commit carries the state, the metrics
    // and the lines still waiting.
    metrics_.stopped_at = now_iso();
    journal_.meta("paused_at", *metrics_.stopped_at);
    journal_.forget_meta("last_error");
    queue_metrics();
    try {
        set_state(ProjectState::Paused);
    } catch (const StorageFailure& error) {
        // The file refused the stop itself: the run ends as a failure of the file, not paused.
        journal_.discard();
        metrics_.stopped_at.reset();
        failed(error, "остановка");
        return;
    }
    log(request_line(metrics_));
    log(message, "WARN");
    host_.set_status("Остановлено. Прогресс сохранён в проекте.");
}

void Run::failed(const std::exception& error, const std::string& where) {
    // The user reads what happened in Russian; the trace and last_error keep the original.
    const std::string detail = failure_detail(error);
    failed(user_failure_text(detail), detail, trace_text(where, error));
}

void Run::failed(const std::string& text, const std::string& detail, const std::string& trace,
                 const std::string& status) {
    metrics_.error_at = now_iso();
    metrics_.error = first_code_points(first_line(detail), 1000);
    settle_requests();
    const std::string requests = request_line(metrics_);
    const std::string headline = "КРИТИЧЕСКАЯ ОШИБКА: " + text;
    // The run's last rows, with whatever waits; when the file refuses that (what waited may be
    // what it cannot take), once more alone. A file that takes nothing keeps its last state.
    const auto last_rows = [&] {
        queue_metrics();
        // From either state of a run; unchecked, so the way out of a failure cannot fail.
        state_ = ProjectState::Error;
        journal_.meta("state", std::string(state_name(ProjectState::Error)));
        journal_.meta("last_error", detail);
        journal_.log("INFO", requests);
        journal_.log("ERROR", headline);
        journal_.log("ERROR", trace);
    };
    last_rows();
    if (!journal_.try_commit()) {
        journal_.discard();
        last_rows();
        journal_.try_commit();
    }
    // Shown once the file has them, or could not take them: the user learns of the failure
    // either way.
    host_.log(requests);
    host_.log(headline, "ERROR");
    host_.log(trace, "ERROR");
    host_.set_status(status.empty() ? "Ошибка. Прогресс сохранён; можно продолжить позже."
                                    : status);
}

// Also works when the browser never started or started only in part, since each owner may still be
// null. The canceller lets go first, so it holds no pointer to a session about to be destroyed,
// and the borrowed pointers are cleared before their owners.
void Run::close_browser() {
    if (env_.canceller) env_.canceller->detach();
    site_ = nullptr;
    own_site_.reset();
    page_ = nullptr;
    if (session_) {
        // By now the outcome of the run has been reported, so an error on closing is dropped and
        // the session is released all the same.
        try {
            session_->close();
        } catch (...) {
        }
        session_.reset();
    }
}

// Runs the whole collection on the calling thread and returns when it is over. The outcome goes to
// the host and the project, not to the caller.
void worker(const RunSettings& settings, RunEnvironment& env) {
    Run run(settings, env);
    run.execute();
}

}  // namespace tallyfern
