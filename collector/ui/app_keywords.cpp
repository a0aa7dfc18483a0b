// The window's collection settings, the keyword list and the results table.
#include <fmt/format.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <unordered_set>

#include "collector/core/jobs.h"
#include "collector/core/phrases.h"
#include "collector/io/phrase_files.h"
#include "collector/session/project_session.h"
#include "collector/session/regions.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"
#include "collector/ui/results_model.h"

namespace tallyfern {

namespace {

// Text made of nothing but whitespace counts as blank too.
bool is_blank(const QString& text) {
    return text.trimmed().isEmpty();
}

}  // namespace

// ---------------------------------------------------------------- settings

SettingsInput App::settings_input() const {
    return params_->input();
}

std::vector<Mode> App::selected_modes() const {
    // The leading :: is needed: inside this class the bare name would find the member itself and
    // not the free function.
    return modes_from_names(::tallyfern::selected_modes(settings_input()));
}

Json App::current_settings(bool require_modes) const {
    // May throw on input it cannot accept. Callers catch this themselves or, like
    // persist_project_state, let it pass to their own caller.
    return ::tallyfern::current_settings(settings_input(), require_modes);
}

void App::apply_settings(const Json& settings) {
    const auto in = settings_input_from(settings);
    if (!in) return;
    params_->apply(*in);
    sync_region_chooser(true);
}

// ---------------------------------------------------------------- adding and removing

void App::paste_clipboard() {
    if (running() || loading_) return;
    QString text;
    if (const QClipboard* cb = QGuiApplication::clipboard()) {
        // The plain text first, then the raw UTF-8 and byte forms some programs offer.
        text = cb->text();
        if (is_blank(text)) {
            if (const QMimeData* mime = cb->mimeData()) {
                const QString utf8 =
                    QString::fromUtf8(mime->data(QStringLiteral("text/plain;charset=utf-8")));
                text = !is_blank(utf8)
                           ? utf8
                           : QString::fromLatin1(mime->data(QStringLiteral("text/plain")));
            }
        }
    }
    if (is_blank(text)) {
        dialogs_->show_warning(this, QStringLiteral("Буфер обмена"),
                               QStringLiteral("Не удалось получить текст из буфера обмена. "
                                              "Скопируйте список запросов как обычный текст и "
                                              "нажмите кнопку ещё раз."));
        return;
    }
    add_keywords_in_background(
        [text] { return clean_phrases(ss(text)); },
        [this](const AddOutcome& outcome) {
            if (outcome.added > 0) {
                dialogs_->show_info(
                    this, QStringLiteral("Запросы добавлены"),
                    qs(fmt::format("Добавлено новых запросов: {}. Всего в проекте: {}.",
                                   outcome.added, project_.keywords().size())));
            } else {
                dialogs_->show_info(this, QStringLiteral("Запросы не добавлены"),
                                    QStringLiteral("Все запросы из буфера уже есть в текущем "
                                                   "проекте или являются пустыми строками."));
            }
        });
}

void App::load_file() {
    if (running() || loading_) return;
    const QString name = dialogs_->ask_open_file(
        this, QStringLiteral("Загрузить список запросов"), QString(),
        {{QStringLiteral("Списки запросов"), QStringLiteral("*.txt *.csv *.tsv *.xlsx")},
         {QStringLiteral("Все файлы"), QStringLiteral("*.*")}});
    if (name.isEmpty()) return;
    // The whole file is read before anything is added, so a bad file adds nothing.
    add_keywords_in_background(
        [path = qstring_to_path(name)] { return read_phrases_file(path); },
        [this, name](const AddOutcome& outcome) {
            if (!outcome.read_error.empty()) {
                dialogs_->show_error(this, QStringLiteral("Загрузка файла"),
                                     qs(outcome.read_error));
                return;
            }
            if (!outcome.not_stored.empty()) {
                // Loaded into the window but not into the project: say so instead of success.
                dialogs_->show_error(
                    this, QStringLiteral("Загрузка файла"),
                    qs(fmt::format(
                        "Запросы из файла добавлены в список, но не записаны в проект:\n{}",
                        outcome.not_stored)));
                return;
            }
            log(fmt::format("Загружен файл: {}. Исходных строк: {}", ss(name), outcome.read));
        });
}

void App::add_keywords_in_background(std::function<std::vector<std::string>()> read,
                                     std::function<void(const AddOutcome&)> done) {
    if (running() || loading_) return;
    std::shared_ptr<ProjectDB> db = project_.open_db();
    const std::vector<Mode> modes = selected_modes();
    // The window refuses every change of the list and the results while loading_ is set, so
    // the worker may read them; nothing else runs on this thread before the hold is in place.
    auto job = [this, read = std::move(read), done = std::move(done), db,
                modes](std::stop_token) -> BackgroundTask::Completion {
        auto outcome = std::make_shared<AddOutcome>();
        auto merged = std::make_shared<LoadedProject>();
        try {
            MergedPhrases added = merge_phrases(read(), project_.keywords(), project_.index(),
                                                project_.results(), db.get(), modes);
            outcome->read = added.read;
            outcome->added = added.added;
            outcome->skipped = added.skipped;
            outcome->not_stored = std::move(added.not_stored);
            // The new list and index are made here whole; the window swaps them in.
            merged->keywords = std::move(added.keywords);
            merged->keyword_index = std::move(added.keyword_index);
            merged->count_modes = std::move(added.count_modes);
            merged->counts = added.counts;
        } catch (const std::exception& e) {
            outcome->read_error = e.what();
        }
        return [this, outcome, merged, done] {
            set_loading(false);
            if (outcome->read_error.empty()) {
                if (outcome->added == 0) {
                    log(no_new_phrases_line(outcome->skipped));
                } else {
                    project_.swap_list(merged->keywords, merged->keyword_index);
                    table_->model().rows_appended();
                    project_.cache().set_counts(merged->count_modes, merged->counts);
                    table_->set_count(project_.keywords().size());
                    if (!outcome->not_stored.empty())
                        log(fmt::format("Не удалось записать запросы в проект: {}",
                                        shown_failure(outcome->not_stored)),
                            "ERROR");
                    log(added_phrases_line(outcome->added, outcome->skipped));
                    update_resume_state();
                    // The previous list and index are freed off the GUI thread.
                    auto old = merged;
                    retire(std::move(old));
                }
            }
            done(*outcome);
        };
    };
    const bool started = work_->loader().start(std::move(job));
    if (started) {
        set_loading(true, QStringLiteral("Добавляю запросы…"));
    } else {
        // The loader is still busy (it is free before loading_ is cleared, so this is not
        // expected): nothing was added and the window says so.
        log(BUSY_REFUSAL, "WARN");
    }
}

std::string App::add_keywords(const std::vector<std::string>& phrases) {
    if (running() || loading_) return {};
    const ProjectSession::Added added = project_.add_phrases(phrases);
    if (added.added == 0) {
        log(no_new_phrases_line(added.skipped));
        return {};
    }
    table_->model().rows_appended();
    table_->set_count(project_.keywords().size());
    if (!added.not_stored.empty())
        log(fmt::format("Не удалось записать запросы в проект: {}",
                        shown_failure(added.not_stored)),
            "ERROR");
    log(added_phrases_line(added.added, added.skipped));
    update_resume_state();
    return added.not_stored;
}

void App::clear_keywords() {
    if (running() || loading_) return;
    if (!project_.keywords().empty() &&
        !dialogs_->ask_yes_no(this, QStringLiteral("Очистить список"),
                              QStringLiteral("Удалить все запросы из текущего проекта?")))
        return;
    const std::string not_stored = project_.clear_keywords();
    table_->model().reset_rows();
    table_->set_count(0);
    if (!not_stored.empty())
        log(fmt::format("Не удалось очистить запросы проекта: {}", not_stored), "ERROR");
    log("Список запросов очищен.");
}

void App::delete_selected() {
    if (running() || loading_) return;
    const std::vector<std::string> to_delete = table_->selected_keywords();
    if (to_delete.empty()) return;
    if (!dialogs_->ask_yes_no(this, QStringLiteral("Удалить"),
                              qs(fmt::format("Удалить выбранные запросы: {}?", to_delete.size()))))
        return;
    const std::unordered_set<std::string> remove(to_delete.begin(), to_delete.end());
    const std::string not_stored = project_.delete_keywords(remove);
    rebuild_table();
    if (!not_stored.empty())
        log(fmt::format("Не удалось удалить запросы из проекта: {}", not_stored), "ERROR");
    log(fmt::format("Удалено запросов: {}.", remove.size()));
}

// ---------------------------------------------------------------- rows

void App::rebuild_table() {
    table_->model().reset_rows();
    table_->set_count(project_.keywords().size());
    refresh_all_rows();
}

void App::reload_results_for_current_settings() {
    if (running() || loading_) return;
    Json settings;
    try {
        settings = current_settings(false);
    } catch (const std::exception&) {
        return;  // the table keeps what it shows
    }
    ResultsSignature sig(shown_region(settings), settings["period"].get<std::string>());
    // Where nothing changed the rows and the counts still hold.
    if (project_.show_results_of(std::move(sig))) refresh_all_rows();
    update_resume_state();
}

void App::show_ticked_modes() {
    table_->model().set_ticked(params_->ticked());
}

void App::refresh_all_rows() {
    // Rows are made when shown: one announcement, the view repaints what is visible.
    show_ticked_modes();
    project_.cache().changed();
    // Only the rows on screen are announced: the rest are made afresh when they scroll in.
    const auto [first, last] = table_->visible_rows();
    table_->model().rows_changed(first, last);
}

void App::refresh_row(const std::string& keyword) {
    const auto row = project_.index().find(keyword);
    if (!row) return;
    show_ticked_modes();
    project_.cache().changed();
    // A row off screen is made afresh when it scrolls in; the view need not hear of it.
    const auto [first, last] = table_->visible_rows();
    if (*row >= first && *row <= last)
        table_->model().row_changed(*row);
    else
        table_->model().forget_row(*row);
}

void App::set_result_ui(const std::string& keyword, Mode mode, const ResultRecord& record) {
    if (shows_other_region()) {
        // Another region's value: the table shows none of it, the counts change.
        project_.cache().changed();
        update_resume_state();
        return;
    }
    project_.set_result(keyword, mode, record);
    refresh_row(keyword);
    update_resume_state();
}

void App::mark_working_ui(const std::vector<std::string>& batch, Mode mode) {
    if (shows_other_region()) return;
    for (const auto& keyword : batch) {
        if (project_.mark_working(keyword, mode)) refresh_row(keyword);
    }
}

// ---------------------------------------------------------------- run buttons

bool App::shows_other_region() const {
    const auto region = run_session().region();
    const auto& sig = project_.results_signature();
    return region && sig && sig->first != *region;
}

bool App::counts_current() const {
    return project_.cache().counts(selected_modes()).has_value();
}

bool App::count_in_background() {
    // Still finishing its last work (whose result is being taken in): counted here instead.
    if (work_->planner().busy()) return false;
    const auto modes = selected_modes();
    std::shared_ptr<const JobList> known = project_.cache().known_jobs(modes);
    const auto generation = project_.cache().generation();
    const std::vector<long long> regions = listed_regions();
    const long long shown = project_.results_signature() ? project_.results_signature()->first : 0;
    const auto db = project();
    auto job = [this, modes, known, generation, regions, shown,
                db](std::stop_token) -> BackgroundTask::Completion {
        std::shared_ptr<const JobList> jobs;
        RunCounts counts;
        try {
            jobs = ListCache::jobs_of(known, project_.keywords(), modes);
            counts =
                count_listed_regions(*jobs, modes, regions, shown, project_.results(), db.get());
        } catch (const std::exception&) {
            // Nothing counted: the buttons that need counts stay off until the list changes.
            jobs.reset();
            counts = {};
        }
        return [this, modes, jobs, counts, generation] {
            if (jobs) project_.cache().set_jobs(modes, jobs);
            project_.cache().set_counts(generation, modes, counts);
            set_loading(false);
        };
    };
    const bool started = work_->planner().start(std::move(job));
    if (!started) return false;
    // Nothing else runs on this thread before the hold is in place.
    set_loading(true, QStringLiteral("Считаю незавершённые значения…"));
    return true;
}

RunCounts App::run_counts() {
    return project_.run_counts(selected_modes(), listed_regions());
}

bool App::large_list(std::size_t mode_count) const {
    return project_.keywords().size() * mode_count >= seams_.plan_in_background_from;
}

long long App::pending_jobs_count() {
    return run_counts().pending;
}

long long App::error_jobs_count() {
    return run_counts().errors;
}

void App::update_resume_state() {
    // While a project is read or a list planned, set_loading holds them off; it asks again
    // when it lets go.
    if (running() || loading_) {
        run_row_->set_count_buttons(false, false, false);
    } else {
        // A large list's counts take a tenth of a second or more: they are made on the planner
        // and this is asked again when they are in.
        // So do the counts of several regions, whose other regions are read from the file.
        if (!counts_current() && !loading_ &&
            (large_list(selected_modes().size()) || several_regions()) && count_in_background())
            return;
        const bool open = project_open();
        const RunCounts counts = run_counts();
        const long long pending = counts.pending;
        run_row_->set_count_buttons(open && pending > 0, open && counts.errors > 0, pending > 0);
    }
    if (!remote_.collection_allowed()) run_row_->disable_collect();
}

}  // namespace tallyfern
