// The results table: one row per keyword, eight text cells and a background tag. A flat
// QAbstractTableModel behind a QTreeView keeps 200 000 rows fluid; App keeps the keyword ->
// row index, so refreshing one row is one dataChanged.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <vector>

namespace tallyfern {

enum TableColumn {
    COL_NUM,
    COL_KEYWORD,
    COL_BASE,
    COL_PHRASE,
    COL_EXACT,
    COL_STATUS,
    COL_ERROR,
    COL_COLLECTED,
    COLUMN_COUNT
};

enum class RowTag { None, Ok, Error, Working };

struct TableRow {
    int num = 0;
    // Cells COL_KEYWORD .. COL_COLLECTED; the number is kept as an int.
    std::array<QString, COLUMN_COUNT> cells;
    RowTag tag = RowTag::None;
};

struct ColumnSpec {
    const char* id;
    QString heading;
    int width;
    Qt::Alignment alignment;
    bool stretch;
};

// The eight columns in order, with their ids, headings, widths and alignment.
const std::array<ColumnSpec, COLUMN_COUNT>& table_columns();

class KeywordTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit KeywordTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Appending many rows at once: rows appended between begin_append and end_append reach
    // the view as one insertion.
    void begin_append();
    // Appends a row in the initial state; answers its index.
    int append_row(int num, const QString& keyword);
    void end_append();

    void clear();
    int size() const { return static_cast<int>(rows_.size() + pending_.size()); }
    TableRow& row(int index) { return rows_[static_cast<size_t>(index)]; }
    const TableRow& row(int index) const { return rows_[static_cast<size_t>(index)]; }
    QString cell(int index, int column) const;
    RowTag tag(int index) const { return row(index).tag; }

    void row_changed(int index);
    void all_rows_changed();

  private:
    std::vector<TableRow> rows_;
    std::vector<TableRow> pending_;
    int batch_depth_ = 0;
};

}  // namespace tallyfern
