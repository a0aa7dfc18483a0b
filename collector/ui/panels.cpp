/*
 * Builds the main window's panels from Qt widgets and layouts, with file-local helpers that
 * create, name and group the widgets. Each constructor creates its children with a parent, so Qt
 * deletes them with the panel, and forwards clicks from child widgets to the panel's own signals.
 * What the user sees is kept in the widgets themselves: getters read fields, labels and the combo
 * box back, and setters write straight into them. Order matters in a few places, since some
 * setters overwrite what others set, as in the run row and the manual-check panel. The table panel
 * also watches its viewport to share out column widths on each resize.
 */
#include "collector/ui/panels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "collector/core/identity.h"
#include "collector/ui/flow_layout.h"
#include "collector/ui/results_model.h"
#include "collector/ui/ui_util.h"
#include "collector/ui/widgets.h"

namespace tallyfern {

namespace {

// Kept as a narrow string, so it has to be read with QString::fromUtf8; a Latin-1 reading would
// garble the Cyrillic. It stands until the first set_stats().
const char* const INITIAL_RUN_STATS =
    "Всего: 0 | Готово: 0 | Осталось: 0 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —";

// Width of an entry that holds `chars` average characters, as Tk sizes its entries.
int entry_width(const QWidget* w, int chars) {
    // With an average character 7 pixels wide, 8 characters give 7 * 8 + 12 = 68 pixels. The
    // widget's font at the time of the call decides, so a font has to be set before this is asked.
    return w->fontMetrics().averageCharWidth() * chars + 12;
}

// Hands back the same pointer with its own type, so a widget can be created, named and stored in
// one expression. The name is read as Latin-1, so keep it ASCII.
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    return named(new QPushButton(text, parent), name);
}

// Passing the owner to the constructor installs the row as its layout, so the owner must not have
// one yet. Zero margins keep nested boxes flush with what surrounds them.
QHBoxLayout* bare_row(QWidget* owner) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    return row;
}

// Widgets side by side in a box of their own, so a flow layout wraps them as one.
QWidget* group(QWidget* parent, std::initializer_list<QWidget*> widgets, int spacing = -1) {
    // The widgets arrive with another parent; adding them to a layout installed on the box moves
    // them under the box, which then owns them and shows or hides them along with itself.
    auto* box = new QWidget(parent);
    auto* line = bare_row(box);
    // A negative spacing means none was asked for, and the style's default stays in force.
    if (spacing >= 0) line->setSpacing(spacing);
    for (auto* w : widgets) line->addWidget(w);
    return box;
}

}  // namespace

// The font database is asked once and the answer kept for the life of the process. The first call
// needs the QGuiApplication to exist already.
bool has_segoe_ui() {
    static const bool has = QFontDatabase::hasFamily(QStringLiteral("Segoe UI"));
    return has;
}

// Segoe UI is requested even where it is missing; Qt then picks a substitute, and the stretch
// applies to that one.
QFont ui_font(int point_size, bool bold) {
    QFont f(QStringLiteral("Segoe UI"), point_size);
    f.setBold(bold);
    // Where the Windows face is missing its usual stand-ins are wider; a semi-condensed face
    // keeps the window's rows within their width.
    if (!has_segoe_ui()) f.setStretch(QFont::SemiCondensed);
    return f;
}

// ---------------------------------------------------------------- header

HeaderBar::HeaderBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("header"));
    auto* row = bare_row(this);
    title_label_ = named(new QLabel(qs(std::string(APP_TITLE)), this), "title_label");
    title_label_->setFont(ui_font(16, true));
    subtitle_label_ =
        named(new QLabel(QStringLiteral("Yandex Direct KAVO Forecast Collector"), this),
              "subtitle_label");
    subtitle_label_->setFont(ui_font(9));
    project_label_ =
        named(new QLabel(QStringLiteral("Проект: не сохранён"), this), "project_label_var");
    row->addWidget(title_label_);
    row->addSpacing(10);
    row->addWidget(subtitle_label_, 0, Qt::AlignBottom);
    // The stretch takes all spare width, which pushes the project label to the right edge.
    row->addStretch(1);
    row->addWidget(project_label_);
}

