/*
 * Stores one project in an SQLite file (keyword list, collected results, logs, diagnostics and
 * settings) and reads the results back into a ResultMap, with two threads if wanted. ProjectDB
 * keeps a path and a timeout instead of an open handle, so its methods open a connection for the
 * call, and its constructor creates the schema the others count on. RunWriter is the opposite: one
 * connection and its prepared statements serve many commits. ResultsReader cuts the results table
 * into rowid ranges that build() and help() take in turn, meeting in Shared under its mutex.
 * read_results_alongside() runs build() on a new thread while the caller's own work goes on, then
 * may lend the calling thread to help().
 */
#include "collector/core/project_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "collector/core/identity.h"
#include "collector/core/path_text.h"
#include "collector/core/phrases.h"
#include "collector/core/timestamps.h"

namespace fs = std::filesystem;

namespace tallyfern {

namespace {

// Run at every opening, so each statement must do nothing when its table exists; an existing table
// keeps its old columns, which is why init_schema() adds run_id by itself. The four-column key of
// results is the conflict target of UPSERT_RESULT_SQL. No foreign key ties results to keywords, so
// deleting code has to clear both. The range reading needs results to stay an ordinary rowid
// table.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS keywords (
    keyword TEXT PRIMARY KEY,
    position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS results (
    keyword TEXT NOT NULL,
    mode TEXT NOT NULL,
    region_id INTEGER NOT NULL,
    period TEXT NOT NULL,
    query TEXT NOT NULL,
    value INTEGER,
    status TEXT NOT NULL,
    error TEXT NOT NULL DEFAULT '',
    endpoint TEXT NOT NULL DEFAULT '',
    collected_at TEXT NOT NULL DEFAULT '',
    run_id TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (keyword, mode, region_id, period)
);
CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    level TEXT NOT NULL,
    message TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS diagnostics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL
);
)sql";

// Room to make for the keyword list up front: its last rowid, which is at least its number of
// rows unless rowids were set by hand (so at most 16M, as a guess is all it is).
std::size_t keyword_rows_hint(DbConnection& con) {
    // The largest rowid is found at one end of the table without a scan, unlike COUNT(*).
    DbStatement last = con.prepare("SELECT max(rowid) FROM keywords");
    // An aggregate over an empty table still gives one row, holding NULL.
    if (!last.step() || last.is_null(0)) return 0;
    // A last rowid of 1,200,000 gives 1,200,000; one of 2^40 gives 16,777,216; a negative one
    // gives 0.
    return static_cast<std::size_t>(std::clamp(last.column_int(0), 0LL, 1LL << 24));
}

// Opens no transaction of its own: it joins the caller's, so that a setting and its updated_at are
// stored together or not at all.
void put_meta(DbConnection& con, const std::string& key, std::string_view value) {
    con.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
        .bind(1, key)
        .bind(2, value)
        .run();
}

}  // namespace

// ---- DbConnection ----

