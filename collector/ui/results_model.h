// The results table: one row per keyword, eight text cells and a background tag. Nothing is
// kept per row: a row's cells are made from the keyword list and the results when the view asks
// for them, which it does for the visible rows only. So refreshing every row is one announcement,
// a million rows cost no memory of their own, and App's keyword -> row index makes a stored
// result one dataChanged.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <string>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/session/counts.h"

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

// The cells COL_NUM .. COL_COLLECTED and the tag of one row.
struct TableRow {
    std::array<QString, COLUMN_COUNT> cells;
    RowTag tag = RowTag::None;
};

// One row from the results of its keyword in the three modes; `ticked` are the selected modes.
TableRow make_table_row(int index, const std::string& keyword, const ResultMap& results,
                        const std::array<bool, 3>& ticked);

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

    // The rows show these keywords in order, with cells made from these results; both must
    // outlive the model or be replaced first. The view is reset.
    void set_source(const std::vector<std::string>* keywords, const ResultMap* results);
    // The modes whose results decide the status column (read at the next refresh).
    void set_ticked(const std::array<bool, 3>& ticked);
    // The keyword list grew at its end: the new rows reach the view as one insertion.
    void rows_appended();
    // The keyword list was replaced or shrank: the view is reset.
    void reset_rows();

    int size() const { return rows_; }
    QString cell(int index, int column) const;
    RowTag tag(int index) const { return row(index).tag; }

    // A row's results changed; every row's results changed (one announcement).
    void row_changed(int index);
    void all_rows_changed();
    // Rows first..last changed (one announcement); the others changed too but are not shown,
    // and rows are made afresh when they come into view.
    void rows_changed(int first, int last);
    // A row changed that no view shows: only the kept row is dropped.
    void forget_row(int index) {
        if (index == cached_index_) cached_index_ = -1;
    }

  private:
    const TableRow& row(int index) const;

    const std::vector<std::string>* keywords_ = nullptr;
    const ResultMap* results_ = nullptr;
    std::array<bool, 3> ticked_ = {false, false, true};
    int rows_ = 0;
    // The view asks for a row's cells column by column: the last row made is kept.
    mutable int cached_index_ = -1;
    mutable TableRow cached_;
};

}  // namespace tallyfern
