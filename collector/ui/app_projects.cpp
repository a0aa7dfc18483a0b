// Projects: new, open, save, save as, the project label, the stored log and the run history.
#include <fmt/format.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "collector/core/config.h"
#include "collector/core/identity.h"
#include "collector/core/phrases.h"
#include "collector/core/timestamps.h"
#include "collector/session/project_session.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"
#include "collector/ui/results_model.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

const std::vector<FileType>& project_save_types() {
    static const std::vector<FileType> types = {
        {QStringLiteral("Tallyfern Project"), QStringLiteral("*.tfproj")}};
    return types;
}

const std::vector<FileType>& project_open_types() {
    static const std::vector<FileType> types = {
        {QStringLiteral("Tallyfern Project"), QStringLiteral("*.tfproj")},
        {QStringLiteral("Все файлы"), QStringLiteral("*.*")}};
    return types;
}

Json field(const Json& record, const char* key) {
    const auto it = record.find(key);
    // A missing key and a stored null look the same to the callers, which test with is_null or
    // truthy.
    return it == record.end() ? Json() : *it;
}

QString cell_text(const Json& v) {
    // Null becomes an empty cell. Whole numbers, arrays and objects fall through to the last line
    // and appear as JSON text.
    if (v.is_null()) return {};
    if (v.is_string()) return qs(v.get<std::string>());
    if (v.is_number_float()) return qs(format_real(v.get<double>()));
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return qs(dump_json(v));
}

// The first truthy of the fields, else `fallback`.
Json first_of(const Json& record, std::initializer_list<const char*> keys, Json fallback) {
    for (const char* key : keys)
        if (Json v = field(record, key); json_truthy(v)) return v;
    return fallback;
}

}  // namespace

void App::load_last_project_hint() {
    const Json config = load_config();
    const auto it = config.find("last_project");
    if (it == config.end() || !it->is_string()) return;
    const fs::path p = qstring_to_path(qs(it->get<std::string>()));
    std::error_code ec;
    if (p.empty() || !fs::is_regular_file(p, ec)) return;
    header_->set_project_text(QStringLiteral("Последний проект: %1 (нажмите «Открыть проект»)")
                                  .arg(path_to_qstring(p.filename())));
}

// False means that there is still no project: the dialog was cancelled, the saving failed, or the
// window was busy. Callers that need a project have to stop then.
bool App::ensure_project() {
    if (project_open()) return true;
    return save_project_as();
}

void App::new_project() {
    if (running() || loading_) return;
    if (project_.keywords().empty() && !project_open()) {
        progress_->set_status(QStringLiteral(
            "Уже открыт пустой новый проект. Добавьте запросы или откройте сохранённый проект."));
        dialogs_->show_info(this, QStringLiteral("Новый проект"),
                            QStringLiteral("Сейчас уже открыт пустой новый проект. Добавьте "
                                           "запросы, затем сохраните его.\n\nКнопка очищает "
                                           "текущий проект, когда в нём уже есть данные."));
        return;
    }
    if (!project_.keywords().empty() &&
        !dialogs_->ask_yes_no(this, QStringLiteral("Новый / очистить проект"),
                              QStringLiteral("Очистить текущий список и начать новый проект? Все "
                                             "несохранённые изменения будут потеряны.")))
        return;
    project_.close_file();
    project_.clear();
    table_->model().reset_rows();
    clear_log_view();
    set_progress_value(0.0);
    progress_->set_stats(QStringLiteral(
        "Всего: 0 | Готово: 0 | Осталось: 0 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —"));
    progress_->set_status(QStringLiteral("Новый проект. Добавьте запросы и сохраните проект."));
    header_->set_project_text(QStringLiteral("Проект: не сохранён"));
    table_->set_count(0);
}

QString App::default_project_file_name() const {
    if (const auto& path = project_.path())
        return path_to_qstring(path->stem()) + QStringLiteral(".tfproj");
    return QStringLiteral("Tallyfern_") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm")) +
           QStringLiteral(".tfproj");
}

