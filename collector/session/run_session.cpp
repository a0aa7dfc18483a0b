#include "collector/session/run_session.h"

#include <fmt/format.h>

#include "collector/browser/profile.h"
#include "collector/core/timestamps.h"

namespace tallyfern {

PreparedRun prepare_run(const std::string& kind, std::shared_ptr<const JobList> jobs,
                        const ResultMap& results, const std::vector<std::string>& keywords) {
    PreparedRun prepared;
    prepared.plan = plan_run(kind, std::move(jobs), results);
    if (prepared.plan.target.empty()) return prepared;
    // The run's target reaches it as job keys, except a target of every job, which goes as no
    // list (the run reads that as every job): a fresh list of a million keywords would pass
    // three million keys.
    if (prepared.plan.target.size() != prepared.plan.jobs->size()) {
        prepared.target_keys.reserve(prepared.plan.target.size());
        for (const Job& job : prepared.plan.target) prepared.target_keys.push_back(job.key());
    }
    prepared.keywords = std::make_shared<const std::vector<std::string>>(keywords);
    return prepared;
}

StartedRun begin_run(const ProjectDB& db, const std::string& kind, const Json& settings,
                     PreparedRun prepared) {
    StartedRun run;
    run.run_id = make_run_id();
    // The keys skip the settings' dictionary: it would copy each twice.
    run.settings = RunSettings::from_json(make_worker_settings(settings, run.run_id, kind, {}));
    run.settings.target_job_keys = std::move(prepared.target_keys);
    if (!prepared.regions.regions.empty()) {
        run.first_region = prepared.regions.regions.front();
        run.settings.regions = std::move(prepared.regions.regions);
        run.settings.region_target_keys = std::move(prepared.regions.keys);
    }
    run.target_size = prepared.plan.target.size();
    run.batch_delay = settings["batch_delay"].get<double>();
    run.challenge_cooldown = settings["challenge_cooldown"].get<double>();
    run.opening_lines =
        opening_log_lines(prepared.plan, kind, run.run_id, prepared.keywords->size(), settings,
                          run.batch_delay, run.challenge_cooldown);
    run.keywords = std::move(prepared.keywords);

    db.set_meta("settings", settings);
    db.set_state(ProjectState::Running);
    db.set_meta("last_run_started_at", now_iso());
    db.set_meta("last_run_id", run.run_id);
    db.set_meta("last_run_kind", kind);
    return run;
}

std::string manual_check_title(const std::string& stage, int number) {
    std::string title = "Требуется ручная проверка Яндекса";
    if (number != 0) title += fmt::format(" #{}", number);
    if (!stage.empty()) title += fmt::format(" • этап: {}", stage);
    return title;
}

RunSeams default_run_seams() {
    RunSeams seams;
    seams.clock = std::make_shared<SystemClock>();
    seams.launch_options = [] { return run_launch_options(PROFILE_DIR()); };
    seams.open_browser = launch_browser_session;
    seams.make_site = page_forecast_site;
    seams.profile_display = PROFILE_PATH_DISPLAY();
    return seams;
}

RunThread::~RunThread() {
    shutdown();
}

void RunThread::start(RunSettings settings, RunHost& host, RunEvents events, const RunSeams& seams,
                      std::shared_ptr<const std::vector<std::string>> keywords,
                      std::shared_ptr<ProjectDB> project) {
    if (thread_.joinable()) thread_.join();
    // The run keeps its own copy: a test may replace a seam while the run goes on.
    seams_ = seams;
    canceller_ = std::make_unique<SessionCanceller>();
    env_ = std::make_unique<RunEnvironment>(RunEnvironment{
        host,
        events,
        *seams_.clock,
        std::move(project),
        std::move(keywords),
        seams_.launch_options,
        seams_.open_browser,
        seams_.make_site,
        seams_.profile_display,
        canceller_.get(),
        seams_.cost.get(),
    });
    // Moved, not copied: a partial target of a million keywords carries millions of keys.
    thread_ = std::thread([this, settings = std::move(settings)] { worker(settings, *env_); });
}

void RunThread::finished() {
    if (thread_.joinable()) thread_.join();
}

void RunThread::cancel_browser() {
    if (canceller_) canceller_->cancel();
}

void RunThread::shutdown() {
    request_end();
    join();
}

void RunThread::request_end() {
    if (!thread_.joinable()) return;
    env_->events.stop.set();
    cancel_browser();
}

void RunThread::join() {
    if (thread_.joinable()) thread_.join();
}

RunSession::RunSession(RunHost& host) : host_(host), seams_(default_run_seams()) {}

void RunSession::start(RunSettings settings,
                       std::shared_ptr<const std::vector<std::string>> keywords,
                       std::shared_ptr<ProjectDB> project) {
    thread_.start(std::move(settings), host_, RunEvents{stop_, manual_resume_, show_browser_},
                  seams_, std::move(keywords), std::move(project));
}

}  // namespace tallyfern
