// The results workbook and the diagnostic bundle. The handlers check, ask for the file and take
// a compact copy of what is on display; the writing (project reads included) happens on the
// export thread, with the progress bar following it and the outcome posted back.
#include <QDateTime>
#include <filesystem>

#include "collector/core/config.h"
#include "collector/core/phrases.h"
#include "collector/session/exports.h"
#include "collector/session/regions.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

// The list is built on the first call and handed out by reference afterwards, so callers may keep
// the reference for as long as the program runs.
const std::vector<FileType>& workbook_types() {
    static const std::vector<FileType> types = {
        {QStringLiteral("Excel Workbook"), QStringLiteral("*.xlsx")}};
    return types;
}

const std::vector<FileType>& bundle_types() {
    static const std::vector<FileType> types = {
        {QStringLiteral("Tallyfern Diagnostic"), QStringLiteral("*.tfdiag")},
        {QStringLiteral("ZIP archive"), QStringLiteral("*.zip")}};
    return types;
}

}  // namespace

void App::export_xlsx() {
    if (running() || work_->exporter().busy()) return;
    if (project_.keywords().empty()) {
        dialogs_->show_warning(this, QStringLiteral("XLSX"),
                               QStringLiteral("В проекте нет запросов."));
        return;
    }
    Json settings;
    try {
        settings = current_settings(false);
    } catch (const std::exception& e) {
        dialogs_->show_error(this, QStringLiteral("XLSX"), qs(e.what()));
        return;
    }
    const auto& path = project_.path();
    const fs::path dir = path ? path->parent_path() : projects_dir();
    const QString name =
        (path ? path_to_qstring(path->stem()) : QStringLiteral("Tallyfern_Results")) +
        QStringLiteral(".xlsx");
    const QString chosen =
        dialogs_->ask_save_file(this, QStringLiteral("Выгрузить результаты"), path_to_qstring(dir),
                                name, QStringLiteral("xlsx"), workbook_types());
    if (chosen.isEmpty()) return;
    fs::path target = qstring_to_path(chosen);
    if (!target.has_extension()) target += ".xlsx";

    std::shared_ptr<ProjectDB> db = project_.open_db();
    std::string db_path = db ? path_utf8(*path) : std::string();
    const std::vector<long long> regions = settings_regions(settings);
    const auto& sig = project_.results_signature();
    const long long shown = sig ? sig->first : regions.front();
    const bool started = run_export(
        [this, target, settings, ticked = ticked_modes(settings), db = std::move(db),
         db_path = std::move(db_path), regions, shown](const ExportControl& control) {
            const std::vector<std::string>& keywords = project_.keywords();
            const ResultMap& results = project_.results();
            std::unique_ptr<WorkbookInput> input;
            try {
                input = std::make_unique<WorkbookInput>(
                    WorkbookInput{ResultsSnapshot::take(keywords, results, ticked),
                                  settings,
                                  db,
                                  db_path,
                                  TextTable(5),
                                  {},
                                  shown});
                if (!db) input->memory_errors = memory_errors(results);
                // Several regions: each one's results, the shown one's from memory and the
                // others' from the file (none without a project).
                if (regions.size() > 1) {
                    const RegionResults read(db.get(), regions, std::string(PERIOD_VALUE), shown,
                                             &results, true);
                    add_region_snapshots(*input, keywords, read, ticked, control);
                }
            } catch (...) {
                ui([this] { set_loading(false); });
                throw;
            }
            ui([this] { set_loading(false); });
            const std::string warning =
                cut_cells_warning(write_results_workbook(target, *input, control));
            if (!warning.empty()) ui([this, warning] { log(warning, "WARN"); });
        },
        [this, target] {
            log("Выгружен один XLSX-файл: " + path_utf8(target));
            progress_->set_status(QStringLiteral("XLSX сохранён: ") +
                                  path_to_qstring(target.filename()));
        },
        QStringLiteral("Выгрузка XLSX"));
    // The export's thread copies the list and the results it needs (a million rows take a
    // while); until it has, the window holds them as while loading, and says so. Nothing else
    // runs on this thread before the hold is in place.
    if (started) set_loading(true, QStringLiteral("Готовлю выгрузку…"));
}

void App::export_diagnostics() {
    if (running() || work_->exporter().busy()) return;
    const auto db = project_.open_db();
    if (!db) {
        dialogs_->show_warning(this, QStringLiteral("Диагностика"),
                               QStringLiteral("Сначала сохраните или откройте проект."));
        return;
    }
    Json settings;
    try {
        settings = current_settings(false);
    } catch (const std::exception& e) {
        dialogs_->show_error(this, QStringLiteral("Диагностика"), qs(e.what()));
        return;
    }
    const QString name = QStringLiteral("Tallyfern_Diagnostic_") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) +
                         QStringLiteral(".tfdiag");
    const QString chosen =
        dialogs_->ask_save_file(this, QStringLiteral("Экспорт диагностики Tallyfern"),
                                path_to_qstring(project_.path()->parent_path()), name,
                                QStringLiteral("tfdiag"), bundle_types());
    if (chosen.isEmpty()) return;
    fs::path target = qstring_to_path(chosen);
    if (!target.has_extension()) target += ".tfdiag";

    auto input = std::make_shared<BundleInput>(bundle_input(db, *project_.path(), settings));
    (void)run_export(
        [input, target](const ExportControl& control) {
            write_diagnostic_bundle(target, *input, control);
        },
        [this, target] {
            const std::string file = path_utf8(target.filename());
            log("Экспортирована диагностика: " + file);
            progress_->set_status(qs("Диагностика сохранена: " + file));
        },
        QStringLiteral("Диагностика"));
}

bool App::run_export(std::function<void(const ExportControl&)> write,
                     std::function<void()> on_success, QString failure_title) {
    // The bar belongs to the runs; it shows the export meanwhile and goes back afterwards.
    const double bar_before = progress_value();
    auto finish = [this, bar_before] {
        if (!running()) set_progress_value(bar_before);
        // The user chose to wait for it before the window closes.
        if (close_after_export_) on_close();
    };
    auto job = [this, write = std::move(write), on_success = std::move(on_success),
                failure_title = std::move(failure_title),
                finish](std::stop_token stop) -> BackgroundTask::Completion {
        ExportControl control;
        control.stop = stop;
        control.progress = [this](std::size_t done, std::size_t total) {
            const double pct =
                total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
            ui([this, pct] {
                if (!running()) set_progress_value(pct);
            });
        };
        try {
            write(control);
            return [finish, on_success] {
                on_success();
                finish();
            };
        } catch (const ExportCancelled&) {
            // The window is closing; there is nobody left to tell.
            return {};
        } catch (const std::exception& e) {
            return [this, finish, failure_title, message = std::string(e.what())] {
                dialogs_->show_error(this, failure_title, qs(shown_failure(message)));
                finish();
            };
        }
    };
    const bool started = work_->exporter().start(std::move(job));
    if (started) set_progress_value(0.0);
    return started;
}

}  // namespace tallyfern