void HeaderBar::set_project_text(const QString& text) {
    project_label_->setText(text);
}

// The label is the only place this text is kept, so the answer is whatever was last shown,
// including the initial text before any set_project_text().
QString HeaderBar::project_text() const {
    return project_label_->text();
}

// ---------------------------------------------------------------- toolbar

Toolbar::Toolbar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("toolbar"));
    // The true argument makes the layout hold its last item at the right edge, so the group meant
    // for that place has to be added last.
    auto* row = new FlowLayout(12, 4, true, this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* new_btn = button(QStringLiteral("Новый / очистить проект"), "new_btn", this);
    auto* open_btn = button(QStringLiteral("Открыть проект"), "open_btn", this);
    auto* save_btn = button(QStringLiteral("Сохранить"), "save_btn", this);
    auto* save_as_btn = button(QStringLiteral("Сохранить как…"), "save_as_btn", this);
    // Kept as a member and left out of project_buttons_, so set_project_actions_enabled() does not
    // touch it and set_account_enabled() alone switches it.
    account_btn_ = button(QStringLiteral("Аккаунт Яндекса"), "account_btn", this);
    auto* paste_btn = button(QStringLiteral("Добавить запросы из буфера"), "paste_btn", this);
    auto* load_btn = button(QStringLiteral("Загрузить TXT / CSV / XLSX"), "load_btn", this);
    auto* clear_btn = button(QStringLiteral("Очистить список"), "clear_btn", this);
    // Made in the order they stand, left to right, which is the order Tab follows.
    auto* history_btn = button(QStringLiteral("История запусков"), "history_btn", this);
    auto* diag_btn = button(QStringLiteral("Экспорт диагностики"), "diag_btn", this);
    auto* export_btn = button(QStringLiteral("Выгрузить XLSX"), "export_btn", this);
    // A new button that must be blocked together with the project actions has to be listed here;
    // being in the toolbar is not enough.
    project_buttons_ = {new_btn,  open_btn,  save_btn,    save_as_btn, paste_btn,
                        load_btn, clear_btn, history_btn, diag_btn,    export_btn};

    // Three groups that wrap onto a second line in a narrow window instead of being cut off;
    // the right-hand group keeps to the right edge.
    auto* separator = new QFrame(this);
    // The line belongs to the second group, so it wraps together with the list buttons instead of
    // being left at the end of the first line.
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    row->addWidget(group(this, {new_btn, open_btn, save_btn, save_as_btn, account_btn_}, 4));
    row->addWidget(group(this, {separator, paste_btn, load_btn, clear_btn}, 4));
    row->addWidget(group(this, {history_btn, diag_btn, export_btn}, 4));

    // Signals are connected straight to signals; the checked flag that clicked carries is dropped
    // because the toolbar's signals take no arguments.
    connect(new_btn, &QPushButton::clicked, this, &Toolbar::new_project);
    connect(open_btn, &QPushButton::clicked, this, &Toolbar::open_project);
    connect(save_btn, &QPushButton::clicked, this, &Toolbar::save_project);
    connect(save_as_btn, &QPushButton::clicked, this, &Toolbar::save_project_as);
    connect(account_btn_, &QPushButton::clicked, this, &Toolbar::account);
    connect(paste_btn, &QPushButton::clicked, this, &Toolbar::paste);
    connect(load_btn, &QPushButton::clicked, this, &Toolbar::load_file);
    connect(clear_btn, &QPushButton::clicked, this, &Toolbar::clear_list);
    connect(history_btn, &QPushButton::clicked, this, &Toolbar::run_history);
    connect(diag_btn, &QPushButton::clicked, this, &Toolbar::export_diagnostics);
    connect(export_btn, &QPushButton::clicked, this, &Toolbar::export_xlsx);
}

void Toolbar::set_project_actions_enabled(bool enabled) {
    for (auto* b : project_buttons_) b->setEnabled(enabled);
}

void Toolbar::set_account_enabled(bool enabled) {
    account_btn_->setEnabled(enabled);
}

// ---------------------------------------------------------------- parameters