bool App::save_project_as() {
    if (running() || loading_) return false;
    QString chosen = dialogs_->ask_save_file(
        this, QStringLiteral("Сохранить проект Tallyfern"), path_to_qstring(projects_dir()),
        default_project_file_name(), QStringLiteral("tfproj"), project_save_types());
    if (chosen.isEmpty()) return false;
    fs::path target = qstring_to_path(chosen);
    if (!target.has_extension()) target += ".tfproj";
    try {
        // Invalid parameters fail before any file is made or changed.
        const Json settings = current_settings(false);
        project_.save_as(target, settings, LOCK_PROGRAM_WINDOW);
        update_project_label();
        update_config([&](Json& config) { config["last_project"] = path_utf8(target); });
        log("Проект сохранён: " + path_utf8(target));
        return true;
    } catch (const std::exception& e) {
        dialogs_->show_error(this, QStringLiteral("Сохранение проекта"),
                             qs(shown_failure(e.what())));
        return false;
    }
}

void App::save_project() {
    if (running() || loading_) return;
    if (!project_open()) {
        save_project_as();
        return;
    }
    try {
        persist_project_state();
        log("Проект сохранён.");
        set_status("Проект сохранён.");
    } catch (const std::exception& e) {
        dialogs_->show_error(this, QStringLiteral("Сохранение проекта"),
                             qs(shown_failure(e.what())));
    }
}

void App::persist_project_state() {
    if (project_.is_open()) project_.store(current_settings(false));
}

void App::open_project() {
    if (running() || loading_) return;
    const QString chosen =
        dialogs_->ask_open_file(this, QStringLiteral("Открыть проект Tallyfern"),
                                path_to_qstring(projects_dir()), project_open_types());
    if (chosen.isEmpty()) return;
    const fs::path path = qstring_to_path(chosen);
    // Reading a large project takes seconds: it happens on the loader's thread, and the window
    // takes the result in one step, so until then everything stays as it was.
    const SettingsInput window = settings_input();
    // The file this window has open already keeps its lock.
    const bool reopening = project_.is_file(path);
    auto job = [this, path, window, reopening](std::stop_token stop) -> BackgroundTask::Completion {
        try {
            ProjectLock lock =
                reopening ? ProjectLock() : ProjectLock::acquire(path, LOCK_PROGRAM_WINDOW);
            auto loaded =
                load_project(path, window, stop, [this](const std::string& stage, double percent) {
                    ui([this, stage, percent] {
                        if (!loading_) return;
                        progress_->set_status(qs(stage));
                        set_progress_value(percent);
                    });
                });
            if (!loaded) return [this] { set_loading(false); };
            loaded->lock = std::move(lock);
            auto shared = std::make_shared<LoadedProject>(std::move(*loaded));
            return [this, shared, reopening] {
                if (!reopening) project_.hold_lock(std::move(shared->lock));
                apply_loaded_project(*shared);
            };
        } catch (const std::exception& e) {
            return [this, message = std::string(e.what())] {
                set_loading(false);
                dialogs_->show_error(this, QStringLiteral("Открытие проекта"),
                                     qs(shown_failure(message)));
            };
        }
    };
    const bool started = work_->loader().start(std::move(job));
    // The hold is in place before anything else runs on this thread.
    if (started) {
        set_loading(true);
    } else {
        log(BUSY_REFUSAL, "WARN");
    }
}