DbConnection::DbConnection(const fs::path& path, std::chrono::milliseconds busy_timeout,
                           bool project_settings) {
    // A connection is used by one thread at a time (each reader opens its own, the run's writer
    // keeps one), so SQLite's per-call locking is left out: it cost a sixth of reading a large
    // project.
    const int rc =
        sqlite3_open_v2(path_utf8(path).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands out a handle even when opening fails, and the details of the error live
    // in it, so they are read before it is closed. The destructor does not run for a constructor
    // that throws, so the closing has to happen here.
    if (rc != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(message, code);
    }
    // With extended codes on, a failing call may return a more detailed number than the basic one;
    // SQLITE_OK, SQLITE_ROW and SQLITE_DONE stay as they are, and the code below compares with
    // nothing else.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    // The synchronous and foreign_keys settings belong to a connection and not to the file, so
    // each project connection sets them anew. The busy timeout is set before, so it already covers
    // these statements.
    if (project_settings) {
        try {
            exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
        } catch (...) {
            // Again the destructor will not run, so the open handle would leak without this.
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }
}

// sqlite3_close() refuses to close while a statement is not finalized, so statements must go
// first. Methods here get that by declaring a statement after its connection, since locals are
// destroyed in reverse order.
DbConnection::~DbConnection() {
    if (db_ != nullptr) sqlite3_close(db_);
}

// The source is emptied so that only one object closes the handle. A DbStatement keeps a pointer
// to its DbConnection object, so a connection must not be moved while statements made from it are
// in use.
DbConnection::DbConnection(DbConnection&& other) noexcept : db_(other.db_) {
    other.db_ = nullptr;
}

// Takes the message and code from the connection, not from rc, so it must be called before any
// other SQLite call on that connection replaces them. It does not return; step() relies on that.
void DbConnection::fail(int rc) const {
    (void)rc;
    throw DatabaseError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

// Runs several statements separated by semicolons and stops at the first that fails. Those before
// it stay done unless a transaction encloses them. Rows are dropped.
void DbConnection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

// The statement points back to this connection for its errors, so the connection must outlive it.
DbStatement DbConnection::prepare(const char* sql) {
    return DbStatement(*this, sql);
}

// Runs body between BEGIN and COMMIT; anything thrown by body or by COMMIT undoes the whole of it
// and goes on to the caller. An early return inside body still commits. Calls cannot be nested, as
// SQLite rejects a BEGIN within a transaction.
void DbConnection::transaction(bool write, const std::function<void()>& body) {
    // IMMEDIATE takes the write lock up front, so a writer waits in the busy handler instead of
    // meeting a lock-upgrade deadlock that SQLite reports at once.
    exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        body();
        exec("COMMIT");
    } catch (...) {
        // After some errors, a full disk for example, SQLite may have rolled back by itself;
        // autocommit is then on again and a ROLLBACK would be an error. It is sent past exec() so
        // that its own failure cannot take the place of the exception being passed on.
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE on this connection, so it has
// to be read before the next write. An INSERT OR IGNORE that was ignored counts 0.
long long DbConnection::changes() const {
    return sqlite3_changes(db_);
}

// ---- DbStatement ----

DbStatement::DbStatement(DbConnection& connection, const char* sql) : connection_(&connection) {
    // Compiles the first statement of the text only; several at once are for exec(). On failure
    // stmt_ stays null, so nothing is left to finalize.
    const int rc = sqlite3_prepare_v2(connection.handle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) connection.fail(rc);
}

DbStatement::~DbStatement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

DbStatement::DbStatement(DbStatement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

// Parameters are numbered from 1, columns from 0. SQLITE_TRANSIENT makes SQLite take its own copy
// during the call, so the text may be a temporary. Returning the statement allows chains such as
// bind(1, a).bind(2, b).run().
DbStatement& DbStatement::bind(int index, std::string_view text) {
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

DbStatement& DbStatement::bind(int index, long long value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

DbStatement& DbStatement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) connection_->fail(rc);
    return *this;
}

// True means a row is ready for the column methods, false that the statement has finished.
// Everything else throws, a lock still held after the busy timeout included.
bool DbStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_->fail(rc);
}

// Steps to the end and ignores rows, so a plain write takes one step. The statement is not reset
// here: call reset() before binding it again.
void DbStatement::run() {
    while (step()) {
    }
}

// SQLite rejects a bind on a statement that has been stepped and not reset, so this comes before
// new values. sqlite3_reset() alone keeps the old values; clearing them turns a forgotten
// parameter into NULL instead of the previous row's value. Its return code only repeats the error
// step() has already thrown.
void DbStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool DbStatement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// NULL reads as 0; where the two differ, ask is_null() first or use column_optional_int().
long long DbStatement::column_int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

// NULL becomes an empty string. The text is asked for before its size, since a conversion to text
// can change the byte count. Taking the size from SQLite keeps texts with embedded zero bytes
// whole.
std::string DbStatement::column_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The column's value is fetched once and read through the value interface: each column call
// does the statement's error bookkeeping, and reading a row of texts would do it twice a column.
// Reading an unprotected value this way is only unsafe across threads, and a connection here
// belongs to one thread.
std::string_view DbStatement::column_view(int column) const {
    // The view points into SQLite's own row and is good only until the next step(), reset() or the
    // end of the statement. A caller that keeps the text has to copy it, as load_keywords() does.
    sqlite3_value* value = sqlite3_column_value(stmt_, column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (text == nullptr) return {};
    return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// Keeps "no value" apart from a stored 0, which column_int() cannot do.
std::optional<long long> DbStatement::column_optional_int(int column) const {
    sqlite3_value* value = sqlite3_column_value(stmt_, column);
    if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
    return sqlite3_value_int64(value);
}

// ---- ProjectDB ----

ProjectDB::ProjectDB(fs::path path, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)), busy_timeout_(busy_timeout) {
    // Creates the file, its folders and the tables, so that a constructed ProjectDB is ready for
    // its other methods; if it fails, there is no object.
    init_schema();
}

// A new connection for each call is what lets build() and help() read at the same time on two
// threads without sharing a handle.
DbConnection ProjectDB::connect() const {
    return DbConnection(path_, busy_timeout_, true);
}

// Copies the database page by page through SQLite's backup interface, so it sees a consistent
// state even if others use the project. Whatever database the target held is replaced. Both
// connections go without the project settings.
void ProjectDB::backup_to(const fs::path& target) const {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    DbConnection source(path_, busy_timeout_, false);
    DbConnection copy(target, busy_timeout_, false);
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
    // A failed start leaves its error in the destination connection, hence fail() on copy and not
    // on source.
    if (backup == nullptr) copy.fail(sqlite3_errcode(copy.handle()));
    // A negative page count copies all the pages in one step, so SQLITE_DONE is the only success;
    // a busy or locked result is a failure too.
    const int rc = sqlite3_backup_step(backup, -1);
    // Must come before the connections close, whether or not the step succeeded, and it puts the
    // step's error into the destination connection, where the lines below read it.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw DatabaseError(sqlite3_errmsg(copy.handle()), sqlite3_extended_errcode(copy.handle()));
    }
}

// Can be run any number of times on the same file. All of it is one write transaction, so a second
// program opening the project waits and then finds the schema complete.
void ProjectDB::init_schema() const {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    DbConnection con = connect();
    con.transaction(true, [&] {
        con.exec(SCHEMA_SQL);
        bool has_run_id = false;
        DbStatement columns = con.prepare("PRAGMA table_info(results)");
        while (columns.step()) {
            if (columns.column_text(1) == "run_id") has_run_id = true;
        }
        // A table just created has the column already; only one from before it lacks it. The
        // constant default is needed: SQLite adds a NOT NULL column to an existing table only with
        // a default that is not NULL.
        if (!has_run_id) {
            con.exec("ALTER TABLE results ADD COLUMN run_id TEXT NOT NULL DEFAULT ''");
        }
        const std::string now = now_iso();
        put_meta(con, "product", PRODUCT_NAME);
        put_meta(con, "collector_version", APP_VERSION);
        // IGNORE keeps the first creation time, while product, version and updated_at are written
        // again at every opening. A new project gets the same text in created_at and updated_at
        // because now is taken once.
        con.prepare("INSERT OR IGNORE INTO meta (key, value) VALUES ('created_at', ?)")
            .bind(1, now)
            .run();
        put_meta(con, "updated_at", now);
    });
}

// A string is stored bare, without JSON quotes, so that get_meta() and state() read the text
// itself; other values are stored as JSON for get_json_meta().
void ProjectDB::set_meta(const std::string& key, const Json& value) const {
    const std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
    DbConnection con = connect();
    con.transaction(true, [&] {
        put_meta(con, key, text);
        put_meta(con, "updated_at", now_iso());
    });
}

// Empty both when no state was ever stored and when the stored name is not a known one.
std::optional<ProjectState> ProjectDB::state() const {
    const auto text = get_meta("state");
    return text ? state_from_name(*text) : std::nullopt;
}

void ProjectDB::set_state(ProjectState state) const {
    set_meta("state", std::string(state_name(state)));
}

// A missing key gives nullopt, which differs from a key stored with an empty text.
std::optional<std::string> ProjectDB::get_meta(const std::string& key) const {
    DbConnection con = connect();
    DbStatement select = con.prepare("SELECT value FROM meta WHERE key = ?");
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return select.column_text(0);
}

std::string ProjectDB::get_meta(const std::string& key, const std::string& fallback) const {
    return get_meta(key).value_or(fallback);
}

// The fallback stands in for a missing key and for text that does not parse, and the caller cannot
// tell which it was.
Json ProjectDB::get_json_meta(const std::string& key, const Json& fallback) const {
    const auto text = get_meta(key);
    if (!text) return fallback;
    auto value = parse_json(*text);
    return value ? std::move(*value) : fallback;
}

// Positions run from 0 without gaps. The list must hold no duplicates: a repeated keyword breaks
// the primary key, throws, and the rollback brings the old list back. Results are left alone, also
// those of keywords no longer listed.
void ProjectDB::replace_keywords(const std::vector<std::string>& keywords) const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        con.exec("DELETE FROM keywords");
        DbStatement insert = con.prepare("INSERT INTO keywords (keyword, position) VALUES (?, ?)");
        long long position = 0;
        for (const auto& keyword : keywords) {
            insert.bind(1, keyword).bind(2, position++).run();
            insert.reset();
        }
    });
}

// Appends what is not in the list yet and returns how many that were. With positions 0 to 4 taken,
// adding one known and two new keywords gives the new ones 5 and 6 and returns 2.
std::size_t ProjectDB::add_keywords(const std::vector<std::string>& keywords) const {
    std::size_t added = 0;
    DbConnection con = connect();
    con.transaction(true, [&] {
        // MAX over an empty table is NULL, which COALESCE turns into -1, so the first position is
        // 0.
        DbStatement next = con.prepare("SELECT COALESCE(MAX(position), -1) + 1 FROM keywords");
        next.step();
        long long position = next.column_int(0);
        DbStatement insert =
            con.prepare("INSERT OR IGNORE INTO keywords (keyword, position) VALUES (?, ?)");
        for (const auto& keyword : keywords) {
            insert.bind(1, keyword).bind(2, position).run();
            insert.reset();
            // Position moves on only for rows really inserted, so ignored keywords leave no gaps.
            if (con.changes() > 0) {
                ++position;
                ++added;
            }
        }
    });
    return added;
}

std::vector<std::string> ProjectDB::load_keywords() const {
    // Read in table order and put in list order here: SQLite's own sort of a million rows
    // takes three times as long as the reading. A list only ever appended to or renumbered is
    // in order already.
    std::vector<long long> positions;
    std::vector<std::string> keywords;
    {
        // The inner block closes the connection before the sorting, so no read lock is held during
        // it.
        DbConnection con = connect();
        // Sized up front: a million strings moved at each doubling cost a third of the reading.
        const std::size_t rows = keyword_rows_hint(con);
        positions.reserve(rows);
        keywords.reserve(rows);
        // Without ORDER BY SQLite promises no order, so the check further down decides and not the
        // habit of reading in rowid order.
        DbStatement select = con.prepare("SELECT position, keyword FROM keywords");
        while (select.step()) {
            positions.push_back(select.column_int(0));
            keywords.emplace_back(select.column_view(1));
        }
    }
    if (std::is_sorted(positions.begin(), positions.end())) return keywords;
    // Stable, so that rows sharing a position (none are written so) keep their table order.
    std::vector<std::size_t> order(keywords.size());
    // Indexes are sorted instead of the strings. Positions {2, 0, 1} give the order {1, 2, 0}: the
    // keyword at index 1 comes first, then index 2, then index 0. Each index occurs once, so each
    // string can be moved out.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    std::vector<std::string> sorted;
    sorted.reserve(keywords.size());
    for (const std::size_t i : order) sorted.push_back(std::move(keywords[i]));
    return sorted;
}

// Removes the keywords with their results in every region and period, then closes the gaps: a, b,
// c, d at 0 to 3 without b become a 0, c 1, d 2. Keywords not in the list do no harm.
void ProjectDB::delete_keywords(const std::vector<std::string>& keywords) const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        DbStatement drop_keyword = con.prepare("DELETE FROM keywords WHERE keyword = ?");
        DbStatement drop_results = con.prepare("DELETE FROM results WHERE keyword = ?");
        for (const auto& keyword : keywords) {
            drop_keyword.bind(1, keyword).run();
            drop_keyword.reset();
            drop_results.bind(1, keyword).run();
            drop_results.reset();
        }
        // The names are collected in full before the updates, so that no row is renumbered while
        // the SELECT that orders by position is still running.
        std::vector<std::string> remaining;
        DbStatement select = con.prepare("SELECT keyword FROM keywords ORDER BY position");
        while (select.step()) remaining.push_back(select.column_text(0));
        DbStatement renumber = con.prepare("UPDATE keywords SET position = ? WHERE keyword = ?");
        long long position = 0;
        for (const auto& keyword : remaining) {
            renumber.bind(1, position++).bind(2, keyword).run();
            renumber.reset();
        }
    });
}

