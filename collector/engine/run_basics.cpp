// The run's vocabulary: reading the worker settings, the metrics record, the system clock, the
// page-backed forecast site and the canceller.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "collector/core/ladder.h"
#include "collector/core/phrases.h"
#include "collector/engine/engine.h"

namespace tallyfern {

namespace {

// A missing key and an explicit null both give the fallback. A value of the wrong type is not
// replaced by it: get throws a Json exception, which from_json turns into its own error.
template <class T>
T member(const Json& object, const char* name, T fallback) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return fallback;
    return it->get<T>();
}

}  // namespace

// Reads each setting through member, so an absent key takes its default while a value of the wrong
// type rejects the whole record. Every failure leaves as std::runtime_error with a message for the
// user; no partly filled settings are returned.
RunSettings RunSettings::from_json(const Json& worker_settings) {
    if (!worker_settings.is_object()) throw std::runtime_error("Настройки запуска не заданы.");
    RunSettings s;
    try {
        s.region_id = member<long long>(worker_settings, "region_id", DEFAULT_REGION);
        s.period = member<std::string>(worker_settings, "period", std::string(PERIOD_VALUE));
        s.period_label =
            member<std::string>(worker_settings, "period_label", std::string(PERIOD_LABEL));
        const auto chosen =
            member<std::vector<std::string>>(worker_settings, "modes", std::vector<std::string>{});
        // Walking ALL_MODES rather than the chosen names fixes the order of the modes, drops names
        // that match no mode and keeps a name given twice from adding its mode twice. Without a
        // "modes" key the list stays empty.
        for (const Mode mode : ALL_MODES)
            if (std::find(chosen.begin(), chosen.end(), mode_name(mode)) != chosen.end())
                s.modes.push_back(mode);
        s.batch_size = member<long long>(worker_settings, "batch_size", DEFAULT_BATCH);
        s.adaptive = member<bool>(worker_settings, "adaptive_batch", DEFAULT_ADAPTIVE_BATCH);
        s.batch_delay = member<double>(worker_settings, "batch_delay", DEFAULT_BATCH_DELAY);
        s.challenge_cooldown =
            member<double>(worker_settings, "challenge_cooldown", DEFAULT_CHALLENGE_COOLDOWN);
        s.run_id = member<std::string>(worker_settings, "_run_id", "");
        s.run_kind = member<std::string>(worker_settings, "_run_kind", "");
        s.target_job_keys = member<std::vector<std::string>>(worker_settings, "_target_job_keys",
                                                             std::vector<std::string>{});
        // The single region is the base case. Only an array of two or more entries replaces it, so
        // an empty or one-element "regions" still leaves region_id as the one region to collect.
        s.regions = {s.region_id};
        if (const auto it = worker_settings.find("regions");
            it != worker_settings.end() && it->is_array() && it->size() > 1)
            s.regions = it->get<std::vector<long long>>();
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("Настройки запуска повреждены: ") + error.what());
    }
    return s;
}

// Adaptive runs get every candidate size. Otherwise the ladder has one step, batch_size held
// between 1 and the last candidate: 0 or -5 becomes 1, and a number above the last candidate
// becomes that candidate. Clamping as long long before the cast keeps a huge setting from being
// cut down to a wrong int.
std::vector<int> RunSettings::ladder() const {
    if (adaptive) return {ADAPTIVE_BATCH_CANDIDATES.begin(), ADAPTIVE_BATCH_CANDIDATES.end()};
    return {
        static_cast<int>(std::clamp<long long>(batch_size, 1, ADAPTIVE_BATCH_CANDIDATES.back()))};
}

Json RunMetrics::to_json() const {
    Json j = Json::object();
    j["run_id"] = run_id;
    j["run_kind"] = run_kind;
    j["started_at"] = started_at;
    j["adaptive_batch"] = adaptive_batch;
    j["batch_candidates"] = batch_candidates;
    j["logical_forecast_calls"] = logical_forecast_calls;
    j["successful_forecast_calls"] = successful_forecast_calls;
    j["captcha_events"] = captcha_events;
    j["forecast_calls_since_challenge"] = forecast_calls_since_challenge;
    j["successful_forecast_calls_since_challenge"] = successful_forecast_calls_since_challenge;
    j["successful_calls_between_challenges"] = successful_calls_between_challenges;
    j["max_direct_batch_phrases"] = max_direct_batch_phrases;
    j["max_direct_batch_chars"] = max_direct_batch_chars;
    j["max_stable_batch"] = max_stable_batch;
    j["previous_max_stable_batch"] = previous_max_stable_batch;
    j["last_attempt_phrases"] = last_attempt_phrases;
    j["last_attempt_chars"] = last_attempt_chars;
    j["forecast_text_limit"] = forecast_text_limit;
    j["char_limited_batches"] = char_limited_batches;
    j["recovery_fallbacks"] = recovery_fallbacks;
    j["total_jobs"] = total_jobs;
    j["target_jobs"] = target_jobs;
    // These optional fields are left out while unset, so a reader must test for the key. The two
    // rates further down differ: their keys are always written, with null for no rate.
    if (finished_at) j["finished_at"] = *finished_at;
    if (remaining_after_run) j["remaining_after_run"] = *remaining_after_run;
    if (stopped_at) j["stopped_at"] = *stopped_at;
    if (error_at) j["error_at"] = *error_at;
    if (error) j["error"] = *error;
    j["forecast_posts"] = forecast_posts;
    j["validation_posts"] = validation_posts;
    j["page_loads"] = page_loads;
    j["requests"] = requests;
    j["values_collected"] = values_collected;
    j["requests_per_1000_values"] =
        requests_per_1000_values ? Json(*requests_per_1000_values) : Json(nullptr);
    j["captchas_per_1000_values"] =
        captchas_per_1000_values ? Json(*captchas_per_1000_values) : Json(nullptr);
    j["answers_not_understood"] = answers_not_understood;
    return j;
}

