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
#include "collector/ui/run_controller.h"
#include "collector/ui/ui_util.h"
#include "collector/ui/widgets.h"

namespace tallyfern {

namespace {

const char* const INITIAL_RUN_STATS =
    "Всего: 0 | Готово: 0 | Осталось: 0 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —";

bool has_segoe_ui() {
    static const bool has = QFontDatabase::hasFamily(QStringLiteral("Segoe UI"));
    return has;
}

QFont ui_font(int point_size, bool bold = false) {
    QFont f(QStringLiteral("Segoe UI"), point_size);
    f.setBold(bold);
    // Where the Windows face is missing its usual stand-ins are wider; a semi-condensed face
    // keeps the window's rows within their width.
    if (!has_segoe_ui()) f.setStretch(QFont::SemiCondensed);
    return f;
}

// Width of an entry that holds `chars` average characters, as Tk sizes its entries.
int entry_width(const QWidget* w, int chars) {
    return w->fontMetrics().averageCharWidth() * chars + 12;
}

QPushButton* make_button(const QString& text, QWidget* parent) {
    return new QPushButton(text, parent);
}

double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

App::App(std::unique_ptr<Dialogs> dialogs, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()) {
    destroy_window = [this] {
        hide();
        QCoreApplication::exit(0);
    };
    open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    install_account_tools();
    run_clock = std::make_shared<SystemClock>();
    run_launch_options = [] { return ::tallyfern::run_launch_options(PROFILE_DIR()); };
    open_run_browser = launch_browser_session;
    make_forecast_site = page_forecast_site;
    profile_display = PROFILE_PATH_DISPLAY();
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
            if (waiting_manual_challenge) guarded([this] { manual_challenge_completed(); });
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
}

RunController& App::run_controller() {
    return work_->run();
}

bool App::export_busy() const {
    return work_->exporter().busy();
}

void App::wait_for_export() {
    work_->exporter().wait();
}

std::shared_ptr<ProjectDB> App::project() const {
    std::lock_guard lock(project_mutex_);
    return project_;
}

void App::set_project(std::shared_ptr<ProjectDB> project) {
    std::lock_guard lock(project_mutex_);
    project_ = std::move(project);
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
    return QSize(1320, 900).boundedTo(available - frame).expandedTo(minimum);
}

void App::fit_first_size() {
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!where) {
        resize(QSize(1320, 900).expandedTo(minimumSize()));
        return;
    }
    const QRect available = where->availableGeometry();
    resize(first_window_size(available.size(), minimumSize()));
    // Centred, and never starting left of or above the available area.
    const int x = available.x() + std::max(0, (available.width() - width() - 16) / 2);
    const int y = available.y() + std::max(0, (available.height() - height() - 40) / 2);
    move(x, y);
}

void App::build_window() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(6);
    build_header(outer);
    build_toolbar(outer);
    build_parameters(outer);
    build_table(outer);
    build_run_controls(outer);
    build_challenge_panel(outer);
    build_progress(outer);
    build_log(outer);
    build_footer(outer);
}

void App::build_header(QVBoxLayout* outer) {
    auto* row = new QHBoxLayout;
    title_label = new QLabel(qs(std::string(APP_TITLE)), this);
    title_label->setFont(ui_font(16, true));
    subtitle_label = new QLabel(QStringLiteral("Yandex Direct KAVO Forecast Collector"), this);
    subtitle_label->setFont(ui_font(9));
    project_label_var = new QLabel(QStringLiteral("Проект: не сохранён"), this);
    row->addWidget(title_label);
    row->addSpacing(10);
    row->addWidget(subtitle_label, 0, Qt::AlignBottom);
    row->addStretch(1);
    row->addWidget(project_label_var);
    outer->addLayout(row);
}