// Covers all regions and periods; logs, diagnostics and meta stay.
void ProjectDB::clear_keywords_and_results() const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        con.exec("DELETE FROM keywords");
        con.exec("DELETE FROM results");
    });
}

namespace {

// Keeps one row for a keyword, mode, region and period, the latest. DO UPDATE changes the row in
// place and keeps its rowid, where INSERT OR REPLACE would delete it and add another, perhaps in a
// different range of a ResultsReader at work.
constexpr const char* UPSERT_RESULT_SQL =
    "INSERT INTO results (keyword, mode, region_id, period, query, value, status, error, "
    "endpoint, collected_at, run_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (keyword, mode, region_id, period) DO UPDATE SET "
    "query = excluded.query, value = excluded.value, status = excluded.status, "
    "error = excluded.error, endpoint = excluded.endpoint, "
    "collected_at = excluded.collected_at, run_id = excluded.run_id";

// The numbers follow the column list of UPSERT_RESULT_SQL; change the two together.
void bind_result(DbStatement& upsert, const std::string& keyword, const std::string& mode,
                 long long region_id, const std::string& period, const ResultRecord& record) {
    upsert.reset();
    upsert.bind(1, keyword).bind(2, mode).bind(3, region_id).bind(4, period);
    upsert.bind(5, record.query);
    // No value is stored as NULL, so it also wipes the number of an earlier result for the same
    // key.
    if (record.value) {
        upsert.bind(6, *record.value);
    } else {
        upsert.bind_null(6);
    }
    upsert.bind(7, status_name(record.status)).bind(8, record.error).bind(9, record.endpoint);
    upsert.bind(10, record.collected_at).bind(11, record.run_id);
}

}  // namespace

