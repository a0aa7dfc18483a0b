// A collection run: what it reads (RunSettings), what it counts (RunMetrics), what it tells the
// window (RunHost, RunProgress), and the seams that make it testable (Clock, ForecastSite, the
// browser session factory). Everything here is free of Qt; the window implements RunHost by
// posting to its event loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/browser/session.h"
#include "collector/core/json_text.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/engine/event.h"
#include "collector/forecast/forecast.h"

namespace tallyfern {

// The user asked the run to stop; the message says where it was noticed.
class StopRequested : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* STOP_AT_BATCH = "Парсинг остановлен пользователем. Проект сохранён.";
inline constexpr const char* STOP_IN_RUN = "Парсинг остановлен пользователем.";
inline constexpr const char* STOP_IN_HANDOFF =
    "Остановлено пользователем во время ожидания ручной проверки.";

// The only text the hand-off ever puts into Direct's phrase box.
inline constexpr const char* MANUAL_CHECK_PHRASE = "\"!ремонт !ноутбуков\"";

// The three signals the window gives a run.
struct RunEvents {
    Event& stop;
    Event& manual_resume;
    Event& show_browser;
};

// The worker settings, read once: the settings dictionary plus the run's id, kind and targets.
struct RunSettings {
    long long region_id = 0;
    std::string period = "year";
    std::string period_label = "Год";
    std::vector<Mode> modes;  // canonical order
    long long batch_size = 100;
    bool adaptive = true;
    double batch_delay = 1.0;
    double challenge_cooldown = 30.0;
    std::string run_id;
    std::string run_kind;
    std::vector<std::string> target_job_keys;  // empty: every job of the selected modes
    // The regions in the order the run collects them ("regions" of the settings, else region_id
    // alone). Values are asked for one region at a time.
    std::vector<long long> regions;
    // Per region of `regions`, its own target job keys (empty: every job); when this is empty,
    // target_job_keys applies to every region.
    std::vector<std::vector<std::string>> region_target_keys;

    // From the worker settings (the dictionary with "_run_id", "_run_kind", "_target_job_keys").
    // Missing members take the presets; throws std::runtime_error on a malformed dictionary.
    static RunSettings from_json(const Json& worker_settings);
    // The adaptive ladder, or one rung: the batch size capped at 200.
    std::vector<int> ladder() const;
};

// The run metrics record; to_json keeps the member order of the stored record.
struct RunMetrics {
    std::string run_id;
    std::string run_kind;
    std::string started_at;
    bool adaptive_batch = true;
    std::vector<int> batch_candidates;
    long long logical_forecast_calls = 0;
    long long successful_forecast_calls = 0;
    long long captcha_events = 0;
    long long forecast_calls_since_challenge = 0;
    long long successful_forecast_calls_since_challenge = 0;
    std::vector<long long> successful_calls_between_challenges;
    long long max_direct_batch_phrases = 0;
    long long max_direct_batch_chars = 0;
    long long max_stable_batch = 0;
    long long previous_max_stable_batch = 0;
    long long last_attempt_phrases = 0;
    long long last_attempt_chars = 0;
    long long forecast_text_limit = 0;
    long long char_limited_batches = 0;
    long long recovery_fallbacks = 0;
    long long total_jobs = 0;
    long long target_jobs = 0;
    std::optional<std::string> finished_at;
    std::optional<long long> remaining_after_run;
    std::optional<std::string> stopped_at;
    std::optional<std::string> error_at;
    std::optional<std::string> error;
    // Requests to Direct in this run (every candidate tried counts), and the values they gave.
    long long forecast_posts = 0;
    long long validation_posts = 0;
    long long page_loads = 0;
    long long requests = 0;
    long long values_collected = 0;
    // Per 1,000 values collected; none while nothing was collected.
    std::optional<double> requests_per_1000_values;
    std::optional<double> captchas_per_1000_values;
    long long answers_not_understood = 0;