ParametersPanel::ParametersPanel(QWidget* parent)
    : QGroupBox(QStringLiteral("Параметры парсинга"), parent) {
    setObjectName(QStringLiteral("params_frame"));
    auto* rows = new QVBoxLayout(this);
    // Both rows start without a parent; addLayout() hands them to the outer layout, which owns
    // them from then on.
    auto* row1 = new FlowLayout(12, 4, false);
    auto* row2 = new QHBoxLayout;
    rows->addLayout(row1);
    rows->addLayout(row2);

    auto label = [this](const QString& text) { return new QLabel(text, this); };
    // The width is fixed from the field's own font, so a longer value scrolls inside the field and
    // does not widen the row.
    auto entry = [this](const QString& value, int chars, const char* name) {
        auto* e = named(new QLineEdit(value, this), name);
        e->setFixedWidth(entry_width(e, chars));
        return e;
    };
    auto check = [this](const QString& text, const char* name) {
        return named(new QCheckBox(text, this), name);
    };

    // The numeric fields hold plain text and have no validator here, so input() can return
    // anything the user typed, an empty string included.
    region_ = entry(QStringLiteral("29630"), 8, "region_var");
    batch_ = entry(QStringLiteral("100"), 7, "batch_var");
    adaptive_batch_ =
        check(QStringLiteral("Адаптивно 100→150→200 (лимит 3900 символов)"), "adaptive_batch_var");
    adaptive_batch_->setChecked(true);
    mode_base_ = check(QStringLiteral("Базовая W"), "mode_base");
    mode_phrase_ = check(QStringLiteral("Фразовая \"W\""), "mode_phrase");
    mode_exact_ = check(QStringLiteral("Точная \"!W\""), "mode_exact");
    // The only mode ticked at the start, so ticked() gives {false, false, true} until the user or
    // apply() changes it.
    mode_exact_->setChecked(true);
    // A label and not a field: input() carries no period.
    auto* period = label(QStringLiteral("Период: Год (фиксировано)"));
    period->setFont(ui_font(9, true));

    // Groups that wrap in a narrow window rather than cutting their texts.
    row1->addWidget(group(this, {label(QStringLiteral("Регион ID:")), region_,
                                 label(QStringLiteral("ID региона Яндекса"))}));
    row1->addWidget(group(this, {period}));
    row1->addWidget(group(this, {label(QStringLiteral("Ручная пачка:")), batch_, adaptive_batch_}));
    row1->addWidget(
        group(this, {label(QStringLiteral("Собирать:")), mode_base_, mode_phrase_, mode_exact_}));
    // A user's click re-evaluates the rows; settings applied by code refresh on their own.
    for (auto* box : {mode_base_, mode_phrase_, mode_exact_})
        connect(box, &QCheckBox::clicked, this, &ParametersPanel::modes_clicked);
    // Emitted for the user's editing only; the setText() in apply() does not trigger it.
    connect(region_, &QLineEdit::editingFinished, this, &ParametersPanel::region_edited);

    batch_delay_ = entry(QStringLiteral("1.0"), 7, "batch_delay_var");
    challenge_cooldown_ = entry(QStringLiteral("30.0"), 7, "challenge_cooldown_var");
    row2->addWidget(label(QStringLiteral("Пауза между пачками, сек:")));
    row2->addWidget(batch_delay_);
    row2->addSpacing(12);
    row2->addWidget(label(QStringLiteral("Пауза после ручной проверки, сек:")));
    row2->addWidget(challenge_cooldown_);
    row2->addSpacing(12);
    auto* hint = label(QStringLiteral(
        "Каждый forecast-запрос: максимум 3900 символов. В адаптивном режиме: 100→150→200 "
        "фраз, но фактическая пачка уменьшается по длине."));
    hint->setWordWrap(true);  // wraps rather than being cut at narrow widths
    // The stretch factor gives the hint all the width the fields leave, and the word wrap makes
    // use of it.
    row2->addWidget(hint, 1);
}