// A connection and a transaction for a single row; RunWriter::commit() does many rows for the same
// price. updated_at is not touched.
void ProjectDB::upsert_result(const std::string& keyword, const std::string& mode,
                              long long region_id, const std::string& period,
                              const ResultRecord& record) const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        DbStatement upsert = con.prepare(UPSERT_RESULT_SQL);
        bind_result(upsert, keyword, mode, region_id, period, record);
        upsert.run();
    });
}

// The connection stays open as long as the writer, and region and period are fixed for all the
// results it writes.
RunWriter::RunWriter(const ProjectDB& project, long long region_id, std::string period)
    : region_id_(region_id), period_(std::move(period)), connection_(project.connect()) {}

// Logs, diagnostics, results and settings of one call are stored together or not at all. With
// nothing to write, no lock is taken.
void RunWriter::commit(const RunWrites& writes, const std::vector<ResultRow>& results) {
    if (writes.empty() && results.empty()) return;
    // Compiles a statement at first use and resets it each time after, which also clears what a
    // failed commit left behind. The SQL counts only at that first use, so each member must always
    // be passed with the same text.
    const auto prepared = [this](std::optional<DbStatement>& statement, const char* sql) {
        if (!statement) statement.emplace(connection_, sql);
        statement->reset();
        return &*statement;
    };
    connection_.transaction(true, [&] {
        for (const auto& row : writes.logs) {
            prepared(log_, "INSERT INTO logs (created_at, level, message) VALUES (?, ?, ?)")
                ->bind(1, row.created_at)
                .bind(2, row.level)
                .bind(3, row.message)
                .run();
        }
        for (const auto& row : writes.diagnostics) {
            prepared(diagnostic_,
                     "INSERT INTO diagnostics (created_at, kind, payload) VALUES (?, ?, ?)")
                ->bind(1, row.created_at)
                .bind(2, row.kind)
                .bind(3, dump_json(row.payload))
                .run();
        }
        for (const auto& result : results) {
            DbStatement& upsert = *prepared(upsert_, UPSERT_RESULT_SQL);
            bind_result(upsert, result.keyword, std::string(mode_name(result.mode)), region_id_,
                        period_, result.record);
            upsert.run();
        }
        // Leaves the lambda only: COMMIT still follows. Logs, diagnostics and results by
        // themselves do not move updated_at.
        if (writes.meta.empty() && writes.meta_removed.empty()) return;
        const auto put = [&](const std::string& key, const std::string& value) {
            prepared(meta_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
                ->bind(1, key)
                .bind(2, value)
                .run();
        };
        for (const auto& [key, value] : writes.meta) put(key, value);
        // Runs after the puts, so a key that is in both lists ends up removed.
        for (const auto& key : writes.meta_removed)
            prepared(meta_remove_, "DELETE FROM meta WHERE key = ?")->bind(1, key).run();
        put("updated_at", now_iso());
    });
}

namespace {

// Visits the usable result rows of one region and period whose rowid is in [first, last).
template <typename Visit>
void read_result_rows(DbConnection& con, long long region_id, const std::string& period,
                      long long first, long long last, Visit&& visit) {
    // The upper bound is excluded, so ranges that share a bound neither miss nor repeat a row. The
    // views given to visit die with the next step, so visit has to copy what it keeps.
    DbStatement select = con.prepare(
        "SELECT keyword, mode, query, value, status, error, endpoint, collected_at, run_id "
        "FROM results WHERE region_id = ? AND period = ? AND rowid >= ? AND rowid < ?");
    select.bind(1, region_id).bind(2, period).bind(3, first).bind(4, last);
    while (select.step()) {
        // Only "ok" and "error" are ever written; "working" or a text of some other version
        // cannot be trusted, so the result is collected again. So is a mode no version sends.
        const auto status = status_from_name(select.column_view(4));
        if (!status || *status == ResultStatus::Working) continue;
        const auto mode = mode_from_name(select.column_view(1));
        if (!mode) continue;
        // The row's texts are handed over as they lie in SQLite's row: nothing is copied twice.
        visit(select.column_view(0), *mode,
              ResultFields{select.column_view(2), select.column_optional_int(3), *status,
                           select.column_view(5), select.column_view(6), select.column_view(7),
                           select.column_view(8)});
    }
}

// Stand for "no bound" at an end of a range.
constexpr long long ALL_ROWIDS_FROM = std::numeric_limits<long long>::min();
constexpr long long ALL_ROWIDS_TO = std::numeric_limits<long long>::max();

}  // namespace

// The one-thread way to the map. It reads through read_result_rows() like ResultsReader, so both
// leave out the same rows.
ResultMap ProjectDB::load_results(long long region_id, const std::string& period) const {
    ResultMap results;
    DbConnection con = connect();
    read_result_rows(con, region_id, period, ALL_ROWIDS_FROM, ALL_ROWIDS_TO,
                     [&](std::string_view keyword, Mode mode, const ResultFields& fields) {
                         results.set_fields(keyword, mode, fields);
                     });
    return results;
}

// ---- ResultsReader ----

// Rows of one range as the helper read them: their texts one after another in `text`. A query
// equal to the keyword, and a text equal to the row before's, are not kept again.
struct ResultsReader::Block {
    // The markers share the field of the real lengths. They cannot be mistaken for one, as
    // SQLite's texts stay below 2^31 bytes.
    static constexpr std::uint32_t SAME = 0xFFFFFFFFu;     // as in the row before
    static constexpr std::uint32_t KEYWORD = 0xFFFFFFFEu;  // the query is the keyword
    static constexpr std::size_t FIELDS = 6;  // keyword, query, error, endpoint, time, run id
    // Holds lengths but no offsets: visit() finds the offsets by adding up the lengths from the
    // first row on.
    struct Row {
        std::array<std::uint32_t, FIELDS> lengths{};
        long long value = 0;
        Mode mode = Mode::Base;
        ResultStatus status = ResultStatus::Ok;
        bool has_value = false;
    };
    std::string text;
    std::vector<Row> rows;
    // Where the row before keeps each text in `text`; offsets stay right as `text` grows.
    std::array<std::size_t, FIELDS> last_at{};
    std::array<std::uint32_t, FIELDS> last_size{};

    // A first row with keyword and query "ab", no error, endpoint "e", time "t1" and run "r" makes
    // text "abet1r" and lengths 2, KEYWORD, 0, 1, 2, 1. A next row "cd" with query "!cd", time
    // "t2" and the rest equal adds "cd!cdt2" and lengths 2, 3, SAME, SAME, 2, SAME.
    void add(std::string_view keyword, Mode mode, const ResultFields& f) {
        Row row;
        row.mode = mode;
        row.status = f.status;
        row.has_value = f.value.has_value();
        row.value = f.value.value_or(0);
        const std::array<std::string_view, FIELDS> fields{keyword,    f.query,        f.error,
                                                          f.endpoint, f.collected_at, f.run_id};
        for (std::size_t i = 0; i < FIELDS; ++i) {
            if (i == 1 && fields[1] == keyword) {
                row.lengths[i] = KEYWORD;
                continue;
            }
            // Keyword and query are never compared with the row before. The first row has none
            // before it and must store its texts. After a SAME the remembered place stays put, so
            // a run of equal texts points to its first copy.
            if (i >= 2 && !rows.empty() &&
                fields[i] == std::string_view(text).substr(last_at[i], last_size[i])) {
                row.lengths[i] = SAME;
                continue;
            }
            row.lengths[i] = static_cast<std::uint32_t>(fields[i].size());
            // The offset is noted before the text is appended, while the size of text is still
            // where it will begin.
            last_at[i] = text.size();
            last_size[i] = row.lengths[i];
            text += fields[i];
        }
        rows.push_back(row);
    }

    // Replays the rows from the first, as a SAME leans on the views left by earlier rows; it
    // cannot start in the middle. In the example of add() the second row begins at offset 6 and
    // moves it to 8, 11 and 13, the SAME fields not moving it.
    template <typename Take>
    void visit(Take&& take) const {
        std::array<std::string_view, FIELDS> views{};
        std::size_t at = 0;
        for (const Row& row : rows) {
            for (std::size_t i = 0; i < FIELDS; ++i) {
                if (row.lengths[i] == SAME) continue;
                if (row.lengths[i] == KEYWORD) {
                    // The keyword is field 0 and is never stored as a marker, so views[0] is
                    // already this row's.
                    views[i] = views[0];
                    continue;
                }
                views[i] = std::string_view(text).substr(at, row.lengths[i]);
                at += row.lengths[i];
            }
            take(views[0], row.mode,
                 ResultFields{views[1],
                              row.has_value ? std::optional<long long>(row.value) : std::nullopt,
                              row.status, views[2], views[3], views[4], views[5]});
        }
    }
};

// Both threads take the next range nobody has taken. The builder takes in the helper's
// finished ranges before each range of its own and, at the end, waits for the one the helper
// is reading; so the helper's rows wait in memory only briefly.
struct ResultsReader::Shared {
    // Guards all the other fields here. Reading and unpacking rows is done without it, so neither
    // thread holds the other up for long.
    std::mutex mutex;
    // Signalled when the helper finishes a range and when the keywords are settled.
    std::condition_variable changed;
    std::size_t next_range = 0;
    bool abandoned = false;  // build() is over: the helper stops
    bool helping = false;
    bool helper_reading = false;  // a range the helper took is not finished yet
    // Holds either the rows of a range or the exception that ended its reading.
    struct Finished {
        std::exception_ptr failure;
        Block rows;
    };
    std::vector<Finished> finished;    // the helper's, not taken in yet
    bool keywords_settled = false;     // keywords_known() was called
    std::optional<TextPool> keywords;  // what it gave, until build() takes it
};

// Only plans the work: it finds the rowid bounds and cuts them into ranges, and reads no result.
// The connection is closed again at the end of the block, as each reading thread opens its own.
ResultsReader::ResultsReader(const ProjectDB& db, long long region_id, std::string period,
                             bool keywords_to_come)
    : db_(db),
      region_id_(region_id),
      period_(std::move(period)),
      keywords_to_come_(keywords_to_come),
      shared_(std::make_unique<Shared>()) {
    {
        DbConnection con = db_.connect();
        // Each bound alone is a look-up at one end of the table; asked together, a full scan.
        DbStatement bounds = con.prepare(
            "SELECT (SELECT min(rowid) FROM results), (SELECT max(rowid) FROM results)");
        // NULL bounds mean an empty table; ranges_ then stays empty and becomes one open range
        // below.
        if (bounds.step() && !bounds.is_null(0)) {
            const long long first = bounds.column_int(0);
            const long long last = bounds.column_int(1);
            // The map is sized for the keywords up front instead of growing (and copying
            // itself) as they come: as many as the list may have, at most one per row.
            if (last >= first)
                expected_keywords_ =
                    std::min(keyword_rows_hint(con), static_cast<std::size_t>(last - first + 1));
            // Some tens of ranges: small enough that the two threads end close together (one
            // waits at most for the other's last range), large enough that each is a long run
            // of rows. Rowids far from 1..rows (set by hand) make one range.
            constexpr long long RANGES = 48;
            // Within these limits the sums of a rowid and a step stay far from overflow.
            if (first >= 0 && last < (1LL << 48)) {
                // Rowids 1 to 1,000,000 give a step of 20,833 and 48 ranges, and the last 16 rows
                // go to the tail added below. Rowids 1 to 5,000 give the smallest step, 4,096: one
                // range and a tail. With 3,000 rows the loop adds none.
                const long long step = std::max<long long>((last - first + 1) / RANGES, 4096);
                range_rows_ = static_cast<std::size_t>(step);
                for (long long from = first; last - from >= step; from += step)
                    ranges_.emplace_back(from, from + step);
            }
        }
    }
    // The first and last ranges are open-ended: for rows added meanwhile, and for all rows when
    // there is one range.
    if (ranges_.empty()) {
        ranges_.emplace_back(ALL_ROWIDS_FROM, ALL_ROWIDS_TO);
    } else {
        ranges_.front().first = ALL_ROWIDS_FROM;
        // The tail starts where the last full range ended, so the ranges join without a gap or an
        // overlap.
        ranges_.emplace_back(ranges_.back().second, ALL_ROWIDS_TO);
    }
}

// Defined here because the unique_ptr can destroy Shared only where its full definition is known.
ResultsReader::~ResultsReader() = default;

// Only this thread fills the map; the helper hands its rows over as blocks. It goes through three
// stages: waiting for the keywords if they are to come, reading ranges, and waiting for the
// helper's last one. Ranges are used up as they are taken, so it is meant for one call.
ResultMap ResultsReader::build() {
    ResultMap results;
    results.reserve(expected_keywords_);
    Shared& s = *shared_;
    const auto take = [&](std::string_view keyword, Mode mode, const ResultFields& fields) {
        results.set_fields(keyword, mode, fields);
    };
    // However build() ends, the helper takes no new range.
    struct Abandon {
        Shared& s;
        ~Abandon() {
            const std::lock_guard lock(s.mutex);
            s.abandoned = true;
        }
    } abandon{s};
    std::vector<Shared::Finished> helped;
    // Runs without the lock, on blocks already swapped out of Shared. Blocks arrive out of rowid
    // order, which does not matter, since the primary key allows one row for a keyword and mode
    // within the region and period.
    const auto take_in = [&] {
        for (Shared::Finished& range : helped) {
            if (range.failure) std::rethrow_exception(range.failure);
            range.rows.visit(take);
        }
        // The next swap gives this very vector to the helper as its list, so it must be empty or
        // the same rows would come back.
        helped.clear();
    };
    // Opened with the first range, so none is opened if the helper takes them all.
    std::optional<DbConnection> con;
    if (keywords_to_come_) {
        // Until the keywords come, ranges are read as the helper reads them, to be taken in
        // after. With every range taken, there is nothing to do but wait for them.
        std::vector<Block> early;
        for (;;) {
            std::size_t range = 0;
            {
                std::unique_lock lock(s.mutex);
                // Waits only when nothing is left to read. After the wait the keywords are
                // settled, so the index taken further down is within ranges_.
                if (!s.keywords_settled && s.next_range >= ranges_.size())
                    s.changed.wait(lock, [&] { return s.keywords_settled; });
                if (s.keywords_settled) {
                    // The map is still empty here, as rows read so far sit in early; the keywords
                    // therefore go in before any result.
                    if (s.keywords) results.start_from_keywords(std::move(*s.keywords));
                    s.keywords.reset();
                    break;
                }
                range = s.next_range++;
            }
            if (!con) con.emplace(db_.connect());
            early.push_back(read_block(*con, ranges_[range]));
        }
        for (Block& rows : early) {
            rows.visit(take);
            // Frees each block as soon as it is in the map, so that its rows are not held twice to
            // the end.
            rows = Block{};
        }
    }
    for (;;) {
        std::size_t range = 0;
        {
            // The helper's list and the next range are taken under one lock; a range equal to
            // ranges_.size() means that none is left.
            const std::lock_guard lock(s.mutex);
            helped.swap(s.finished);
            range = s.next_range < ranges_.size() ? s.next_range++ : ranges_.size();
        }
        take_in();
        if (range == ranges_.size()) break;
        if (!con) con.emplace(db_.connect());
        read_result_rows(*con, region_id_, period_, ranges_[range].first, ranges_[range].second,
                         take);
    }
    // No range is left to take, so at most one is still being read by the helper. Its flag is read
    // under the same lock as the swap: when it is down, the last block is already in helped.
    for (bool more = true; more;) {
        {
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return !s.helper_reading || !s.finished.empty(); });
            helped.swap(s.finished);
            more = s.helper_reading;
        }
        take_in();
    }
    return results;
}