void App::build_toolbar(QVBoxLayout* outer) {
    auto* row = new FlowLayout(12, 4, true);
    new_btn = make_button(QStringLiteral("Новый / очистить проект"), this);
    open_btn = make_button(QStringLiteral("Открыть проект"), this);
    save_btn = make_button(QStringLiteral("Сохранить"), this);
    save_as_btn = make_button(QStringLiteral("Сохранить как…"), this);
    account_btn = make_button(QStringLiteral("Аккаунт Яндекса"), this);
    paste_btn = make_button(QStringLiteral("Добавить запросы из буфера"), this);
    load_btn = make_button(QStringLiteral("Загрузить TXT / CSV / XLSX"), this);
    clear_btn = make_button(QStringLiteral("Очистить список"), this);
    // Made in the order they stand, left to right, which is the order Tab follows.
    history_btn = make_button(QStringLiteral("История запусков"), this);
    diag_btn = make_button(QStringLiteral("Экспорт диагностики"), this);
    export_btn = make_button(QStringLiteral("Выгрузить XLSX"), this);

    // Three groups that wrap onto a second line in a narrow window instead of being cut off;
    // the right-hand group keeps to the right edge.
    auto group = [this](std::initializer_list<QWidget*> widgets) {
        auto* box = new QWidget(this);
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        for (auto* w : widgets) line->addWidget(w);
        return box;
    };
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    row->addWidget(group({new_btn, open_btn, save_btn, save_as_btn, account_btn}));
    row->addWidget(group({separator, paste_btn, load_btn, clear_btn}));
    row->addWidget(group({history_btn, diag_btn, export_btn}));
    outer->addLayout(row);

    wire(new_btn, [this] { new_project(); });
    wire(open_btn, [this] { open_project(); });
    wire(save_btn, [this] { save_project(); });
    wire(save_as_btn, [this] { save_project_as(); });
    wire(account_btn, [this] { show_yandex_account_dialog(); });
    wire(paste_btn, [this] { paste_clipboard(); });
    wire(load_btn, [this] { load_file(); });
    wire(clear_btn, [this] { clear_keywords(); });
    wire(export_btn, [this] { export_xlsx(); });
    wire(diag_btn, [this] { export_diagnostics(); });
    wire(history_btn, [this] { show_run_history(); });
}

void App::build_parameters(QVBoxLayout* outer) {
    params_frame = new QGroupBox(QStringLiteral("Параметры парсинга"), this);
    auto* rows = new QVBoxLayout(params_frame);
    auto* row1 = new FlowLayout(12, 4, false);
    auto* row2 = new QHBoxLayout;
    rows->addLayout(row1);
    rows->addLayout(row2);

    auto label = [this](const QString& text) { return new QLabel(text, params_frame); };
    auto entry = [this](const QString& value, int chars) {
        auto* e = new QLineEdit(value, params_frame);
        e->setFixedWidth(entry_width(e, chars));
        return e;
    };

    region_var = entry(QStringLiteral("29630"), 8);
    batch_var = entry(QStringLiteral("100"), 7);
    adaptive_batch_var =
        new QCheckBox(QStringLiteral("Адаптивно 100→150→200 (лимит 3900 символов)"), params_frame);
    adaptive_batch_var->setChecked(true);
    mode_base = new QCheckBox(QStringLiteral("Базовая W"), params_frame);
    mode_phrase = new QCheckBox(QStringLiteral("Фразовая \"W\""), params_frame);
    mode_exact = new QCheckBox(QStringLiteral("Точная \"!W\""), params_frame);
    mode_exact->setChecked(true);
    auto* period = label(QStringLiteral("Период: Год (фиксировано)"));
    period->setFont(ui_font(9, true));

    // Groups that wrap in a narrow window rather than cutting their texts.
    auto group = [this](std::initializer_list<QWidget*> widgets) {
        auto* box = new QWidget(params_frame);
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        for (auto* w : widgets) line->addWidget(w);
        return box;
    };
    row1->addWidget(group({label(QStringLiteral("Регион ID:")), region_var,
                           label(QStringLiteral("ID региона Яндекса"))}));
    row1->addWidget(group({period}));
    row1->addWidget(group({label(QStringLiteral("Ручная пачка:")), batch_var, adaptive_batch_var}));
    row1->addWidget(
        group({label(QStringLiteral("Собирать:")), mode_base, mode_phrase, mode_exact}));
    // A user's click re-evaluates the rows; settings applied by code refresh on their own.
    for (auto* box : {mode_base, mode_phrase, mode_exact})
        connect(box, &QCheckBox::clicked, this,
                [this] { guarded([this] { refresh_all_rows(); }); });

    batch_delay_var = entry(QStringLiteral("1.0"), 7);
    challenge_cooldown_var = entry(QStringLiteral("30.0"), 7);
    row2->addWidget(label(QStringLiteral("Пауза между пачками, сек:")));
    row2->addWidget(batch_delay_var);
    row2->addSpacing(12);
    row2->addWidget(label(QStringLiteral("Пауза после ручной проверки, сек:")));
    row2->addWidget(challenge_cooldown_var);
    row2->addSpacing(12);
    auto* hint = label(QStringLiteral(
        "Каждый forecast-запрос: максимум 3900 символов. В адаптивном режиме: 100→150→200 "
        "фраз, но фактическая пачка уменьшается по длине."));
    hint->setWordWrap(true);  // wraps rather than being cut at narrow widths
    row2->addWidget(hint, 1);
    outer->addWidget(params_frame);
}