// Derives the total and both rates from the raw counters, so it has to run after they change and
// before to_json for the record to agree with itself.
void RunMetrics::settle_request_rates() {
    requests = forecast_posts + validation_posts + page_loads;
    // With no values there is nothing to divide by. Resetting also clears rates left by an earlier
    // call, while the request total above is still brought up to date.
    if (values_collected <= 0) {
        requests_per_1000_values.reset();
        captchas_per_1000_values.reset();
        return;
    }
    // One decimal: a figure to compare runs by, not to add up.
    auto per_1000 = [this](long long count) {
        // Scaling by 10000, rounding and dividing by 10 keeps one decimal: 3 requests for 700
        // values give 42.86, rounded to 43, so 4.3.
        return std::round(10000.0 * static_cast<double>(count) /
                          static_cast<double>(values_collected)) /
               10.0;
    };
    requests_per_1000_values = per_1000(requests);
    captchas_per_1000_values = per_1000(captcha_events);
}

// Seconds since the epoch, for time stamps. This clock can be set back or forward while the run
// goes on, so durations belong to monotonic().
double SystemClock::wall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Seconds from an arbitrary start that never go backwards; only the difference between two
// readings means anything.
double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::wait(Event* wake, double seconds) {
    // A negative time, such as a deadline already past, becomes a wait of zero.
    const auto span = std::chrono::duration<double>(std::max(0.0, seconds));
    // With an event the wait can end early and its result is passed on. Without one the thread
    // sleeps the full span, nothing can cut it short, and the answer is false.
    if (wake) return wake->wait_for(span);
    std::this_thread::sleep_for(span);
    return false;
}

namespace {

// Forwards each call to the free functions that work on a browser page, handing ledger_ to those
// that send requests so that they are counted there. It keeps only a reference, so the page must
// outlive it.
class PageForecastSite : public ForecastSite {
  public:
    explicit PageForecastSite(Page& page) : page_(page) {}
    std::string url() override { return page_.url(); }
    std::string content() override { return safe_page_content(page_); }
    // The qualified name is needed: inside the class a plain find_csrf would find this member and
    // not the free function. The same holds for request_forecast and validate_phrases.
    std::string find_csrf() override { return ::tallyfern::find_csrf(page_); }
    std::vector<std::string> discover_endpoints() override {
        return discover_forecast_endpoints(page_, &ledger_);
    }
    ForecastResponse request_forecast(const std::string& token,
                                      const std::vector<std::string>& phrases, long long region_id,
                                      const std::string& period,
                                      const std::vector<std::string>& endpoints) override {
        return ::tallyfern::request_forecast(page_, token, phrases, region_id, period, endpoints,
                                             &ledger_);
    }
    void validate_phrases(const std::string& token,
                          const std::vector<std::string>& phrases) override {
        ::tallyfern::validate_phrases(page_, token, phrases, &ledger_);
    }

  private:
    Page& page_;
};

}  // namespace

std::unique_ptr<ForecastSite> page_forecast_site(Page& page) {
    return std::make_unique<PageForecastSite>(page);
}

// A cancel may come before there is a session. The flag remembers it, and the session is cancelled
// here as soon as it is attached; since both sides take the same lock, neither order loses the
// request.
void SessionCanceller::attach(BrowserSession* session) {
    std::lock_guard lock(mutex_);
    session_ = session;
    if (cancelled_ && session_) session_->cancel();
}

// Waits for a cancel() in progress, because that holds the lock while it uses the session. Call it
// before the session is destroyed; afterwards the canceller no longer touches it.
void SessionCanceller::detach() {
    std::lock_guard lock(mutex_);
    session_ = nullptr;
}

// Sets the flag first, then cancels the session if one is attached. The flag is not cleared by
// detach, so a session attached later is cancelled too.
void SessionCanceller::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (session_) session_->cancel();
}

bool SessionCanceller::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace tallyfern