// Meant for another thread than build()'s. Returns when the ranges are used up, when build() is
// over or after a failure of its own.
void ResultsReader::help() {
    Shared& s = *shared_;
    {
        const std::lock_guard lock(s.mutex);
        // One helper at most, as helper_reading can speak for only one range; a second call
        // returns at once.
        if (s.helping || s.abandoned) return;
        s.helping = true;
    }
    std::optional<DbConnection> con;
    for (;;) {
        std::size_t range = 0;
        {
            const std::lock_guard lock(s.mutex);
            if (s.abandoned || s.next_range >= ranges_.size()) return;
            range = s.next_range++;
            // Raised under the lock that takes the range. In between, build() could otherwise see
            // no ranges left and nobody reading, and return without these rows.
            s.helper_reading = true;
        }
        Shared::Finished done;
        try {
            if (!con) con.emplace(db_.connect());
            done.rows = read_block(*con, ranges_[range]);
        } catch (...) {
            // build() rethrows it when it takes this range in.
            done.failure = std::current_exception();
        }
        // Asked before done is moved away.
        const bool failed = static_cast<bool>(done.failure);
        {
            const std::lock_guard lock(s.mutex);
            // The block is added and the flag lowered in one locked step, so build() never sees
            // the flag down without the block.
            s.finished.push_back(std::move(done));
            s.helper_reading = false;
        }
        s.changed.notify_all();
        // build() will throw on this failure, so further ranges would be read for nothing.
        if (failed) return;
    }
}

