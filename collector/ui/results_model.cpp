/*
 * Makes the cells of the results table on demand and tells the view when they change. data goes
 * through row, which builds a TableRow with make_table_row and keeps it until another row is built
 * or cached_index_ is cleared. The model holds pointers to the keyword list and the results, not
 * copies, and its own count rows_, which changes only between a begin and an end announcement.
 * Whoever changes the list or the results must therefore call the matching method afterwards, or
 * the view may go on showing old cells.
 */
#include "collector/ui/results_model.h"

#include <fmt/format.h>

#include <QBrush>
#include <QColor>
#include <algorithm>

#include "collector/ui/ui_util.h"

namespace tallyfern {

const std::array<ColumnSpec, COLUMN_COUNT>& table_columns() {
    // The entries must stay in the order of TableColumn, whose values index this array.
    static const std::array<ColumnSpec, COLUMN_COUNT> columns = {{
        {"num", QStringLiteral("#"), 55, Qt::AlignCenter, false},
        {"keyword", QStringLiteral("Запрос"), 390, Qt::AlignLeft | Qt::AlignVCenter, true},
        {"base", QStringLiteral("Базовая W"), 105, Qt::AlignRight | Qt::AlignVCenter, false},
        {"phrase", QStringLiteral("Фразовая \"W\""), 110, Qt::AlignRight | Qt::AlignVCenter, false},
        {"exact", QStringLiteral("Точная \"!W\""), 105, Qt::AlignRight | Qt::AlignVCenter, false},
        {"status", QStringLiteral("Статус"), 95, Qt::AlignCenter, false},
        {"error", QStringLiteral("Ошибка"), 320, Qt::AlignLeft | Qt::AlignVCenter, true},
        {"collected", QStringLiteral("Собрано"), 155, Qt::AlignLeft | Qt::AlignVCenter, false},
    }};
    return columns;
}

TableRow make_table_row(int index, const std::string& keyword, const ResultMap& results,
                        const std::array<bool, 3>& ticked) {
    TableRow row;
    row.cells[COL_NUM] = QString::number(index + 1);
    row.cells[COL_KEYWORD] = qs(keyword);
    const ResultMap::Row rec = results.row(keyword);
    QString errors;
    std::string_view collected;
    for (size_t m = 0; m < 3; ++m) {
        if (!rec[m]) continue;
        const ResultView& r = *rec[m];
        // COL_BASE + m relies on the three value columns standing together in the order of the
        // modes: m = 2 fills COL_EXACT. A stored 0 is shown as "0"; a missing value leaves the
        // cell empty.
        if (r.value) row.cells[COL_BASE + m] = QString::number(*r.value);
        // Errors are gathered from all three modes, ticked or not, unlike the status below.
        if (r.status == ResultStatus::Error && !r.error.empty()) {
            if (!errors.isEmpty()) errors += QStringLiteral(" | ");
            errors += qs(fmt::format("{}: {}", mode_label(ALL_MODES[m]), r.error));
        }
        // A later mode overwrites an earlier one, so the cell shows the time of the last mode in
        // order that has one.
        if (!r.collected_at.empty()) collected = r.collected_at;
    }
    row.cells[COL_ERROR] = errors;
    if (!collected.empty()) row.cells[COL_COLLECTED] = qs(collected);

    bool any_ticked = false, all_ok = true, any_error = false, any_working = false, any_ok = false;
    for (size_t m = 0; m < 3; ++m) {
        if (!ticked[m]) continue;
        any_ticked = true;
        // No stored result counts as not ok, so a ticked mode without one rules out the ready
        // status.
        const ResultStatus* status = rec[m] ? &rec[m]->status : nullptr;
        const bool is_ok = status && *status == ResultStatus::Ok;
        all_ok = all_ok && is_ok;
        any_ok = any_ok || is_ok;
        any_error = any_error || (status && *status == ResultStatus::Error);
        any_working = any_working || (status && *status == ResultStatus::Working);
    }
    static const QString READY = QStringLiteral("готово"), FAILED = QStringLiteral("ошибка"),
                         WORKING = QStringLiteral("в работе"), PARTIAL = QStringLiteral("частично"),
                         WAITING = QStringLiteral("ожидает");
    // The order of the tests sets the priority: an error outranks work in progress, which outranks
    // a partial result. Two ticked modes with Ok and Error give "ошибка"; Ok and no result give
    // "частично". any_ticked is needed because all_ok starts true and would report a row as ready
    // with no mode ticked.
    if (any_ticked && all_ok) {
        row.cells[COL_STATUS] = READY;
        row.tag = RowTag::Ok;
    } else if (any_error) {
        row.cells[COL_STATUS] = FAILED;
        row.tag = RowTag::Error;
    } else if (any_working) {
        row.cells[COL_STATUS] = WORKING;
        row.tag = RowTag::Working;
    } else if (any_ok) {
        row.cells[COL_STATUS] = PARTIAL;
        row.tag = RowTag::Working;
    } else {
        row.cells[COL_STATUS] = WAITING;
        row.tag = RowTag::None;
    }
    return row;
}

int KeywordTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : rows_;
}

int KeywordTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

const TableRow& KeywordTableModel::row(int index) const {
    // The returned reference points at the one kept row, so it must be used before a different row
    // is asked for.
    if (index != cached_index_) {
        static const ResultMap no_results;
        static const TableRow none;
        // A row the view has not been told is gone yet shows nothing.
        if (!keywords_ || index < 0 || static_cast<size_t>(index) >= keywords_->size()) return none;
        cached_ = make_table_row(index, (*keywords_)[static_cast<size_t>(index)],
                                 results_ ? *results_ : no_results, ticked_);
        // Set after the row is built: if building throws, the index still matches the row kept
        // before.
        cached_index_ = index;
    }
    return cached_;
}

QString KeywordTableModel::cell(int index, int column) const {
    return row(index).cells[static_cast<size_t>(column)];
}

QVariant KeywordTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    switch (role) {
        case Qt::DisplayRole:
            return cell(index.row(), index.column());
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(
                table_columns()[static_cast<size_t>(index.column())].alignment);
        case Qt::BackgroundRole:
            switch (row(index.row()).tag) {
                case RowTag::Ok:
                    return QBrush(QColor(0xee, 0xfb, 0xee));
                case RowTag::Error:
                    return QBrush(QColor(0xff, 0xe9, 0xe9));
                case RowTag::Working:
                    return QBrush(QColor(0xff, 0xf8, 0xdd));
                // An empty value leaves the view's usual background.
                case RowTag::None:
                    return {};
            }
            return {};
        default:
            return {};
    }
}

QVariant KeywordTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) return {};
    const ColumnSpec& spec = table_columns()[static_cast<size_t>(section)];
    if (role == Qt::DisplayRole) return spec.heading;
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(spec.alignment);
    return {};
}

void KeywordTableModel::set_source(const std::vector<std::string>* keywords,
                                   const ResultMap* results) {
    // Both pointers, the count and the kept row change inside one reset, so the view does not read
    // new keywords with an old count.
    beginResetModel();
    keywords_ = keywords;
    results_ = results;
    rows_ = keywords ? static_cast<int>(keywords->size()) : 0;
    cached_index_ = -1;
    endResetModel();
}

void KeywordTableModel::set_ticked(const std::array<bool, 3>& ticked) {
    // Nothing is announced here; visible rows change only once the caller refreshes them, for
    // example with all_rows_changed.
    if (ticked != ticked_) cached_index_ = -1;
    ticked_ = ticked;
}

void KeywordTableModel::rows_appended() {
    const int total = keywords_ ? static_cast<int>(keywords_->size()) : 0;
    // A shorter list cannot be told as an insertion, so the view starts over.
    if (total < rows_) return reset_rows();
    if (total == rows_) return;
    // The range is inclusive: growing from 100 to 103 rows announces 100..102. The kept row stays,
    // since the rows before the insertion are the same.
    beginInsertRows({}, rows_, total - 1);
    rows_ = total;
    endInsertRows();
}

void KeywordTableModel::reset_rows() {
    beginResetModel();
    rows_ = keywords_ ? static_cast<int>(keywords_->size()) : 0;
    cached_index_ = -1;
    endResetModel();
}

void KeywordTableModel::row_changed(int index) {
    if (index < 0 || index >= rowCount()) return;
    // Dropped before the signal, because a view may ask for the cells while handling it.
    if (index == cached_index_) cached_index_ = -1;
    emit dataChanged(this->index(index, 0), this->index(index, COLUMN_COUNT - 1));
}

void KeywordTableModel::rows_changed(int first, int last) {
    // Cleared before the range is checked, since rows outside it changed too. With 50 rows, -5..80
    // becomes 0..49; with none, last is -1 and nothing is announced.
    cached_index_ = -1;
    first = std::max(first, 0);
    last = std::min(last, rows_ - 1);
    if (first > last) return;
    emit dataChanged(index(first, 0), index(last, COLUMN_COUNT - 1));
}

void KeywordTableModel::all_rows_changed() {
    cached_index_ = -1;
    // With no rows the last index would be -1, which makes an invalid index to announce.
    if (rows_ == 0) return;
    emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1));
}

}  // namespace tallyfern