void App::apply_loaded_project(LoadedProject& loaded) {
    set_loading(false);
    // Swapped, not copied: the previous project's lists leave with `loaded` and are freed
    // off the GUI thread below.
    const fs::path path = loaded.path;
    // The loader's counts hold for the new list and results; the settings' signals below may
    // already ask for them, which would count a million keywords again.
    project_.take_loaded(loaded);
    apply_settings(loaded.settings);
    table_->model().reset_rows();
    refresh_all_rows();
    table_->set_count(project_.keywords().size());
    // The loader's counts cover every listed region.
    project_.cache().set_counts(loaded.count_modes, loaded.counts);
    clear_log_view();
    if (!loaded.log_text.isEmpty()) append_log_view(ss(loaded.log_text));
    update_project_label();
    auto old = std::make_shared<LoadedProject>(std::move(loaded));
    retire(old);

    // A configuration that cannot be written is reported, but the project is open by now
    // and an interrupted run must still be recovered.
    std::string config_error;
    try {
        update_config([&](Json& config) { config["last_project"] = path_utf8(path); });
    } catch (const std::exception& e) {
        config_error = e.what();
    }
    try {
        // A run cut off between its last stored value and its last word has nothing left to
        // do: it is finished, and no box sends the user to a button that is off.
        const std::optional<ProjectState> now =
            recover_interrupted_run(*project(), old->state, run_counts().pending == 0);
        if (now == ProjectState::Complete) {
            log(RECOVERED_COMPLETE_LINE, "INFO");
        } else if (now == ProjectState::PausedRecovered) {
            log(RECOVERED_RUN_LINE, "WARN");
            dialogs_->show_info(
                this, QStringLiteral("Восстановление проекта"),
                QStringLiteral("Обнаружен незавершённый запуск (например, программа или Windows "
                               "были закрыты).\n\nУспешные значения уже сохранены. Нажмите "
                               "«Продолжить незавершённое», чтобы продолжить без повторного "
                               "сбора готовых данных."));
        }
    } catch (const std::exception& e) {
        dialogs_->show_error(this, QStringLiteral("Открытие проекта"), qs(shown_failure(e.what())));
    }
    log("Открыт проект: " + path_utf8(path));
    set_status(fmt::format("Проект открыт. Запросов: {}", project_.keywords().size()));
    update_resume_state();
    if (!config_error.empty())
        dialogs_->show_error(this, QStringLiteral("Открытие проекта"), qs(config_error));
}

void App::set_loading(bool on, const QString& status) {
    // The status line and the bar show the reading meanwhile and get their values back after.
    const bool ending = !on && loading_;
    if (on && !loading_) {
        status_before_loading_ = progress_->status();
        progress_before_loading_ = progress_->value();
        QWidget* focused = QApplication::focusWidget();
        focus_before_loading_ = focused && isAncestorOf(focused) ? focused : nullptr;
    } else if (ending) {
        progress_->set_status(status_before_loading_);
        set_progress_value(progress_before_loading_);
    }
    loading_ = on;
    toolbar_->set_project_actions_enabled(!on && !running());
    table_->set_delete_enabled(!on && !running());
    table_->set_chooser_enabled(!on && !running());
    if (on) {
        run_row_->disable_collect();
        progress_->set_status(status);
    } else if (!running()) {
        run_row_->set_start_enabled(remote_.collection_allowed());
        update_resume_state();
    }
    // In a window that is not active (a message box is up) Qt keeps it for when it is again.
    if (ending && focus_before_loading_ && focus_before_loading_->isEnabled())
        focus_before_loading_->setFocus(Qt::OtherFocusReason);
    if (ending) focus_before_loading_ = nullptr;
}

void App::retire(std::shared_ptr<LoadedProject> old) {
    auto job = [old](std::stop_token) mutable -> BackgroundTask::Completion {
        old.reset();
        return {};
    };
    const bool started = work_->retired().start(std::move(job));
    // Still freeing the previous one: this one is freed here instead.
    if (!started) old.reset();
}