void App::build_table(QVBoxLayout* outer) {
    table_frame = new QGroupBox(QStringLiteral("Запросы и результаты"), this);
    auto* box = new QVBoxLayout(table_frame);
    model = new KeywordTableModel(this);
    model->set_source(&keywords, &results);
    tree = new QTableView(table_frame);
    tree->setModel(model);
    tree->verticalHeader()->hide();
    tree->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tree->verticalHeader()->setDefaultSectionSize(tree->fontMetrics().height() + 6);
    tree->setShowGrid(false);
    tree->setWordWrap(false);
    tree->setTabKeyNavigation(false);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* header = tree->horizontalHeader();
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(50);
    header->setSectionsMovable(false);
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        header->resizeSection(c, table_columns()[static_cast<size_t>(c)].width);
        header->setSectionResizeMode(c, QHeaderView::Interactive);
    }
    tree->viewport()->installEventFilter(this);
    build_region_chooser(box);
    box->addWidget(tree, 1);

    auto* under = new QHBoxLayout;
    count_var = new QLabel(QStringLiteral("Запросов: 0"), table_frame);
    delete_btn = new QPushButton(QStringLiteral("Удалить выбранные"), table_frame);
    under->addWidget(count_var);
    under->addStretch(1);
    under->addWidget(delete_btn);
    box->addLayout(under);
    wire(delete_btn, [this] { delete_selected(); });
    outer->addWidget(table_frame, 1);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (tree && watched == tree->viewport() && event->type() == QEvent::Resize)
        stretch_table_columns();
    return QWidget::eventFilter(watched, event);
}

// The "Запрос" and "Ошибка" columns share the spare width in proportion to their widths.
void App::stretch_table_columns() {
    const int available = tree->viewport()->width();
    int fixed = 0;
    int stretch_base = 0;
    for (const auto& c : table_columns()) (c.stretch ? stretch_base : fixed) += c.width;
    // Negative when the view is narrower than the columns: the stretching columns give way
    // first, down to the minimum width.
    const int spare = available - fixed - stretch_base;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const auto& spec = table_columns()[static_cast<size_t>(c)];
        if (!spec.stretch) continue;
        tree->horizontalHeader()->resizeSection(
            c, std::max(50, spec.width + spare * spec.width / stretch_base));
    }
}

void App::build_run_controls(QVBoxLayout* outer) {
    auto* row = new QHBoxLayout;
    start_btn = make_button(QStringLiteral("▶ Начать парсинг"), this);
    stop_btn = make_button(QStringLiteral("■ Остановить"), this);
    stop_btn->setEnabled(false);
    resume_btn = make_button(QStringLiteral("Продолжить незавершённое"), this);
    retry_errors_btn = make_button(QStringLiteral("Повторить только ошибки"), this);
    test_btn = make_button(QStringLiteral("Тест 5 запросов"), this);
    open_folder_btn = make_button(QStringLiteral("Открыть папку данных"), this);
    for (auto* b : {start_btn, stop_btn, resume_btn, retry_errors_btn, test_btn}) row->addWidget(b);
    row->addStretch(1);
    row->addWidget(open_folder_btn);
    outer->addLayout(row);

    wire(start_btn, [this] { start_parsing(); });
    wire(stop_btn, [this] { stop(); });
    wire(resume_btn, [this] { resume_parsing(); });
    wire(retry_errors_btn, [this] { retry_errors(); });
    wire(test_btn, [this] { test_parsing(); });
    wire(open_folder_btn, [this] { open_data_folder(); });
}