// Takes a snapshot of the fields as they stand, even in the middle of an edit. Numbers stay text,
// so parsing and range checks are up to the caller.
SettingsInput ParametersPanel::input() const {
    SettingsInput in;
    in.region_id = ss(region_->text());
    in.batch_size = ss(batch_->text());
    in.adaptive_batch = adaptive_batch_->isChecked();
    in.batch_delay = ss(batch_delay_->text());
    in.challenge_cooldown = ss(challenge_cooldown_->text());
    in.mode_base = mode_base_->isChecked();
    in.mode_phrase = mode_phrase_->isChecked();
    in.mode_exact = mode_exact_->isChecked();
    return in;
}

// The counterpart of input(): a field added to one has to be added to the other, or its value is
// lost between them. Neither modes_clicked nor region_edited comes out of these calls, so the
// caller has to refresh whatever depends on the modes or the region.
void ParametersPanel::apply(const SettingsInput& in) {
    region_->setText(qs(in.region_id));
    batch_->setText(qs(in.batch_size));
    adaptive_batch_->setChecked(in.adaptive_batch);
    batch_delay_->setText(qs(in.batch_delay));
    challenge_cooldown_->setText(qs(in.challenge_cooldown));
    mode_base_->setChecked(in.mode_base);
    mode_phrase_->setChecked(in.mode_phrase);
    mode_exact_->setChecked(in.mode_exact);
}

std::array<bool, 3> ParametersPanel::ticked() const {
    return {mode_base_->isChecked(), mode_phrase_->isChecked(), mode_exact_->isChecked()};
}

QString ParametersPanel::region_text() const {
    return region_->text();
}

// ---------------------------------------------------------------- keyword table

KeywordTablePanel::KeywordTablePanel(const std::vector<std::string>* keywords,
                                     const ResultMap* results, QWidget* parent)
    : QGroupBox(QStringLiteral("Запросы и результаты"), parent) {
    setObjectName(QStringLiteral("table_frame"));
    auto* box = new QVBoxLayout(this);
    model_ = named(new KeywordTableModel(this), "table_model");
    // The source is set before the view gets the model, so the view's first reading already finds
    // the keywords and results.
    model_->set_source(keywords, results);
    tree_ = named(new QTableView(this), "tree");
    tree_->setModel(model_);
    tree_->verticalHeader()->hide();
    tree_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One height for all rows, taken from the table's font as it is now. With the Fixed mode
    // above, rows are never measured by content, which keeps long lists quick to lay out.
    tree_->verticalHeader()->setDefaultSectionSize(tree_->fontMetrics().height() + 6);
    tree_->setShowGrid(false);
    tree_->setWordWrap(false);
    // Tab leaves the table for the next widget instead of walking from cell to cell.
    tree_->setTabKeyNavigation(false);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // selected_keywords() depends on this: selectedRows() reports only rows selected across all
    // their columns, which a click on a single cell would not give otherwise.
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // With the bar always there, the viewport's width does not change as rows come and go, so the
    // columns do not jump when a list outgrows the view.
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* header = tree_->horizontalHeader();
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Spare width is shared out by stretch_columns(); letting the last section stretch as well
    // would work against it.
    header->setStretchLastSection(false);
    // The same 50 pixels serve as the floor in stretch_columns(); change the two together.
    header->setMinimumSectionSize(50);
    header->setSectionsMovable(false);
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        // Starting widths only. The user can drag any column, but the next resize of the viewport
        // sets the stretching columns anew, while the others keep the dragged width.
        header->resizeSection(c, table_columns()[static_cast<size_t>(c)].width);
        header->setSectionResizeMode(c, QHeaderView::Interactive);
    }
    // The filter sits on the viewport because its width, without frame and scroll bar, is what the
    // columns have to fill. eventFilter() reads tree_, which is set by now.
    tree_->viewport()->installEventFilter(this);

    // Above the table, shown only while the region field lists several regions.
    chooser_row_ = named(new QWidget(this), "region_chooser_row");
    // The label and the combo box share a widget of their own, so hiding that one widget removes
    // the whole row.
    auto* line = bare_row(chooser_row_);
    line->addWidget(new QLabel(QStringLiteral("Регион в таблице:"), chooser_row_));
    chooser_ = named(new QComboBox(chooser_row_), "region_chooser");
    chooser_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    line->addWidget(chooser_);
    line->addStretch(1);
    box->addWidget(chooser_row_);
    chooser_row_->hide();
    // activated comes only from the user's choice, not from setCurrentIndex(). It also comes when
    // the user picks the entry that is already current, so a handler must cope with an unchanged
    // region.
    connect(chooser_, &QComboBox::activated, this, &KeywordTablePanel::region_chosen);
    box->addWidget(tree_, 1);

    auto* under = new QHBoxLayout;
    count_ = named(new QLabel(QStringLiteral("Запросов: 0"), this), "count_var");
    delete_btn_ = button(QStringLiteral("Удалить выбранные"), "delete_btn", this);
    under->addWidget(count_);
    under->addStretch(1);
    under->addWidget(delete_btn_);
    box->addLayout(under);
    connect(delete_btn_, &QPushButton::clicked, this, &KeywordTablePanel::delete_selected);
}