// Touches no shared state, so both threads use it, each with its own connection.
ResultsReader::Block ResultsReader::read_block(DbConnection& con,
                                               const std::pair<long long, long long>& range) const {
    Block rows;
    // Sized for a range's rows up front: grown as they come, the texts would be copied over
    // and over.
    rows.rows.reserve(range_rows_);
    rows.text.reserve(range_rows_ * 96);
    read_result_rows(con, region_id_, period_, range.first, range.second,
                     [&](std::string_view keyword, Mode mode, const ResultFields& fields) {
                         rows.add(keyword, mode, fields);
                     });
    return rows;
}

// Lets build() go on, with the keywords or, for nullopt, without them. Only the first call counts,
// so the later nullopt calls of read_alongside() cannot drop a list already given.
void ResultsReader::keywords_known(std::optional<TextPool> keywords) {
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->keywords_settled) return;
        shared_->keywords_settled = true;
        shared_->keywords = std::move(keywords);
    }
    shared_->changed.notify_all();
}

namespace {

// Errors of the reading are kept until meanwhile has ended and then thrown; if meanwhile throws
// itself, its exception is the one that gets out.
ResultMap read_alongside(const ProjectDB& db, long long region_id, const std::string& period,
                         bool keywords_to_come,
                         const std::function<bool(const ExpectKeywords&)>& meanwhile) {
    std::optional<ResultsReader> reader;
    std::exception_ptr failed;
    try {
        // If this fails, meanwhile still runs, on its own and without a builder.
        reader.emplace(db, region_id, period, keywords_to_come);
    } catch (...) {
        failed = std::current_exception();
    }
    ResultMap results;
    {
        // Its destructor joins the thread. It is declared before settle so that settle is
        // destroyed first; the other way round the join would wait for a builder that waits for
        // keywords. results and failed belong to the builder until the block ends.
        std::jthread builder;
        if (reader) {
            builder = std::jthread([&] {
                try {
                    results = reader->build();
                } catch (...) {
                    failed = std::current_exception();
                }
            });
        }
        // However `meanwhile` ends, the builder waits for no keywords after it (and is joined
        // on the way out should it throw).
        struct Settle {
            std::optional<ResultsReader>& reader;
            ~Settle() {
                if (reader) reader->keywords_known(std::nullopt);
            }
        } settle{reader};
        const ExpectKeywords expect = [&](TextPool keywords) {
            if (reader) reader->keywords_known(std::move(keywords));
        };
        const bool help = meanwhile(expect);
        // Done before helping, as a builder still waiting for keywords would leave the helper's
        // blocks piling up in memory. It does nothing if meanwhile has given the keywords.
        if (reader) reader->keywords_known(std::nullopt);
        if (reader && help) reader->help();
    }
    if (failed) std::rethrow_exception(failed);
    return results;
}

}  // namespace