void App::build_challenge_panel(QVBoxLayout* outer) {
    challenge_slot = new QWidget(this);
    auto* slot = new QVBoxLayout(challenge_slot);
    slot->setContentsMargins(0, 0, 0, 0);
    challenge_panel = new QFrame(challenge_slot);
    challenge_panel->setObjectName(QStringLiteral("challenge_panel"));
    challenge_panel->setStyleSheet(QStringLiteral(
        "QFrame#challenge_panel { background: #FFF4CE; border: 1px solid #C8A24A; }"));
    auto* row = new QHBoxLayout(challenge_panel);
    auto* texts = new QVBoxLayout;
    challenge_title_var =
        new QLabel(QStringLiteral("Требуется ручная проверка Яндекса"), challenge_panel);
    challenge_title_var->setFont(ui_font(10, true));
    challenge_title_var->setStyleSheet(QStringLiteral("color: #7A3E00;"));
    challenge_detail_var = new QLabel(
        QStringLiteral("Откройте Chromium, завершите проверку и вернитесь сюда."), challenge_panel);
    challenge_detail_var->setFont(ui_font(9));
    challenge_detail_var->setStyleSheet(QStringLiteral("color: #5A3A00;"));
    texts->addWidget(challenge_title_var);
    texts->addWidget(challenge_detail_var);
    row->addLayout(texts, 1);
    show_browser_btn = make_button(QStringLiteral("Показать Chromium"), challenge_panel);
    challenge_btn =
        make_button(QStringLiteral("✓ Проверка пройдена — продолжить"), challenge_panel);
    show_browser_btn->setEnabled(false);
    challenge_btn->setEnabled(false);
    row->addWidget(show_browser_btn);
    row->addWidget(challenge_btn);
    slot->addWidget(challenge_panel);
    challenge_panel->hide();
    wire(show_browser_btn, [this] { request_show_browser(); });
    wire(challenge_btn, [this] { manual_challenge_completed(); });
    outer->addWidget(challenge_slot);
}

void App::build_progress(QVBoxLayout* outer) {
    progress_var = new QProgressBar(this);
    // Hundredths of a percent, so the bar moves smoothly on long lists.
    progress_var->setRange(0, 10000);
    progress_var->setValue(0);
    progress_var->setTextVisible(false);
    status_var = new QLabel(QStringLiteral("Готово к работе."), this);
    run_stats_var = new QLabel(QString::fromUtf8(INITIAL_RUN_STATS), this);
    run_stats_var->setFont(ui_font(9, true));
    outer->addWidget(progress_var);
    outer->addWidget(status_var);
    outer->addWidget(run_stats_var);
}

void App::build_log(QVBoxLayout* outer) {
    log_frame = new QGroupBox(QStringLiteral("Журнал процесса / ошибки"), this);
    auto* box = new QVBoxLayout(log_frame);
    output = new QPlainTextEdit(log_frame);
    output->setReadOnly(true);
    QFont mono(QStringLiteral("Consolas"), 9);
    mono.setStyleHint(QFont::Monospace);
    output->setFont(mono);
    output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const int frame =
        2 * output->frameWidth() + static_cast<int>(output->document()->documentMargin() * 2);
    output->setFixedHeight(QFontMetrics(mono).lineSpacing() * 9 + frame);
    box->addWidget(output);
    log_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    outer->addWidget(log_frame, 0);
}