// Only looks on: the columns are resized first, then the event goes on to the base class, so the
// viewport still handles its own resize.
bool KeywordTablePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tree_->viewport() && event->type() == QEvent::Resize) stretch_columns();
    return QGroupBox::eventFilter(watched, event);
}

// Works from the widths in table_columns(), not from the current ones, so repeated resizes do not
// pile up rounding errors.
void KeywordTablePanel::stretch_columns() {
    const int available = tree_->viewport()->width();
    int fixed = 0;
    int stretch_base = 0;
    // The conditional picks which of the two sums the column's width is added to.
    for (const auto& c : table_columns()) (c.stretch ? stretch_base : fixed) += c.width;
    // Negative when the view is narrower than the columns: the stretching columns give way
    // first, down to the minimum width.
    const int spare = available - fixed - stretch_base;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const auto& spec = table_columns()[static_cast<size_t>(c)];
        // This also guards the division below: if no column stretches, stretch_base is zero, but
        // then no column gets past this line.
        if (!spec.stretch) continue;
        // With fixed columns of 400 in all, stretching ones of 300 and 100 and a view of 1000,
        // spare is 200 and they become 300 + 150 = 450 and 100 + 50 = 150. In a view of 500, spare
        // is -300: the first shrinks to 75, the second would be 25 and is held at 50, so the table
        // is 525 wide and scrolls sideways.
        tree_->horizontalHeader()->resizeSection(
            c, std::max(50, spec.width + spare * spec.width / stretch_base));
    }
}

std::pair<int, int> KeywordTablePanel::visible_rows() const {
    const int rows = model_->rowCount();
    // {0, -1} is an empty inclusive range, so a loop from first to last runs zero times without a
    // special case.
    if (rows == 0 || !tree_->isVisible()) return {0, -1};
    const QModelIndex top = tree_->indexAt(QPoint(0, 0));
    if (!top.isValid()) return {0, -1};
    // No row lies at the bottom edge when the list ends above it. Five rows in a tall view give
    // {0, 4}, by way of the fallback to the last row. Rows cut by an edge count as visible.
    const QModelIndex bottom = tree_->indexAt(QPoint(0, tree_->viewport()->height() - 1));
    return {top.row(), bottom.isValid() ? bottom.row() : rows - 1};
}

std::vector<std::string> KeywordTablePanel::selected_keywords() const {
    // The order is the selection model's, which need not be top to bottom; a caller that needs
    // list order has to sort.
    const QModelIndexList rows = tree_->selectionModel()->selectedRows();
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(rows.size()));
    for (const QModelIndex& index : rows) out.push_back(ss(model_->cell(index.row(), COL_KEYWORD)));
    return out;
}

void KeywordTablePanel::set_count(std::size_t keywords) {
    count_->setText(QStringLiteral("Запросов: %1").arg(keywords));
}

void KeywordTablePanel::set_delete_enabled(bool enabled) {
    delete_btn_->setEnabled(enabled);
}

void KeywordTablePanel::set_chooser_enabled(bool enabled) {
    chooser_->setEnabled(enabled);
}