    // Fills `requests` and the two rates from the counts.
    void settle_request_rates();
    Json to_json() const;
};

// What the progress display shows; a value, so the window never reads the run's own record.
struct RunProgress {
    long long done = 0;
    long long total = 0;
    long long errors = 0;
    long long batch_phrases = 0;
    long long batch_chars = 0;
    long long captcha_events = 0;
    long long last_attempt_phrases = 0;
    long long last_attempt_chars = 0;
};

// What a run tells the window. Every call carries values only and may come from any thread;
// the window's implementation posts each one to its event loop.
class RunHost {
  public:
    virtual ~RunHost() = default;
    // Shown in the log view. The run stores the line in the project itself, with its next
    // commit.
    virtual void log(const std::string& message, const std::string& level = "INFO") = 0;
    virtual void set_status(const std::string& message) = 0;
    virtual void set_progress(const RunProgress& progress) = 0;
    // A value (or a per-job error) was committed to the project: it is in the file.
    virtual void result_stored(const std::string& keyword, Mode mode,
                               const ResultRecord& record) = 0;
    // These keywords are being asked for in this mode.
    virtual void keywords_working(const std::vector<std::string>& keywords, Mode mode) = 0;
    // The manual-check panel: shown with its stage and number, or hidden.
    virtual void manual_check_waiting(bool waiting, const std::string& stage, int number) = 0;
    // A confirmation did not pass: the confirmation button comes back with this detail line.
    virtual void manual_check_not_ready(const std::string& detail) = 0;
    // The system's alert sound and a flashing taskbar button.
    virtual void alert_user() = 0;
    // A run over several regions moves to the region `number` (from 1) of `count`; every value
    // reported after this call is this region's.
    virtual void region_started(long long region, std::size_t number, std::size_t count) {
        (void)region, (void)number, (void)count;
    }
    // The last call of every run: controls back, results reloaded, buttons recalculated.
    virtual void run_ended() = 0;
};

// Wall clock, monotonic clock and waiting; tests replace it with a recording fake.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual double wall() = 0;       // seconds since the epoch
    virtual double monotonic() = 0;  // seconds
    // Waits `seconds`, or less when `wake` (if any) is or becomes set; answers whether it is.
    virtual bool wait(Event* wake, double seconds) = 0;
};

class SystemClock : public Clock {
  public:
    double wall() override;
    double monotonic() override;
    bool wait(Event* wake, double seconds) override;
};

// The page side of the forecast protocol, so a run can be driven by a scripted site.
class ForecastSite {
  public:
    virtual ~ForecastSite() = default;
    // What this site has sent to Direct so far.
    virtual RequestLedger& ledger() { return ledger_; }
    virtual std::string url() = 0;
    // The page's markup ("" while it keeps navigating).
    virtual std::string content() = 0;
    virtual std::string find_csrf() = 0;
    virtual std::vector<std::string> discover_endpoints() = 0;
    virtual ForecastResponse request_forecast(const std::string& token,
                                              const std::vector<std::string>& phrases,
                                              long long region_id, const std::string& period,
                                              const std::vector<std::string>& endpoints) = 0;
    virtual void validate_phrases(const std::string& token,
                                  const std::vector<std::string>& phrases) = 0;

  protected:
    RequestLedger ledger_;
};
// The real site: the protocol's functions over a browser page.
std::unique_ptr<ForecastSite> page_forecast_site(Page& page);
using ForecastSiteFactory = std::function<std::unique_ptr<ForecastSite>(Page&)>;

// Lets another thread reach the run's browser while the run owns it: cancelling wakes every
// waiting driver call (the window closing), also when it happens before the browser exists.
class SessionCanceller {
  public:
    void attach(BrowserSession* session);
    void detach();
    void cancel();
    bool cancelled() const;

  private:
    mutable std::mutex mutex_;
    BrowserSession* session_ = nullptr;
    bool cancelled_ = false;
};

// Where a run's own time goes, in microseconds, for the run benchmark; filled only when the
// environment names one.
struct RunCost {
    std::atomic<long long> batches{0};
    std::atomic<long long> values{0};
    // Batches from the first ask to the batch's line, pauses excluded.
    std::atomic<long long> batch_us{0};
    // Browser calls of forecast posts, the answer's wait included.
    std::atomic<long long> forecast_call_us{0};
    std::atomic<long long> parse_us{0};
    // Committing answers' values (inside the batches), on the worker thread.
    std::atomic<long long> commit_wait_us{0};
    // Every commit of the run (answers, states, the lines before a wait) and their time.
    std::atomic<long long> commits{0};
    std::atomic<long long> commit_us{0};
};

// Everything a run works with besides its settings.
struct RunEnvironment {
    RunHost& host;
    RunEvents events;
    Clock& clock;
    std::shared_ptr<ProjectDB> project;  // may be null: nothing is stored then
    // The keyword list as it was when the run started.
    std::shared_ptr<const std::vector<std::string>> keywords;
    // The run's browser: launch options (may throw, e.g. a managed browser that is missing),
    // the session factory and the protocol over its page.
    std::function<LaunchOptions()> launch_options;
    BrowserSessionFactory open_browser;
    ForecastSiteFactory make_site;
    std::string profile_display;  // the profile folder as shown in the log
    SessionCanceller* canceller = nullptr;
    RunCost* cost = nullptr;
};

// The body of a run, on the run worker thread. Never throws; every way out ends with
// host.run_ended().
void worker(const RunSettings& settings, RunEnvironment& env);

}  // namespace tallyfern