void App::build_footer(QVBoxLayout* outer) {
    auto* row = new QHBoxLayout;
    footer_label = new QLabel(
        QStringLiteral("CAPTCHA — только вручную в Chromium; программа сохраняет прогресс и "
                       "ждёт подтверждения."),
        this);
    footer_label->setFont(ui_font(8));
    news_btn = make_button(QStringLiteral("Новости и обновления"), this);
    site_link = new LinkLabel(maker_site_name(), this);
    row->addWidget(footer_label);
    row->addStretch(1);
    row->addWidget(news_btn);
    row->addSpacing(8);
    row->addWidget(site_link);
    outer->addLayout(row);
    wire(news_btn, [this] { show_remote_news(); });
    connect(site_link, &LinkLabel::clicked, this,
            [this] { guarded([this] { open_maker_site(); }); });

    auto* legal = new QHBoxLayout;
    legal_short_label = new QLabel(QString::fromUtf8(LEGAL_NOTICE_SHORT), this);
    legal_short_label->setFont(ui_font(8));
    legal_link = new LinkLabel(QStringLiteral("Правовая информация"), this);
    legal->addWidget(legal_short_label);
    legal->addStretch(1);
    legal->addWidget(legal_link);
    outer->addLayout(legal);
    connect(legal_link, &LinkLabel::clicked, this,
            [this] { guarded([this] { show_legal_notice(); }); });
}

void App::wire(QPushButton* button, std::function<void()> handler) {
    connect(button, &QPushButton::clicked, this,
            [this, handler = std::move(handler)] { guarded(handler); });
}

void App::open_maker_site() {
    open_url(QUrl(maker_site_url()));
}

// ---------------------------------------------------------------- plumbing

void App::ui(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        this, [this, fn = std::move(fn)] { guarded(fn); }, Qt::QueuedConnection);
}

void App::show_log(const std::string& message, const std::string& level) {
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
    ui([this, message] { status_var->setText(qs(message)); });
}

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
    const double started = last_started_at.load();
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
    ui([this, stats] { run_stats_var->setText(qs(stats)); });
    ui([this, status] { status_var->setText(qs(status)); });
}

void App::set_progress_value(double pct) {
    progress_value_ = pct;
    progress_var->setValue(static_cast<int>(std::lround(std::clamp(pct, 0.0, 100.0) * 100.0)));
}

void App::set_controls_running(bool is_running) {
    running = is_running;
    ui([this, is_running] {
        for (auto* b : {new_btn, open_btn, save_btn, save_as_btn, account_btn, paste_btn, load_btn,
                        clear_btn, export_btn, diag_btn, history_btn})
            b->setEnabled(!is_running);
        const bool allowed = remote_collection_allowed;
        for (auto* b : {start_btn, resume_btn, retry_errors_btn, test_btn})
            b->setEnabled(!is_running && allowed);
        stop_btn->setEnabled(is_running);
        // The table follows the run's marks; another region is chosen once it ends.
        region_chooser->setEnabled(!is_running);
        if (!waiting_manual_challenge) challenge_btn->setEnabled(false);
    });
}

void App::clear_log_view() {
    output->clear();
}

void App::append_log_view(const std::string& line) {
    output->appendPlainText(qs(line));
    output->verticalScrollBar()->setValue(output->verticalScrollBar()->maximum());
}

void App::open_data_folder() {
    std::error_code ec;
    const auto dir = get_app_dir();
    std::filesystem::create_directories(dir, ec);
    open_url(QUrl::fromLocalFile(path_to_qstring(dir)));
}

bool App::confirm_close() {
    if (running && !dialogs_->ask_yes_no(this, QStringLiteral("Выход"),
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
        if (running) {
            stop_event.set();
            if (auto p = project(); p && project_path) {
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
        status_var->setText(waiting);
        if (loading_) status_before_loading_ = waiting;
        return;
    }
    if (!running && project_open()) {
        try {
            persist_project_state();
        } catch (...) {
        }
    }
    // Every thread ends here, in the order BackgroundWork states: the run records its stop,
    // a cancelled export removes its temporary file, the account browser closes.
    work_->end();
    destroyed_ = true;
    if (destroy_window) destroy_window();
}

void App::closeEvent(QCloseEvent* event) {
    if (destroyed_) {
        event->accept();
        return;
    }
    event->ignore();
    guarded([this] { on_close(); });
}

double App::progress_value() const {
    return progress_value_;
}

}  // namespace tallyfern