// Reads the numbers stored with the items, not their texts, in the order offer_regions() put them
// in.
std::vector<long long> KeywordTablePanel::offered_regions() const {
    std::vector<long long> offered;
    for (int i = 0; i < chooser_->count(); ++i)
        offered.push_back(chooser_->itemData(i).toLongLong());
    return offered;
}

// An empty combo box has the current index -1, and that is the case without a region.
std::optional<long long> KeywordTablePanel::chosen_region() const {
    if (chooser_->currentIndex() < 0) return std::nullopt;
    return chooser_->currentData().toLongLong();
}

void KeywordTablePanel::offer_regions(const std::vector<long long>& regions) {
    // Read before clear(), which drops the current item and the choice with it.
    const std::optional<long long> kept = chosen_region();
    // Offering is not choosing: the signal is the user's.
    const QSignalBlocker quiet(chooser_);
    chooser_->clear();
    // The number is stored as item data next to its text, so the readers above need not parse what
    // is displayed.
    for (const long long region : regions)
        chooser_->addItem(QString::number(region), QVariant::fromValue(region));
    const auto at = kept ? std::find(regions.begin(), regions.end(), *kept) : regions.end();
    // If 20 was chosen, offering {5, 20} selects index 1 and offering {5, 30} falls back to index
    // 0. An empty list gives -1, after which chosen_region() returns nothing. Empty is tested
    // first because the search result equals end() there too.
    chooser_->setCurrentIndex(regions.empty()       ? -1
                              : at == regions.end() ? 0
                                                    : static_cast<int>(at - regions.begin()));
}

// Moves the choice silently, so region_chosen is not emitted and the caller has to refresh the
// table. Does nothing while no region is offered.
void KeywordTablePanel::choose_first_region() {
    const QSignalBlocker quiet(chooser_);
    if (chooser_->count() > 0) chooser_->setCurrentIndex(0);
}

void KeywordTablePanel::show_chooser(bool shown) {
    chooser_row_->setVisible(shown);
}

// isHidden() reports what show_chooser() last asked for; isVisible() would be false as long as the
// window itself is not on screen.
bool KeywordTablePanel::chooser_shown() const {
    return !chooser_row_->isHidden();
}

// ---------------------------------------------------------------- run row

RunRow::RunRow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("run_row"));
    auto* row = bare_row(this);
    start_btn_ = button(QStringLiteral("▶ Начать парсинг"), "start_btn", this);
    stop_btn_ = button(QStringLiteral("■ Остановить"), "stop_btn", this);
    // Stop is the only button off at the start; the others keep Qt's enabled default until one of
    // the setters below is called.
    stop_btn_->setEnabled(false);
    resume_btn_ = button(QStringLiteral("Продолжить незавершённое"), "resume_btn", this);
    retry_errors_btn_ = button(QStringLiteral("Повторить только ошибки"), "retry_errors_btn", this);
    test_btn_ = button(QStringLiteral("Тест 5 запросов"), "test_btn", this);
    open_folder_btn_ = button(QStringLiteral("Открыть папку данных"), "open_folder_btn", this);
    for (auto* b : {start_btn_, stop_btn_, resume_btn_, retry_errors_btn_, test_btn_})
        row->addWidget(b);
    row->addStretch(1);
    row->addWidget(open_folder_btn_);

    connect(start_btn_, &QPushButton::clicked, this, &RunRow::start);
    connect(stop_btn_, &QPushButton::clicked, this, &RunRow::stop);
    connect(resume_btn_, &QPushButton::clicked, this, &RunRow::resume);
    connect(retry_errors_btn_, &QPushButton::clicked, this, &RunRow::retry_errors);
    connect(test_btn_, &QPushButton::clicked, this, &RunRow::test);
    connect(open_folder_btn_, &QPushButton::clicked, this, &RunRow::open_folder);
}

// Sets the four collect buttons alike, so after a run it can turn on Resume with nothing left to
// resume. Call set_count_buttons() afterwards to narrow them. The folder button stays usable
// throughout.
void RunRow::set_running(bool running, bool allowed) {
    for (auto* b : {start_btn_, resume_btn_, retry_errors_btn_, test_btn_})
        b->setEnabled(!running && allowed);
    stop_btn_->setEnabled(running);
}

