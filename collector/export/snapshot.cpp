// Compact copies of the in-memory results for the "Results" and "Errors" sheets.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "collector/core/phrases.h"
#include "collector/export/export.h"

namespace tallyfern {

namespace {

// Length of a now_iso() time: 2025-03-01T14:05:09+03:00.
constexpr std::size_t COLLECTED_AT_BYTES = 25;

}  // namespace

// Ok and Error borrow the names of the stored result statuses, so rows and single results read
// alike. Pending leaves the switch for the final return, as would a value outside the enumeration.
std::string_view row_status_name(RowStatus status) {
    switch (status) {
        case RowStatus::Ok:
            return status_name(ResultStatus::Ok);
        case RowStatus::Error:
            return status_name(ResultStatus::Error);
        case RowStatus::Pending:
            break;
    }
    return "pending";
}

// The index holds one end offset per cell, not per row, hence the multiplication. Reserving
// changes no contents, and add may go past either size.
void TextTable::reserve(std::size_t rows, std::size_t bytes) {
    ends_.reserve(rows * columns_);
    text_.reserve(bytes);
}

// Appends one row to the shared text buffer. A wrong field count throws before anything is stored,
// because a short or long row would shift the cells of all rows after it.
void TextTable::add(std::initializer_list<std::string_view> fields) {
    if (fields.size() != columns_) throw std::invalid_argument("TextTable: wrong field count");
    for (std::string_view field : fields) {
        // Offsets are 32 bits to keep the index small; no export comes near 4 GiB of text.
        if (text_.size() + field.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("Слишком много данных для выгрузки");
        text_ += field;
        // Only the end of each cell is stored. In an empty table the fields "ab", "" and "cde"
        // give the ends 2, 2 and 5.
        ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    }
}

// Cells lie row after row, and each begins where the one before it ended. With three columns and
// ends 2, 2, 5, cell (0, 2) covers bytes 2 to 5, and cell (0, 1) is empty. The indexes are not
// checked, and the view lasts only until the table's text changes or goes away.
std::string_view TextTable::at(std::size_t row, std::size_t column) const {
    const std::size_t i = row * columns_ + column;
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
}

// Makes one row per entry of keywords, in that order, with repeats kept. The ticked modes decide
// only the status and error of a row; values, queries, time and run id are taken from all modes.
ResultsSnapshot ResultsSnapshot::take(const std::vector<std::string>& keywords,
                                      const ResultMap& results,
                                      const std::vector<std::string>& ticked) {
    ResultsSnapshot snap;
    // Sized up front: a growing buffer would briefly hold its old and new copies.
    std::size_t bytes = 0;
    for (const auto& keyword : keywords) bytes += keyword.size();
    // The estimate covers keywords and times only. Differing queries and error texts come on top,
    // so the buffer can still grow.
    snap.texts_.reserve(keywords.size(), bytes + keywords.size() * COLLECTED_AT_BYTES);
    snap.values_.reserve(keywords.size());
    snap.status_.reserve(keywords.size());
    snap.run_ids_.reserve(keywords.size());
    std::array<bool, 3> is_ticked{};
    for (std::size_t m = 0; m < MODES.size(); ++m)
        is_ticked[m] = std::find(ticked.begin(), ticked.end(), MODES[m]) != ticked.end();
    // With no mode ticked, every row stays Pending with an empty error, though its values are
    // still copied.
    const bool any_ticked = is_ticked[0] || is_ticked[1] || is_ticked[2];

    std::unordered_map<std::string, std::uint32_t> run_index;
    // Holds a position in run_id_names_. The -1 sends the first row through the map even when its
    // run id is empty, as there is no name to compare with yet.
    long long last_run = -1;  // the previous row's run id
    std::string error;
    for (const auto& keyword : keywords) {
        const ResultMap::Row rec = results.row(keyword);
        std::array<std::string_view, 3> own_query;
        std::array<long long, 3> values{};
        std::uint8_t bits = 0;
        std::string_view collected_at;
        for (std::size_t m = 0; m < MODES.size(); ++m) {
            if (!rec[m]) continue;
            const ResultView& r = *rec[m];
            // Records normally carry exactly the query built from the keyword; only a different
            // one is kept.
            own_query[m] = r.own_query;
            // The bit records that a value exists, which keeps a real frequency of 0 apart from a
            // missing one.
            if (r.status == ResultStatus::Ok && r.value) {
                values[m] = *r.value;
                bits |= static_cast<std::uint8_t>(1u << m);
            }
            // Comparing text finds the latest time as long as the times share one fixed-width
            // layout and one UTC offset.
            if (r.collected_at > collected_at) collected_at = r.collected_at;
        }

        RowStatus status = RowStatus::Pending;
        error.clear();
        if (any_ticked) {
            // With two modes ticked, Ok plus a missing result gives Pending, and Ok plus Error
            // gives Error. Only when every ticked mode is Ok is the row Ok.
            bool all_ok = true;
            bool any_error = false;
            for (std::size_t m = 0; m < MODES.size(); ++m) {
                if (!is_ticked[m]) continue;
                const auto& r = rec[m];
                if (!r || r->status != ResultStatus::Ok) all_ok = false;
                if (r && r->status == ResultStatus::Error) {
                    any_error = true;
                    if (!error.empty()) error += " | ";
                    error += MODE_LABELS[m].second;
                    error += ": ";
                    error += r->error;
                }
            }
            status = all_ok ? RowStatus::Ok : any_error ? RowStatus::Error : RowStatus::Pending;
        }

        std::string_view run_id;
        // Goes from the last mode to the first and takes the first run id that is not empty. The
        // test comes before the decrement, so the unsigned index visits 2, 1, 0 without wrapping.
        for (std::size_t m = MODES.size(); m-- > 0;) {
            if (rec[m] && !rec[m]->run_id.empty()) {
                run_id = rec[m]->run_id;
                break;
            }
        }
        // Run ids repeat across thousands of rows, mostly row after row; each is kept once.
        if (last_run < 0 || snap.run_id_names_[static_cast<std::size_t>(last_run)] != run_id) {
            // The map's size is read before the insertion, so a new id gets the position that
            // push_back then fills: 0 for the first, 1 for the second.
            auto [it, added] = run_index.try_emplace(std::string(run_id),
                                                     static_cast<std::uint32_t>(run_index.size()));
            if (added) snap.run_id_names_.push_back(it->first);
            last_run = it->second;
        }

        // The row method reads these fields back by number, so the order must change in both
        // places. The table copies the text, which lets error be reused for the next keyword.
        snap.texts_.add({keyword, own_query[0], own_query[1], own_query[2], error, collected_at});
        snap.values_.push_back(values);
        // Bits 0 to 2 mark the values present and bits 3 and 4 hold the status. Values in modes 0
        // and 2 with status number 1 give 5 | 8 = 13.
        snap.status_.push_back(
            static_cast<std::uint8_t>(bits | (static_cast<unsigned>(status) << 3)));
        snap.run_ids_.push_back(static_cast<std::uint32_t>(last_run));
    }
    return snap;
}

ResultsRow ResultsSnapshot::row(std::size_t i) const {
    ResultsRow row;
    row.keyword = texts_.at(i, 0);
    for (std::size_t m = 0; m < 3; ++m) {
        row.query[m] = texts_.at(i, 1 + m);
        // A clear bit leaves the value unset, so the placeholder 0 in values_ does not reach the
        // sheet.
        if (status_[i] & (1u << m)) row.value[m] = values_[i][m];
    }
    row.status = static_cast<RowStatus>((status_[i] >> 3) & 3);
    row.error = texts_.at(i, 4);
    row.collected_at = texts_.at(i, 5);
    row.run_id = run_id_names_[run_ids_[i]];
    return row;
}

// Uses the same five columns, in the same order, as the project's error query, so write_table can
// print either table. The query comes from the full record, because the view's own_query is
// normally empty.
TextTable memory_errors(const ResultMap& results) {
    TextTable table(5);
    results.for_each([&](std::string_view keyword, Mode mode, const ResultView& record) {
        if (record.status != ResultStatus::Error) return;
        const std::string query = results.record(keyword, mode)->query;
        table.add({keyword, mode_name(mode), query, record.error, record.collected_at});
    });
    return table;
}

}  // namespace tallyfern
