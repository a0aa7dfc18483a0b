// Inside a run: the context that the batch loop, the recursive collection and the manual
// hand-off share. Only the run worker thread uses a Run.
#pragma once

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/ladder.h"
#include "collector/core/phrases.h"
#include "collector/core/project_state.h"
#include "collector/core/timestamps.h"
#include "collector/engine/engine.h"
#include "collector/engine/run_journal.h"

namespace tallyfern {

// What one collected batch tells the batch loop.
struct BatchOutcome {
    bool direct_complete = false;
    bool recovery_fallback = false;
};

// What the batch loop asks of a top-level batch beyond collecting it, and what it learns.
struct TopLevel {
    // Missing jobs of a partial answer may wait for the next batch (keys of those that already
    // waited once, which are asked again at once when missing again).
    bool may_carry = false;
    std::unordered_set<std::string> carried_keys;
    // Out: the jobs left for the next batch.
    std::vector<Job> carry;
    // Out: no answer held a value that could be matched; nothing of the batch was stored.
    bool unmatched = false;
    bool not_forecast = false;  // ... because no answer was a forecast even after validation
    std::string endpoint;       // the answering endpoint, when there was an answer
    Json shape;                 // the last answer's summary
};

// Direct's answers stopped making sense: the run ends rather than grind the list down.
class AnswersNotUnderstood : public std::runtime_error {
  public:
    AnswersNotUnderstood(const std::string& message, Json shape_)
        : std::runtime_error(message), shape(std::move(shape_)) {}
    Json shape;  // the last answer's summary
};

// Consecutive top-level batches without a matched value after which the run stops.
inline constexpr int UNMATCHED_BATCHES_LIMIT = 3;

// Default limit of one form post or script fetch inside the page is the page's; these are ours.
inline constexpr double FORECAST_PAGE_TIMEOUT_MS = 120000;

class Run {
  public:
    Run(const RunSettings& settings, RunEnvironment& env);

    // The whole run: set-up, browser, modes, the way out and the closing steps.
    void execute();

    // ---- recursive batch collection ----
    // `top` only for a top-level batch whose loop handles carried and unmatched jobs.
    BatchOutcome collect_adaptive(std::span<const Job> batch, int depth = 0,
                                  TopLevel* top = nullptr);
    ForecastResponse measured_forecast(const std::vector<std::string>& queries, long long chars,
                                       int depth, bool after_validation = false);

    // ---- manual hand-off ----
    // Waits for the user to pass a check; the fresh CSRF token and endpoint candidates.
    std::pair<std::string, std::vector<std::string>> wait_manual_auth_or_captcha(
        const std::string& reason, const CaptchaRequired* captcha);
    void prepare_manual_check_page(const std::string& challenge_url = "");
    bool click_show_result_once();
    Json visible_challenge_snapshot(const std::string& phase);
    void cooldown_countdown(double seconds);
    void sleep_interruptible(double seconds);

    // For tests that drive pieces of a run without execute().
    void attach_page(Page* page, ForecastSite* site) {
        page_ = page;
        site_ = site;
        site_base_ = site->ledger();
    }
    void set_session(std::string token, std::vector<std::string> endpoints) {
        take_session({std::move(token), std::move(endpoints)});
    }
    const std::vector<std::string>& endpoints() const { return endpoints_; }
    const RunMetrics& metrics() const { return metrics_; }
    RunMetrics& metrics() { return metrics_; }
    const std::unordered_set<std::string>& ok_keys() const { return ok_keys_; }
    const std::unordered_set<std::string>& error_keys() const { return error_keys_; }
    const std::string& token() const { return token_; }
    // What the run has logged and not yet committed goes into the file now (tests that drive
    // pieces of a run read it there).
    void commit_waiting() { journal_.commit(); }

  private:
    void set_up();
    void start_browser();
    // The log line, status line and host call that begin a region of several.
    void announce_region();
    void collect_mode(Mode mode);
    void apply_sizing(const JobBatch& part, const BatchOutcome& outcome, int target_size,
                      std::size_t& index);
    void normal_end();
    void stopped(const std::string& message);
    // text: what the window's line says; detail: the failure's whole text (`last_error`);
    // status: replaces the window's usual status line for a failure when given.
    void failed(const std::string& text, const std::string& detail, const std::string& trace,
                const std::string& status = "");
    void failed(const std::exception& error, const std::string& where);
    void queue_metrics();
    void add_cost(std::atomic<long long> RunCost::*counter, double since);
    void close_browser();