void RunRow::set_start_enabled(bool enabled) {
    start_btn_->setEnabled(enabled);
}

// Applies the flags as given without asking whether a run is on, so it belongs after
// set_running(false, ...), not during a run.
void RunRow::set_count_buttons(bool resume, bool retry_errors, bool test) {
    resume_btn_->setEnabled(resume);
    retry_errors_btn_->setEnabled(retry_errors);
    test_btn_->setEnabled(test);
}

// Leaves Stop alone, so a run already going can still be stopped.
void RunRow::disable_collect() {
    set_start_enabled(false);
    set_count_buttons(false, false, false);
}

// ---------------------------------------------------------------- manual check

HandOffPanel::HandOffPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("challenge_slot"));
    auto* slot = new QVBoxLayout(this);
    // The outer widget keeps its place in the window while only the inner panel is shown and
    // hidden; without margins the empty slot adds no height of its own.
    slot->setContentsMargins(0, 0, 0, 0);
    panel_ = named(new QFrame(this), "challenge_panel");
    // The selector names the object because QLabel is a QFrame too: a plain QFrame rule would draw
    // the border around both labels. It must match the object name given just above.
    panel_->setStyleSheet(QStringLiteral(
        "QFrame#challenge_panel { background: #FFF4CE; border: 1px solid #C8A24A; }"));
    auto* row = new QHBoxLayout(panel_);
    auto* texts = new QVBoxLayout;
    title_ = named(new QLabel(QStringLiteral("Требуется ручная проверка Яндекса"), panel_),
                   "challenge_title_var");
    title_->setFont(ui_font(10, true));
    title_->setStyleSheet(QStringLiteral("color: #7A3E00;"));
    detail_ =
        named(new QLabel(QStringLiteral("Откройте Chromium, завершите проверку и вернитесь сюда."),
                         panel_),
              "challenge_detail_var");
    detail_->setFont(ui_font(9));
    detail_->setStyleSheet(QStringLiteral("color: #5A3A00;"));
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    show_browser_btn_ = button(QStringLiteral("Показать Chromium"), "show_browser_btn", panel_);
    confirm_btn_ =
        button(QStringLiteral("✓ Проверка пройдена — продолжить"), "challenge_btn", panel_);
    show_browser_btn_->setEnabled(false);
    confirm_btn_->setEnabled(false);
    row->addWidget(show_browser_btn_);
    row->addWidget(confirm_btn_);
    slot->addWidget(panel_);
    panel_->hide();
    connect(show_browser_btn_, &QPushButton::clicked, this, &HandOffPanel::show_browser);
    connect(confirm_btn_, &QPushButton::clicked, this, &HandOffPanel::confirmed);
}

// Resets the detail text and turns both buttons on at each call, so a set_detail() or
// set_confirm_enabled(false) meant for this wait has to come after it.
void HandOffPanel::show_waiting(const QString& title) {
    title_->setText(title);
    detail_->setText(
        QStringLiteral("Chromium подготовлен. Пройдите проверку там, затем нажмите большую "
                       "кнопку справа. Ctrl+Enter — быстрый вариант."));
    show_browser_btn_->setEnabled(true);
    confirm_btn_->setEnabled(true);
    // Safe to call again during a wait: the title changes and the panel simply stays up.
    if (panel_->isHidden()) panel_->show();
}

// The texts are left as they were; the next show_waiting() replaces both.
void HandOffPanel::hide_waiting() {
    show_browser_btn_->setEnabled(false);
    confirm_btn_->setEnabled(false);
    if (!panel_->isHidden()) panel_->hide();
}

void HandOffPanel::set_detail(const QString& text) {
    detail_->setText(text);
}

void HandOffPanel::set_confirm_enabled(bool enabled) {
    confirm_btn_->setEnabled(enabled);
}

// ---------------------------------------------------------------- progress

