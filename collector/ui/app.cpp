// The window, its start-up and shutdown, and the plumbing every other part of the collector
// uses to reach the GUI thread.
#include "collector/ui/app.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "collector/browser/profile.h"
#include "collector/core/config.h"
#include "collector/core/identity.h"
#include "collector/core/phrases.h"
#include "collector/core/timestamps.h"
#include "collector/ui/background_work.h"
#include "collector/ui/flow_layout.h"
#include "collector/ui/results_model.h"
#include "collector/ui/run_host.h"
#include "collector/ui/ui_util.h"
#include "collector/ui/widgets.h"

namespace tallyfern {

namespace {

// Wall-clock seconds with a fraction. set_progress subtracts last_started_at from this value, so
// both have to be on the same scale.
double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

App::App(std::unique_ptr<Dialogs> dialogs, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()) {
    seams_.destroy_window = [this] {
        hide();
        QCoreApplication::exit(0);
    };
    seams_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    install_account_tools();
    work_ = std::make_unique<BackgroundWork>(
        *this, [this](BackgroundTask::Completion done) { ui(std::move(done)); });

    // Demo mode (scripts/run --demo) talks to the local stand-in with its own work folder; the
    // title says so, so it is never taken for a real session.
    const char* demo = std::getenv("TALLYFERN_DEMO");
    setWindowTitle(qs(std::string(APP_TITLE)) +
                   (demo && *demo ? QStringLiteral(" — ДЕМО: локальная замена Директа, отдельная "
                                                   "рабочая папка и профиль браузера")
                                  : QString()));
    // The body text is Segoe UI 9; a stand-in face one point smaller keeps the toolbar's eleven
    // buttons on one row at the initial width.
    setFont(ui_font(has_segoe_ui() ? 9 : 8));
    build_window();
    // Never smaller than the layout needs, so no button or label is cut off; and the first
    // size fits the screen the window opens on.
    setMinimumSize(layout()->totalMinimumSize().expandedTo(QSize(1050, 720)));
    fit_first_size();

    // Ctrl+Enter confirms a pending manual check from anywhere in the application.
    for (const auto& key :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (run_session().waiting_manual_check())
                guarded([this] { manual_challenge_completed(); });
        });
    }

    load_last_project_hint();
    update_resume_state();
    QTimer::singleShot(250, this, [this] { guarded([this] { start_remote_control_check(); }); });
    QTimer::singleShot(550, this, [this] { guarded([this] { maybe_show_legal_notice(); }); });
}

App::~App() {
    // The workers report to this window: they must be gone before the window's parts are.
    work_->end();
    // A field that has the focus says its editing finished as it is destroyed, after App's
    // own members are gone: the panels tell nobody from here on.
    for (QObject* panel : std::initializer_list<QObject*>{
             header_, toolbar_, params_, table_, run_row_, hand_off_, progress_, log_, footer_})
        if (panel) disconnect(panel, nullptr, this, nullptr);
}

RunSession& App::run_session() {
    return work_->run();
}

const RunSession& App::run_session() const {
    return work_->run();
}

bool App::running() const {
    return run_session().running();
}

bool App::export_busy() const {
    return work_->exporter().busy();
}

void App::wait_for_export() {
    work_->exporter().wait();
}

void App::guarded(const std::function<void()>& handler) {
    // An error that escapes a handler must not unwind through Qt's event loop.
    try {
        handler();
    } catch (const std::exception& error) {
        log(shown_failure(error.what()), "ERROR");
    } catch (...) {
        log("Неизвестная ошибка", "ERROR");
    }
}

// ---------------------------------------------------------------- window

QSize first_window_size(const QSize& available, const QSize& minimum) {
    // Room for the frame and title bar that the window system adds around the client area.
    const QSize frame(16, 40);
    // The minimum is applied last and therefore wins over the screen. With a minimum of 1050x720,
    // an available 1920x1040 leaves 1904x1000 and gives 1320x900; an available 1280x680 leaves
    // 1264x640 and gives 1264x720, taller than the screen.
    return QSize(1320, 900).boundedTo(available - frame).expandedTo(minimum);
}

void App::fit_first_size() {
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    // With no screen to measure, the window takes the preferred size and its position is left to
    // the window system.
    if (!where) {
        resize(QSize(1320, 900).expandedTo(minimumSize()));
        return;
    }
    const QRect available = where->availableGeometry();
    // Resizing has to come before the position is worked out, since width() and height() below
    // must be the new ones. For 1920 available pixels and a width of 1320, x moves in by (1920 -
    // 1320 - 16) / 2 = 292.
    resize(first_window_size(available.size(), minimumSize()));
    // Centred, and never starting left of or above the available area.
    const int x = available.x() + std::max(0, (available.width() - width() - 16) / 2);
    // A window too tall for the screen starts at the top edge, which keeps its title bar
    // reachable: for 680 available and a height of 720 the offset would be -40 and becomes 0.
    const int y = available.y() + std::max(0, (available.height() - height() - 40) / 2);
    move(x, y);
}

