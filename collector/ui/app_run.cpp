// Run control and the manual hand-off's side of the window: starting and stopping runs, the
// manual-check panel and its buttons, the alert, and the end of a run.
#include <fmt/format.h>

#include <optional>
#include <thread>

#include "collector/core/timestamps.h"
#include "collector/engine/run_start.h"
#include "collector/session/regions.h"
#include "collector/session/run_session.h"
#include "collector/session/start_plan.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"
#include "collector/ui/run_host.h"

namespace tallyfern {

void App::start_parsing() {
    _start("pending");
}

void App::resume_parsing() {
    _start("resume");
}

void App::retry_errors() {
    _start("errors");
}

void App::test_parsing() {
    _start("test5");
}

void App::_start(const std::string& kind) {
    // Closing (waiting for an export to end) starts nothing new.
    if (running() || loading_ || close_confirmed_ || run_session().active()) return;
    if (!_remote_gate_ok()) return;
    if (project_.keywords().empty()) {
        dialogs_->show_warning(this, QStringLiteral("Нет запросов"),
                               QStringLiteral("Добавьте хотя бы один запрос."));
        return;
    }
    Json settings;
    try {
        settings = current_settings(true);
    } catch (const SettingsError& error) {
        dialogs_->show_error(this, QStringLiteral("Параметры"), qs(error.what()));
        return;
    }
    if (!ensure_project()) return;

    const std::vector<Mode> modes =
        modes_from_names(settings["modes"].get<std::vector<std::string>>());
    const std::vector<long long> regions = settings_regions(settings);
    if (regions.size() <= 1 && !large_list(modes.size())) {
        reload_results_for_current_settings();
        launch_run(
            kind, settings,
            prepare_run(kind, project_.jobs(modes), project_.results(), project_.keywords()));
        return;
    }
    // A million keywords take a second or more to plan, and their results of another region or
    // period several to read; so do every region's results. That happens on the planner's
    // thread, and the list and the results stay as they are meanwhile, as while loading.
    const ResultsSignature shown(shown_region(settings), settings["period"].get<std::string>());
    if (project_.holds_file_results(shown)) reload_results_for_current_settings();
    StartBasis basis = start_basis(project_, kind, modes, regions, shown);
    start_planning([this, basis = std::move(basis), settings](std::stop_token) {
        return take_planned_start(basis, settings, plan_start(basis, project_));
    });
}

BackgroundTask::Completion App::take_planned_start(const StartBasis& basis, Json settings,
                                                   PlannedStart planned) {
    return [this, kind = basis.kind, settings = std::move(settings), modes = basis.modes,
            sig = basis.shown, planned = std::move(planned)] {
        if (planned.fresh) {
            project_.take_results(*planned.fresh, planned.fresh_read, sig);
            refresh_all_rows();
        }
        // The jobs are the list's until it changes, which it could not meanwhile; with the
        // counts made beside them, releasing the window counts nothing again.
        if (planned.prepared) {
            project_.cache().set_jobs(modes, planned.prepared->plan.jobs);
            project_.cache().set_counts(modes, planned.counts);
        }
        set_loading(false);
        if (destroyed_) return;
        if (!planned.prepared) {
            dialogs_->show_error(this, QStringLiteral("Парсинг"), qs(planned.failure));
            return;
        }
        launch_run(kind, settings, std::move(*planned.prepared));
    };
}

void App::start_planning(std::function<BackgroundTask::Completion(std::stop_token)> job) {
    const bool started = work_->planner().start(std::move(job));
    // The hold is in place before anything else runs on this thread; a refused plan leaves the
    // window as it was and says so.
    if (started) {
        set_loading(true, QStringLiteral("Готовлю запуск…"));
    } else {
        log(BUSY_REFUSAL, "WARN");
    }
}

void App::launch_run(const std::string& kind, const Json& settings, PreparedRun prepared) {
    if (prepared.plan.target.empty()) {
        const RunKind& info = run_kind(kind);
        dialogs_->show_info(this, qs(std::string(info.empty_title)),
                            qs(std::string(info.empty_text)));
        return;
    }

    // A failure here (a locked project file, say) reaches the handler's guard; no run starts.
    const auto db = project();
    StartedRun run = begin_run(*db, kind, settings, std::move(prepared));
    RunSession& session = run_session();
    session.set_region(run.first_region);
    session.stop_event().clear();
    session.set_started_at(SystemClock().wall());
    set_progress_value(0.0);
    progress_->set_stats(qs(initial_run_stats(run.target_size)));
    set_controls_running(true);
    for (const auto& line : run.opening_lines) log(line);

    session.start(std::move(run.settings), std::move(run.keywords), db);
}

void App::stop() {
    if (!running()) return;
    // The line and the status first: the run may end at once and its own status must win.
    log(STOP_REQUESTED_LINE, "WARN");
    set_status("Остановка после текущей операции…");
    run_session().stop_event().set();
}

void App::run_finished() {
    run_session().finished();
    run_session().set_region(std::nullopt);
    set_controls_running(false);
    ui([this] {
        reload_results_for_current_settings();
        update_resume_state();
    });
}

// ---------------------------------------------------------------- the manual-check panel

void App::set_manual_challenge_waiting(bool waiting, const std::string& stage, int number) {
    run_session().set_waiting_manual_check(waiting);
    ui([this, waiting, stage, number] {
        if (waiting) {
            hand_off_->show_waiting(qs(manual_check_title(stage, number)));
        } else {
            hand_off_->hide_waiting();
        }
    });
}

void App::manual_check_not_ready(const std::string& detail) {
    if (!run_session().waiting_manual_check()) return;
    hand_off_->set_confirm_enabled(true);
    hand_off_->set_detail(qs(detail));
}

void App::notify_manual_challenge() {
    ui([this] {
        seams_.attention->sound();
        seams_.attention->flash(this);
    });
}

void App::request_show_browser() {
    if (!run_session().waiting_manual_check()) return;
    run_session().show_browser_event().set();
    set_status("Показываю Chromium с ручной проверкой…");
}

void App::manual_challenge_completed() {
    if (!run_session().waiting_manual_check()) return;
    log(MANUAL_CHECK_CONFIRMED_LINE);
    hand_off_->set_confirm_enabled(false);
    hand_off_->set_detail(
        QStringLiteral("Проверяю доступ к Direct… Если проверка ещё активна, кнопка снова "
                       "включится."));
    run_session().manual_resume_event().set();
}

}  // namespace tallyfern