void App::wait_for_loading() {
    work_->loader().wait();
    work_->planner().wait();
    while (loading_) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

void App::update_project_label() {
    const auto& path = project_.path();
    header_->set_project_text(path ? QStringLiteral("Проект: ") + path_to_qstring(path->filename())
                                   : QStringLiteral("Проект: не сохранён"));
}

void App::load_project_logs() {
    clear_log_view();
    const auto p = project_.open_db();
    if (!p) return;
    const QString text = format_log_rows(p->load_logs(3000));
    if (!text.isEmpty()) append_log_view(ss(text));
}

void App::show_run_history() {
    const auto p = project_.open_db();
    if (!p) {
        dialogs_->show_info(this, QStringLiteral("История запусков"),
                            QStringLiteral("Сначала откройте или сохраните проект."));
        return;
    }
    std::vector<Json> runs;
    try {
        runs = p->run_history(100);
    } catch (const std::exception& e) {
        dialogs_->show_error(this, QStringLiteral("История запусков"), QString::fromUtf8(e.what()));
        return;
    }
    if (runs.empty()) {
        dialogs_->show_info(this, QStringLiteral("История запусков"),
                            QStringLiteral("В проекте пока нет завершённых запусков с метриками."));
        return;
    }
    auto* window = new QWidget(this, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("История запусков — ") +
                           path_to_qstring(project_.path()->filename()));
    window->resize(1420, 480);
    auto* layout = new QVBoxLayout(window);
    auto* table = new QTreeWidget(window);
    table->setObjectName(QStringLiteral("run_history_table"));
    table->setRootIsDecorated(false);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const std::vector<std::pair<QString, int>> columns = {{QStringLiteral("Начало"), 170},
                                                          {QStringLiteral("Тип"), 100},
                                                          {QStringLiteral("Run ID"), 115},
                                                          {QStringLiteral("Состояние"), 120},
                                                          {QStringLiteral("Цель"), 90},
                                                          {QStringLiteral("Forecast"), 80},
                                                          {QStringLiteral("CAPTCHA"), 75},
                                                          {QStringLiteral("Макс. пачка"), 110},
                                                          {QStringLiteral("Завершение"), 170},
                                                          {QStringLiteral("Запросов"), 80},
                                                          {QStringLiteral("Запросов на 1000"), 120},
                                                          {QStringLiteral("CAPTCHA на 1000"), 115}};
    QStringList headings;
    for (const auto& c : columns) headings << c.first;
    table->setHeaderLabels(headings);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        table->header()->resizeSection(i, columns[static_cast<size_t>(i)].second);
        table->headerItem()->setTextAlignment(i, Qt::AlignCenter);
    }
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        const Json& m = *it;
        QString state = QStringLiteral("unknown");
        if (json_truthy(field(m, "finished_at")))
            state = QStringLiteral("complete");
        else if (json_truthy(field(m, "stopped_at")))
            state = QStringLiteral("stopped");
        else if (json_truthy(field(m, "error_at")))
            state = QStringLiteral("error");
        const Json kind = field(m, "run_kind");
        const QStringList cells = {
            cell_text(field(m, "started_at")),
            kind.is_null() ? QStringLiteral("normal") : cell_text(kind),
            cell_text(field(m, "run_id")),
            state,
            cell_text(first_of(m, {"target_jobs", "total_jobs"}, "")),
            cell_text(field(m, "logical_forecast_calls").is_null()
                          ? Json(0)
                          : field(m, "logical_forecast_calls")),
            cell_text(field(m, "captcha_events").is_null() ? Json(0) : field(m, "captcha_events")),
            cell_text(field(m, "max_direct_batch_phrases").is_null()
                          ? Json(0)
                          : field(m, "max_direct_batch_phrases")),
            cell_text(first_of(m, {"finished_at", "stopped_at", "error_at"}, "")),
            // Runs recorded before requests were counted leave these empty.
            cell_text(field(m, "requests")),
            cell_text(field(m, "requests_per_1000_values")),
            cell_text(field(m, "captchas_per_1000_values")),
        };
        auto* item = new QTreeWidgetItem(table, cells);
        for (int i = 0; i < cells.size(); ++i) item->setTextAlignment(i, Qt::AlignCenter);
    }
    layout->addWidget(table);
    run_history_window_ = window;
    window->show();
}

}  // namespace tallyfern