// The builder starts on the map at once. If meanwhile returns true, the calling thread helps with
// the ranges that remain.
ResultMap read_results_alongside(const ProjectDB& db, long long region_id,
                                 const std::string& period,
                                 const std::function<bool()>& meanwhile) {
    return read_alongside(db, region_id, period, false,
                          [&](const ExpectKeywords&) { return meanwhile(); });
}

// Until meanwhile passes on the keywords or returns, the builder only stores rows as blocks, so an
// early call lets it start on the map sooner.
ResultMap read_results_alongside(const ProjectDB& db, long long region_id,
                                 const std::string& period,
                                 const std::function<bool(const ExpectKeywords&)>& meanwhile) {
    return read_alongside(db, region_id, period, true, meanwhile);
}

void ProjectDB::append_log(const std::string& level, const std::string& message,
                           const std::optional<std::string>& created_at) const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        con.prepare("INSERT INTO logs (created_at, level, message) VALUES (?, ?, ?)")
            .bind(1, created_at ? *created_at : now_iso())
            .bind(2, level)
            .bind(3, message)
            .run();
    });
}

// Picks the newest rows and returns them oldest first: of ids 1 to 5 with limit 2 it reads 5 and 4
// and gives 4, 5. A negative limit means no limit to SQLite.
std::vector<LogRow> ProjectDB::load_logs(long long limit) const {
    std::vector<LogRow> rows;
    DbConnection con = connect();
    DbStatement select =
        con.prepare("SELECT created_at, level, message FROM logs ORDER BY id DESC LIMIT ?");
    select.bind(1, limit);
    while (select.step()) {
        rows.push_back({select.column_text(0), select.column_text(1), select.column_text(2)});
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

void ProjectDB::append_diagnostic(const std::string& kind, const Json& payload) const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        con.prepare("INSERT INTO diagnostics (created_at, kind, payload) VALUES (?, ?, ?)")
            .bind(1, now_iso())
            .bind(2, kind)
            .bind(3, dump_json(payload))
            .run();
    });
}