    // The candidate order: the one that answered first, those that answered 404 last.
    void learn_endpoints(const std::string* answered);
    void order_endpoints();
    void take_session(std::pair<std::string, std::vector<std::string>> session);
    bool needs_validation(const std::vector<std::string>& queries) const;
    void validate(const std::vector<std::string>& queries);
    // Request counts and rates into the metrics record.
    void settle_requests();
    // Batches left unmatched, collected as if their answer had just come.
    void collect_unmatched();
    // Keeps an unmatched top-level batch for later; the breaker when too many come in a row.
    void set_aside_unmatched(std::span<const Job> jobs, const TopLevel& top);
    struct Unmatched {
        std::vector<Job> jobs;
        bool not_forecast = false;
        std::string endpoint;
    };

    void check_stop(const char* message);
    // Commits the results of one answer, with every row waiting, in one transaction; only then
    // are they counted and shown. A refused commit throws StorageFailure and counts nothing.
    void store_answer(const std::vector<ResultRow>& rows);
    ResultRow ok_row(const Job& job, long long value, const std::string& endpoint) const;
    void store_error(const Job& job, const std::string& error, const std::string& endpoint);
    void diagnostic(const std::string& kind, const Json& payload);
    // Writes the state (and whatever waits) at once. Throws std::logic_error for a change the
    // project's states do not allow (a fault of the run, never of the user).
    void set_state(ProjectState state);
    // The same, with the next commit.
    void queue_state(ProjectState state);
    // Every wait of the run: what it has logged goes into the file first.
    bool wait(Event* wake, double seconds);
    void progress(long long batch_phrases = 0, long long batch_chars = 0);
    long long recount_done();
    // Makes region `index` of the run the one collected: its targets and keys become targets_,
    // ok_keys_ and error_keys_, and the previous one's go back to its leg.
    void enter_leg(std::size_t index);
    void log(const std::string& message, const std::string& level = "INFO");

    const RunSettings settings_;
    RunEnvironment& env_;
    RunHost& host_;
    Clock& clock_;
    std::vector<int> ladder_;
    long long prior_max_ = 0;
    RunMetrics metrics_;
    JobList jobs_;  // every job of the run's modes; targets_ point into it
    std::vector<Job> targets_;
    std::unordered_set<std::string> ok_keys_;
    std::unordered_set<std::string> error_keys_;
    long long done_ = 0;
    long long total_ = 0;
    // One leg per region, in run order. The leg being collected keeps its own in targets_,
    // ok_keys_ and error_keys_ (its entry here is empty meanwhile), so the batch code sees one
    // region at a time.
    struct Leg {
        long long region = 0;
        std::vector<Job> targets;
        std::unordered_set<std::string> ok_keys;
        std::unordered_set<std::string> error_keys;
    };
    std::vector<Leg> legs_;
    std::size_t leg_ = 0;
    bool leg_entered_ = false;
    long long region_ = 0;  // the region being collected

    // Every write of the run, in order, on this thread.
    RunJournal journal_;
    // The window writes "running" before the run starts.
    ProjectState state_ = ProjectState::Running;
    std::unique_ptr<BrowserSession> session_;
    std::unique_ptr<ForecastSite> own_site_;
    Page* page_ = nullptr;
    ForecastSite* site_ = nullptr;
    std::string token_;
    std::vector<std::string> endpoints_;
    std::string answered_endpoint_;
    std::vector<std::string> dead_endpoints_;
    bool validation_demanded_ = false;
    std::unordered_set<std::string> validated_;
    // Navigations and clicks of the run itself (the site counts its own requests).
    RequestLedger own_requests_;
    RequestLedger site_base_;
    // Top-level batches in a row without a matched value, kept until the run knows better.
    std::vector<Unmatched> unmatched_;
    Json unmatched_shape_;
    // The hand-off under way: its stage ("" when none) and the run's CAPTCHA count at its start.
    std::string challenge_stage_;
    int challenge_number_ = 0;
    // Where the run is, for the trace of a failure.
    std::string where_ = "подготовка запуска";
};

// The last answer's shape in one line of a failure's trace: its members, entries and first entry.
std::string answer_shape_line(const Json& summary);
// Code points of queries joined by newlines.
long long text_chars_of(std::span<const Job> jobs);

// Text of a failure as stored and logged: its first line only (a page script's stack stays out).
std::string failure_text(const std::exception& error);
// The whole text of a failure, a browser call's log included, for the trace and `last_error`.
std::string failure_detail(const std::exception& error);

}  // namespace tallyfern