void App::build_window() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(6);
    header_ = new HeaderBar(this);
    toolbar_ = new Toolbar(this);
    params_ = new ParametersPanel(this);
    table_ = new KeywordTablePanel(&project_.keywords(), &project_.results(), this);
    run_row_ = new RunRow(this);
    hand_off_ = new HandOffPanel(this);
    progress_ = new ProgressPanel(this);
    log_ = new LogPanel(this);
    footer_ = new Footer(this);
    outer->addWidget(header_);
    outer->addWidget(toolbar_);
    outer->addWidget(params_);
    outer->addWidget(table_, 1);
    outer->addWidget(run_row_);
    outer->addWidget(hand_off_);
    outer->addWidget(progress_);
    outer->addWidget(log_, 0);
    outer->addWidget(footer_);
    wire_panels();
}

void App::wire_panels() {
    wire(toolbar_, &Toolbar::new_project, [this] { new_project(); });
    wire(toolbar_, &Toolbar::open_project, [this] { open_project(); });
    wire(toolbar_, &Toolbar::save_project, [this] { save_project(); });
    wire(toolbar_, &Toolbar::save_project_as, [this] { save_project_as(); });
    wire(toolbar_, &Toolbar::account, [this] { show_yandex_account_dialog(); });
    wire(toolbar_, &Toolbar::paste, [this] { paste_clipboard(); });
    wire(toolbar_, &Toolbar::load_file, [this] { load_file(); });
    wire(toolbar_, &Toolbar::clear_list, [this] { clear_keywords(); });
    wire(toolbar_, &Toolbar::export_xlsx, [this] { export_xlsx(); });
    wire(toolbar_, &Toolbar::export_diagnostics, [this] { export_diagnostics(); });
    wire(toolbar_, &Toolbar::run_history, [this] { show_run_history(); });
    wire(params_, &ParametersPanel::modes_clicked, [this] { refresh_all_rows(); });
    wire(params_, &ParametersPanel::region_edited, [this] {
        const bool was_shown = table_->chooser_shown();
        sync_region_chooser();
        if (was_shown || table_->chooser_shown()) reload_results_for_current_settings();
    });
    wire(table_, &KeywordTablePanel::delete_selected, [this] { delete_selected(); });
    wire(table_, &KeywordTablePanel::region_chosen,
         [this] { reload_results_for_current_settings(); });
    wire(run_row_, &RunRow::start, [this] { start_parsing(); });
    wire(run_row_, &RunRow::stop, [this] { stop(); });
    wire(run_row_, &RunRow::resume, [this] { resume_parsing(); });
    wire(run_row_, &RunRow::retry_errors, [this] { retry_errors(); });
    wire(run_row_, &RunRow::test, [this] { test_parsing(); });
    wire(run_row_, &RunRow::open_folder, [this] { open_data_folder(); });
    wire(hand_off_, &HandOffPanel::show_browser, [this] { request_show_browser(); });
    wire(hand_off_, &HandOffPanel::confirmed, [this] { manual_challenge_completed(); });
    wire(footer_, &Footer::news, [this] { show_remote_news(); });
    wire(footer_, &Footer::maker_site, [this] { open_maker_site(); });
    wire(footer_, &Footer::legal_notice, [this] { show_legal_notice(); });
}

void App::open_maker_site() {
    seams_.open_url(QUrl(maker_site_url()));
}

// ---------------------------------------------------------------- plumbing

void App::ui(std::function<void()> fn) {
    // The call is always queued, even from the GUI thread, so fn runs after the caller has moved
    // on and must own what it uses, not refer to the caller's locals. Calls from one thread run in
    // the order they were posted, and those still waiting when the window is destroyed are
    // dropped.
    QMetaObject::invokeMethod(
        this, [this, fn = std::move(fn)] { guarded(fn); }, Qt::QueuedConnection);
}

void App::show_log(const std::string& message, const std::string& level) {
    // The time is taken now, on the calling thread, so the line shows when the event happened and
    // not when the GUI got round to it.
    std::string line = "[" + ts() + "] " + level + ": " + message;
    ui([this, line = std::move(line)] { append_log_view(line); });
}

void App::log(const std::string& message, const std::string& level) {
    const std::string stamp = now_iso();
    // Stored first, so the view shows only what the project holds.
    if (auto p = project()) {
        try {
            p->append_log(level, message, stamp);
        } catch (...) {
            // A project that cannot take the line must not stop anything; the line is shown.
        }
    }
    show_log(message, level);
}

void App::set_status(const std::string& message) {
    ui([this, message] { progress_->set_status(qs(message)); });
}

// A short form for callers without captcha or last-attempt figures; those fields keep the defaults
// of RunProgress.
void App::set_progress(long long done, long long total, long long errors, long long batch_phrases,
                       long long batch_chars) {
    RunProgress progress;
    progress.done = done;
    progress.total = total;
    progress.errors = errors;
    progress.batch_phrases = batch_phrases;
    progress.batch_chars = batch_chars;
    set_progress(progress);
}