ProgressPanel::ProgressPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progress"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    bar_ = named(new QProgressBar(this), "progress_var");
    // Hundredths of a percent, so the bar moves smoothly on long lists.
    bar_->setRange(0, 10000);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    status_ = named(new QLabel(QStringLiteral("Готово к работе."), this), "status_var");
    stats_ = named(new QLabel(QString::fromUtf8(INITIAL_RUN_STATS), this), "run_stats_var");
    stats_->setFont(ui_font(9, true));
    rows->addWidget(bar_);
    rows->addWidget(status_);
    rows->addWidget(stats_);
}

void ProgressPanel::set_status(const QString& text) {
    status_->setText(text);
}

QString ProgressPanel::status() const {
    return status_->text();
}

void ProgressPanel::set_stats(const QString& text) {
    stats_->setText(text);
}

// The value is kept as given, while the bar gets it clamped and rounded: 33.337 becomes 3334 of
// 10000, and 120 fills the bar at 10000 although value() still returns 120.
void ProgressPanel::set_value(double percent) {
    value_ = percent;
    bar_->setValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0) * 100.0)));
}

// ---------------------------------------------------------------- log

LogPanel::LogPanel(QWidget* parent)
    : QGroupBox(QStringLiteral("Журнал процесса / ошибки"), parent) {
    setObjectName(QStringLiteral("log_frame"));
    auto* box = new QVBoxLayout(this);
    output_ = named(new QPlainTextEdit(this), "output");
    output_->setReadOnly(true);
    QFont mono(QStringLiteral("Consolas"), 9);
    // Where Consolas is missing, the hint steers Qt to another fixed-width face, so columns in the
    // log still line up.
    mono.setStyleHint(QFont::Monospace);
    output_->setFont(mono);
    output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    output_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const int frame =
        2 * output_->frameWidth() + static_cast<int>(output_->document()->documentMargin() * 2);
    // Room for nine lines plus the frame and the document margin on both sides. With a line
    // spacing of 14, a frame of 1 and a margin of 4 that is 14 * 9 + 2 + 8 = 136 pixels. It is
    // measured with the font set above, so the two must change together.
    output_->setFixedHeight(QFontMetrics(mono).lineSpacing() * 9 + frame);
    box->addWidget(output_);
    // The fixed vertical policy stops the group box from taking spare height that its fixed-height
    // text could not use.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void LogPanel::clear() {
    output_->clear();
}

void LogPanel::append(const QString& line) {
    output_->appendPlainText(line);
    // Comes after the append, so the maximum already counts the new line. It jumps to the end even
    // if the user had scrolled up to read earlier lines.
    output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
}

// ---------------------------------------------------------------- footer

Footer::Footer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("footer"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* row = new QHBoxLayout;
    auto* hint =
        named(new QLabel(QStringLiteral("CAPTCHA — только вручную в Chromium; программа сохраняет "
                                        "прогресс и ждёт подтверждения."),
                         this),
              "footer_label");
    hint->setFont(ui_font(8));
    // The footer's widgets are locals because nothing changes them after construction; the footer
    // owns them as their parent.
    auto* news_btn = button(QStringLiteral("Новости и обновления"), "news_btn", this);
    auto* site_link = named(new LinkLabel(maker_site_name(), this), "site_link");
    row->addWidget(hint);
    row->addStretch(1);
    row->addWidget(news_btn);
    row->addSpacing(8);
    row->addWidget(site_link);
    // The row can be filled before it joins the outer layout because its widgets already have the
    // footer as their parent.
    rows->addLayout(row);
    connect(news_btn, &QPushButton::clicked, this, &Footer::news);
    connect(site_link, &LinkLabel::clicked, this, &Footer::maker_site);

    auto* legal = new QHBoxLayout;
    auto* legal_short =
        named(new QLabel(QString::fromUtf8(LEGAL_NOTICE_SHORT), this), "legal_short_label");
    legal_short->setFont(ui_font(8));
    auto* legal_link =
        named(new LinkLabel(QStringLiteral("Правовая информация"), this), "legal_link");
    legal->addWidget(legal_short);
    legal->addStretch(1);
    legal->addWidget(legal_link);
    rows->addLayout(legal);
    connect(legal_link, &LinkLabel::clicked, this, &Footer::legal_notice);
}

}  // namespace tallyfern
