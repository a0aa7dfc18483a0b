// Starting and owning a collection run, the same for the window and the commands: the plan's
// target as the worker takes it, the run's start written into the project, the seams a run is
// made of, and the thread the worker runs on (owned and joined here, never detached).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/core/project_db.h"
#include "collector/engine/engine.h"
#include "collector/engine/event.h"
#include "collector/engine/run_start.h"

namespace tallyfern {

// What a run needs from the list and the results, made on whichever thread plans it.
struct PreparedRun {
    RunPlan plan;
    std::vector<std::string> target_keys;  // empty when the target is every job
    std::shared_ptr<const std::vector<std::string>> keywords;
    RegionTargets regions;  // a run over several regions: each one's targets
};
PreparedRun prepare_run(const std::string& kind, std::shared_ptr<const JobList> jobs,
                        const ResultMap& results, const std::vector<std::string>& keywords);

// A run about to start: what the worker gets and what is shown first.
struct StartedRun {
    std::string run_id;
    RunSettings settings;
    std::shared_ptr<const std::vector<std::string>> keywords;
    std::size_t target_size = 0;
    std::optional<long long> first_region;  // a run over several regions: the one it starts with
    double batch_delay = 1.0;
    double challenge_cooldown = 30.0;
    std::vector<std::string> opening_lines;  // all "INFO"
};
// Writes the run's start into the project (settings, state "running", start time, run id and
// kind) and makes the worker's settings from the plan, whose target must not be empty. Throws
// what ProjectDB throws (a locked file, say); no run has started then.
StartedRun begin_run(const ProjectDB& db, const std::string& kind, const Json& settings,
                     PreparedRun prepared);

// What a run is made of besides its settings; tests replace the pieces to run without a browser
// or real waits.
struct RunSeams {
    std::shared_ptr<Clock> clock;
    std::function<LaunchOptions()> launch_options;
    BrowserSessionFactory open_browser;
    ForecastSiteFactory make_site;
    std::string profile_display;
    std::shared_ptr<RunCost> cost;  // none: the run keeps no cost figures
};
// The real ones: the system clock, the run's browser profile and Chromium, the Direct site.
RunSeams default_run_seams();

// The manual-check panel's title: "Требуется ручная проверка Яндекса #N • этап: S".
std::string manual_check_title(const std::string& stage, int number);
// The log line of the user saying the check is passed.
inline constexpr const char* MANUAL_CHECK_CONFIRMED_LINE =
    "Получено подтверждение пользователя: проверка пройдена. Проверяю доступ к Direct…";
// The log line of a stop the user asked for (the Stop button, Ctrl+C).
inline constexpr const char* STOP_REQUESTED_LINE =
    "Получена команда остановки. Завершаю текущую операцию и сохраняю проект…";

// The run's worker thread.
class RunThread {
  public:
    RunThread() = default;
    // Ends a run that is still going (see shutdown).
    ~RunThread();
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Starts the worker for one run; a previous run's thread must be finished.
    void start(RunSettings settings, RunHost& host, RunEvents events, const RunSeams& seams,
               std::shared_ptr<const std::vector<std::string>> keywords,
               std::shared_ptr<ProjectDB> project);
    // Whether a worker thread exists that has not been joined.
    bool active() const { return thread_.joinable(); }
    // The run said it ended (run_ended): its thread is about to return.
    void finished();
    // Raises the stop, abandons every waiting browser call, waits for the worker.
    void shutdown();
    // shutdown() in two steps, so other work can be stopped between them.
    void request_end();
    void join();
    // Wakes every waiting browser call of the run (the run then ends as stopped or failed).
    void cancel_browser();

  private:
    std::unique_ptr<SessionCanceller> canceller_;
    std::unique_ptr<RunEnvironment> env_;
    RunSeams seams_;
    std::thread thread_;
};

// A window's collection run: the events its worker waits on, the flags both sides read, the
// manual check's state, the seams a run is made of, the region it reports now and the worker's
// thread, which it owns and joins. The flags are set on the window's thread and read anywhere.
class RunSession {
  public:
    // host: where the run reports (the window's, posting to its thread); it outlives the session.
    explicit RunSession(RunHost& host);
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    Event& stop_event() { return stop_; }
    Event& manual_resume_event() { return manual_resume_; }
    Event& show_browser_event() { return show_browser_; }

    // A run is under way (from its start until its end has reached the window).
    bool running() const { return running_; }
    void set_running(bool running) { running_ = running; }
    // The run waits for the user to pass a manual check.
    bool waiting_manual_check() const { return waiting_manual_check_; }
    void set_waiting_manual_check(bool waiting) { waiting_manual_check_ = waiting; }
    // When the run started (seconds since the epoch; 0: none yet), for the speed shown.
    double started_at() const { return started_at_; }
    void set_started_at(double seconds) { started_at_ = seconds; }
    // A run over several regions: the one it reports now.
    std::optional<long long> region() const { return region_; }
    void set_region(std::optional<long long> region) { region_ = region; }

    // What the next run is made of; tests replace the pieces.
    RunSeams& seams() { return seams_; }

    // Starts the worker for one run; the previous run's thread must be finished.
    void start(RunSettings settings, std::shared_ptr<const std::vector<std::string>> keywords,
               std::shared_ptr<ProjectDB> project);
    // Whether a worker thread exists that has not been joined.
    bool active() const { return thread_.active(); }
    // The run said it ended: its thread is about to return.
    void finished() { thread_.finished(); }
    // Raises the stop, abandons every waiting browser call, waits for the worker; in two steps,
    // so other work can be stopped between them.
    void request_end() { thread_.request_end(); }
    void join() { thread_.join(); }
    void shutdown() { thread_.shutdown(); }

  private:
    RunHost& host_;
    Event stop_;
    Event manual_resume_;
    Event show_browser_;
    std::atomic<bool> running_{false};
    std::atomic<bool> waiting_manual_check_{false};
    std::atomic<double> started_at_{0.0};
    std::optional<long long> region_;
    RunSeams seams_;
    // Last: destroyed first, so a run still going is ended while everything above is there.
    RunThread thread_;
};

}  // namespace tallyfern