void App::set_progress(const RunProgress& p) {
    const double pct =
        p.total > 0 ? static_cast<double>(p.done) / static_cast<double>(p.total) * 100.0 : 0.0;
    const double started = run_session().started_at();
    const double elapsed = started == 0.0 ? 0.001 : std::max(0.001, epoch_seconds() - started);
    const double speed = p.done > 0 ? static_cast<double>(p.done) / elapsed * 60.0 : 0.0;
    const long long pending = std::max(0LL, p.total - p.done);
    std::string batch_text = "—";
    if (p.batch_phrases > 0) {
        batch_text = fmt::format("{} фраз / {} симв.", p.batch_phrases, p.batch_chars);
    } else if (p.last_attempt_phrases > 0) {
        batch_text =
            fmt::format("{} фраз / {} симв.", p.last_attempt_phrases, p.last_attempt_chars);
    }
    const std::string stats = fmt::format(
        "Всего: {} | Готово: {} | Осталось: {} | Ошибок: {} | CAPTCHA: {} | Текущая пачка: {}",
        p.total, p.done, pending, p.errors, p.captcha_events, batch_text);
    const std::string status =
        fmt::format("Выполнено: {}/{} значений ({:.1f}%) | ошибок: {} | ~{:.0f} знач./мин", p.done,
                    p.total, pct, p.errors, speed);
    ui([this, pct] { set_progress_value(pct); });
    ui([this, stats] { progress_->set_stats(qs(stats)); });
    ui([this, status] { progress_->set_status(qs(status)); });
}

void App::set_progress_value(double pct) {
    progress_->set_value(pct);
}

void App::set_controls_running(bool is_running) {
    run_session().set_running(is_running);
    ui([this, is_running] {
        toolbar_->set_project_actions_enabled(!is_running);
        toolbar_->set_account_enabled(!is_running);
        run_row_->set_running(is_running, remote_.collection_allowed());
        // The table follows the run's marks; another region is chosen once it ends.
        table_->set_chooser_enabled(!is_running);
        if (!run_session().waiting_manual_check()) hand_off_->set_confirm_enabled(false);
    });
}

void App::clear_log_view() {
    log_->clear();
}

void App::append_log_view(const std::string& line) {
    log_->append(qs(line));
}

void App::open_data_folder() {
    std::error_code ec;
    const auto dir = get_app_dir();
    std::filesystem::create_directories(dir, ec);
    seams_.open_url(QUrl::fromLocalFile(path_to_qstring(dir)));
}

bool App::confirm_close() {
    if (running() &&
        !dialogs_->ask_yes_no(this, QStringLiteral("Выход"),
                              QStringLiteral("Парсинг выполняется. Остановить и закрыть "
                                             "программу после сохранения прогресса?")))
        return false;
    if (work_->exporter().busy()) {
        const int answer = dialogs_->ask_choice(
            this, QStringLiteral("Выход"),
            QStringLiteral("Идёт выгрузка в файл. Дождаться её окончания и закрыть программу "
                           "или отменить выгрузку (файл не будет создан)?"),
            {QStringLiteral("Дождаться выгрузки"), QStringLiteral("Отменить выгрузку"),
             QStringLiteral("Не закрывать")});
        if (answer != 0 && answer != 1) return false;
        close_after_export_ = answer == 0;
    }
    return true;
}

void App::on_close() {
    if (destroyed_) return;
    if (!close_confirmed_) {
        if (!confirm_close()) return;
        close_confirmed_ = true;
        if (running()) {
            run_session().stop_event().set();
            if (auto p = project_.open_db()) {
                try {
                    p->set_state(ProjectState::Paused);
                    p->set_meta("paused_at", now_iso());
                } catch (...) {
                }
            }
        }
    }
    if (close_after_export_ && work_->exporter().busy()) {
        // The export's end calls this again; the run stops meanwhile. The line stays when the
        // export lets go of the window.
        const QString waiting =
            QStringLiteral("Дожидаюсь окончания выгрузки, затем программа закроется…");
        progress_->set_status(waiting);
        if (loading_) status_before_loading_ = waiting;
        return;
    }
    if (!running() && project_open()) {
        try {
            persist_project_state();
        } catch (...) {
        }
    }
    // Every thread ends here, in the order BackgroundWork states: the run records its stop,
    // a cancelled export removes its temporary file, the account browser closes.
    work_->end();
    destroyed_ = true;
    if (seams_.destroy_window) seams_.destroy_window();
}

// A first close request is refused at the Qt level and handed to on_close, which ends the program
// itself. So if the user says No, or on_close throws and guarded logs it, the window simply stays
// open.
void App::closeEvent(QCloseEvent* event) {
    if (destroyed_) {
        event->accept();
        return;
    }
    event->ignore();
    guarded([this] { on_close(); });
}

double App::progress_value() const {
    return progress_->value();
}

}  // namespace tallyfern
