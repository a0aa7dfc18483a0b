#include "collector/ui/results_model.h"

#include <QBrush>
#include <QColor>

namespace tallyfern {

const std::array<ColumnSpec, COLUMN_COUNT>& table_columns() {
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

int KeywordTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int KeywordTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QString KeywordTableModel::cell(int index, int column) const {
    const TableRow& r = row(index);
    if (column == COL_NUM) return QString::number(r.num);
    return r.cells[static_cast<size_t>(column)];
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

void KeywordTableModel::begin_append() {
    ++batch_depth_;
}

int KeywordTableModel::append_row(int num, const QString& keyword) {
    TableRow r;
    r.num = num;
    r.cells[COL_KEYWORD] = keyword;
    r.cells[COL_STATUS] = QStringLiteral("ожидает");
    const int index = size();
    if (batch_depth_ > 0) {
        pending_.push_back(std::move(r));
    } else {
        beginInsertRows({}, index, index);
        rows_.push_back(std::move(r));
        endInsertRows();
    }
    return index;
}

void KeywordTableModel::end_append() {
    if (batch_depth_ == 0 || --batch_depth_ > 0 || pending_.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(pending_.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
    pending_.clear();
    endInsertRows();
}

void KeywordTableModel::clear() {
    beginResetModel();
    rows_.clear();
    pending_.clear();
    endResetModel();
}

void KeywordTableModel::row_changed(int index) {
    if (index < 0 || index >= rowCount()) return;
    emit dataChanged(this->index(index, 0), this->index(index, COLUMN_COUNT - 1));
}

void KeywordTableModel::all_rows_changed() {
    if (rows_.empty()) return;
    emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1));
}

}  // namespace tallyfern
