// The project's side of an export, read in one transaction. The queries follow ProjectDB's own
// (stats, all_errors, load_logs, load_diagnostics, run_history) so both exports show what the
// window shows; they are repeated here because those each open a connection of their own.
#include <algorithm>

#include "collector/export/export.h"

namespace tallyfern {

namespace {

// Fills a ProjectExportData from one connection, running only the queries the request switches on
// by a flag or a positive row limit. Errors and log rows go into packed text tables: a first query
// measures rows and bytes, the table reserves that much, and a second query fills it. Both passes
// share a transaction, so the measured size fits the rows that follow. Diagnostics are fetched
// newest first and turned round, and the run records are picked out of that same table.
Json parse_payload(std::string text) {
    auto payload = parse_json(text);
    return payload ? std::move(*payload) : Json{{"raw", std::move(text)}};
}

// Newest `limit` diagnostics, oldest first.
std::vector<DiagnosticRow> newest_diagnostics(DbConnection& con, long long limit) {
    // LIMIT has to cut from the newest end, hence the descending order and the reversal
    // afterwards. With ids 1 to 5 and a limit of 3 it reads 5, 4, 3 and returns 3, 4, 5. A payload
    // that does not parse is kept as an object with its text under "raw", so no row is lost.
    std::vector<DiagnosticRow> rows;
    DbStatement select =
        con.prepare("SELECT created_at, kind, payload FROM diagnostics ORDER BY id DESC LIMIT ?");
    select.bind(1, limit);
    while (select.step()) {
        rows.push_back(
            {select.column_text(0), select.column_text(1), parse_payload(select.column_text(2))});
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

}  // namespace

ProjectExportData read_project_export_data(const ProjectDB& project,
                                           const ProjectExportRequest& request) {
    ProjectExportData data;
    DbConnection con = project.connect();
    con.transaction(false, [&] {
        if (request.stats) {
            DbStatement count = con.prepare("SELECT COUNT(*) FROM keywords");
            count.step();
            data.stats["keywords"] = count.column_int(0);
            // Nested by mode, then status: rows (m, ok, 12) and (m, error, 3) become {"m": {"ok":
            // 12, "error": 3}}. A pair without rows has no entry, not a zero.
            Json by_mode = Json::object();
            DbStatement groups = con.prepare(
                "SELECT mode, status, COUNT(*) FROM results WHERE region_id = ? AND period = ? "
                "GROUP BY mode, status ORDER BY mode, status");
            groups.bind(1, request.region_id).bind(2, request.period);
            while (groups.step())
                by_mode[groups.column_text(0)][groups.column_text(1)] = groups.column_int(2);
            data.stats["results_by_mode"] = std::move(by_mode);
        }
        if (request.errors) {
            // Every listed region's errors, region by region in the list's order.
            const std::vector<long long> regions = request.error_regions.empty()
                                                       ? std::vector<long long>{request.region_id}
                                                       : request.error_regions;
            std::size_t rows = 0, bytes = 0;
            // The casts to BLOB make LENGTH count bytes instead of characters, since
            // TextTable::reserve wants bytes: two Cyrillic letters are 2 characters but 4 bytes in
            // UTF-8. TOTAL gives 0 where no row matches, while SUM would give NULL.
            DbStatement size = con.prepare(
                "SELECT COUNT(*), TOTAL(LENGTH(CAST(keyword AS BLOB)) + LENGTH(CAST(mode AS BLOB)) "
                "+ LENGTH(CAST(query AS BLOB)) + LENGTH(CAST(error AS BLOB)) "
                "+ LENGTH(CAST(collected_at AS BLOB))) FROM results "
                "WHERE region_id = ? AND period = ? AND status = 'error'");
            for (const long long region : regions) {
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset.
                size.reset();
                size.bind(1, region).bind(2, request.period);
                size.step();
                rows += static_cast<std::size_t>(size.column_int(0));
                bytes += static_cast<std::size_t>(size.column_int(1));
            }
            data.errors.reserve(rows, bytes);
            data.error_regions.reserve(rows);
            DbStatement select = con.prepare(
                "SELECT keyword, mode, query, error, collected_at FROM results "
                "WHERE region_id = ? AND period = ? AND status = 'error' ORDER BY keyword, mode");
            for (const long long region : regions) {
                select.reset();
                select.bind(1, region).bind(2, request.period);
                while (select.step()) {
                    data.errors.add({select.column_text(0), select.column_text(1),
                                     select.column_text(2), select.column_text(3),
                                     select.column_text(4)});
                    // Pushed together with the errors row, so both lists share one index; the
                    // workbook looks up a row's region by it.
                    data.error_regions.push_back(region);
                }
            }
        }
        if (request.log_rows > 0) {
            // Measures the same newest rows that the next statement selects; keep the two
            // subqueries alike.
            DbStatement size = con.prepare(
                "SELECT COUNT(*), TOTAL(LENGTH(CAST(created_at AS BLOB)) + "
                "LENGTH(CAST(level AS BLOB)) + LENGTH(CAST(message AS BLOB))) FROM logs WHERE id "
                "IN "
                "(SELECT id FROM logs ORDER BY id DESC LIMIT ?)");
            size.bind(1, request.log_rows);
            size.step();
            data.logs.reserve(static_cast<std::size_t>(size.column_int(0)),
                              static_cast<std::size_t>(size.column_int(1)));
            // Oldest first without holding the rows twice: count back from the newest id.
            DbStatement select = con.prepare(
                "SELECT created_at, level, message FROM logs WHERE id IN "
                "(SELECT id FROM logs ORDER BY id DESC LIMIT ?) ORDER BY id");
            select.bind(1, request.log_rows);
            while (select.step()) {
                data.logs.add(
                    {select.column_text(0), select.column_text(1), select.column_text(2)});
            }
        }
        if (request.run_rows > 0) {
            // The latest "run_metrics" records among the newest max(1000, 5 * limit)
            // diagnostics, as the run history window lists them.
            for (auto& row :
                 newest_diagnostics(con, std::max<long long>(1000, 5 * request.run_rows))) {
                if (row.kind != "run_metrics" || !row.payload.is_object()) continue;
                Json record = std::move(row.payload);
                // A record without its own "recorded_at" takes the time of its diagnostics row.
                if (!record.contains("recorded_at")) record["recorded_at"] = row.created_at;
                data.runs.push_back(std::move(record));
            }
            // The records are oldest first, so the surplus goes from the front: of 1200 with a
            // limit of 1000 the first 200 are dropped. The size test keeps end() - run_rows from
            // falling before begin().
            if (data.runs.size() > static_cast<std::size_t>(request.run_rows))
                data.runs.erase(data.runs.begin(), data.runs.end() - request.run_rows);
        }
        if (request.diagnostic_rows > 0)
            data.diagnostics = newest_diagnostics(con, request.diagnostic_rows);
    });
    return data;
}

}  // namespace tallyfern