std::vector<DiagnosticRow> ProjectDB::load_diagnostics(long long limit) const {
    std::vector<DiagnosticRow> rows;
    DbConnection con = connect();
    DbStatement select =
        con.prepare("SELECT created_at, kind, payload FROM diagnostics ORDER BY id DESC LIMIT ?");
    select.bind(1, limit);
    while (select.step()) {
        std::string text = select.column_text(2);
        auto payload = parse_json(text);
        // A payload that does not parse is kept as text under "raw", so one bad row does not spoil
        // the list.
        rows.push_back({select.column_text(0), select.column_text(1),
                        payload ? std::move(*payload) : Json{{"raw", std::move(text)}}});
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

Json ProjectDB::stats(long long region_id, const std::string& period) const {
    Json out = Json::object();
    DbConnection con = connect();
    // The read transaction gives both queries the same state of the database, even if a run writes
    // between them.
    con.transaction(false, [&] {
        DbStatement count = con.prepare("SELECT COUNT(*) FROM keywords");
        count.step();
        out["keywords"] = count.column_int(0);
        Json by_mode = Json::object();
        DbStatement groups = con.prepare(
            "SELECT mode, status, COUNT(*) FROM results WHERE region_id = ? AND period = ? "
            "GROUP BY mode, status ORDER BY mode, status");
        groups.bind(1, region_id).bind(2, period);
        while (groups.step()) {
            // The inner objects appear with their first count, so a mode or status without rows is
            // absent, not 0. Three good and one failed base result give {"base": {"error": 1,
            // "ok": 3}}.
            by_mode[groups.column_text(0)][groups.column_text(1)] = groups.column_int(2);
        }
        out["results_by_mode"] = std::move(by_mode);
    });
    return out;
}

// Sorted by the bytes of the names, not by the list's positions; the modes thus come as base,
// exact, phrase and not in the order of MODES.
std::vector<ErrorRow> ProjectDB::all_errors(long long region_id, const std::string& period) const {
    std::vector<ErrorRow> rows;
    DbConnection con = connect();
    DbStatement select = con.prepare(
        "SELECT keyword, mode, query, error, collected_at FROM results "
        "WHERE region_id = ? AND period = ? AND status = 'error' ORDER BY keyword, mode");
    select.bind(1, region_id).bind(2, period);
    while (select.step()) {
        rows.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                        select.column_text(3), select.column_text(4)});
    }
    return rows;
}

std::vector<Json> ProjectDB::run_history(long long limit) const {
    std::vector<Json> runs;
    // A negative limit would turn into a huge number in the size comparison below.
    if (limit <= 0) return runs;
    // Runs share the table with other kinds of diagnostics, so more rows are read than runs are
    // wanted: 1,000 for a limit of 20, 2,500 for 500. Only runs among those newest rows are found.
    for (auto& row : load_diagnostics(std::max<long long>(1000, 5 * limit))) {
        if (row.kind != "run_metrics" || !row.payload.is_object()) continue;
        Json record = std::move(row.payload);
        // The time inside the payload wins; the row's own time only fills in for a missing one.
        if (!record.contains("recorded_at")) record["recorded_at"] = row.created_at;
        runs.push_back(std::move(record));
    }
    if (runs.size() > static_cast<std::size_t>(limit)) {
        // The rows are oldest first, so the surplus goes from the front: of 30 runs with limit 20
        // the first 10 are dropped.
        runs.erase(runs.begin(), runs.end() - limit);
    }
    return runs;
}

}  // namespace tallyfern
