#include "collector/core/project_db.h"

#include <sqlite3.h>

#include <algorithm>

#include "collector/core/identity.h"
#include "collector/core/phrases.h"
#include "collector/core/timestamps.h"

namespace fs = std::filesystem;

namespace tallyfern {

namespace {

std::string utf8_path(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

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
        sqlite3_open_v2(utf8_path(path).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(message, code);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    if (project_settings) {
        try {
            exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
        } catch (...) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }
}

DbConnection::~DbConnection() {
    if (db_ != nullptr) sqlite3_close(db_);
}

DbConnection::DbConnection(DbConnection&& other) noexcept : db_(other.db_) {
    other.db_ = nullptr;
}

void DbConnection::fail(int rc) const {
    (void)rc;
    throw DatabaseError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

void DbConnection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

DbStatement DbConnection::prepare(const char* sql) {
    return DbStatement(*this, sql);
}

void DbConnection::transaction(bool write, const std::function<void()>& body) {
    // IMMEDIATE takes the write lock up front, so a writer waits in the busy handler instead of
    // meeting a lock-upgrade deadlock that SQLite reports at once.
    exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        body();
        exec("COMMIT");
    } catch (...) {
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

long long DbConnection::changes() const {
    return sqlite3_changes(db_);
}

// ---- DbStatement ----

DbStatement::DbStatement(DbConnection& connection, const char* sql) : connection_(&connection) {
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

bool DbStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_->fail(rc);
}

void DbStatement::run() {
    while (step()) {
    }
}

void DbStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool DbStatement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

long long DbStatement::column_int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string DbStatement::column_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view DbStatement::column_view(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- ProjectDB ----

ProjectDB::ProjectDB(fs::path path, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)), busy_timeout_(busy_timeout) {
    init_schema();
}

DbConnection ProjectDB::connect() const {
    return DbConnection(path_, busy_timeout_, true);
}

void ProjectDB::backup_to(const fs::path& target) const {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    DbConnection source(path_, busy_timeout_, false);
    DbConnection copy(target, busy_timeout_, false);
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
    if (backup == nullptr) copy.fail(sqlite3_errcode(copy.handle()));
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw DatabaseError(sqlite3_errmsg(copy.handle()), sqlite3_extended_errcode(copy.handle()));
    }
}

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
        if (!has_run_id) {
            con.exec("ALTER TABLE results ADD COLUMN run_id TEXT NOT NULL DEFAULT ''");
        }
        const std::string now = now_iso();
        put_meta(con, "product", PRODUCT_NAME);
        put_meta(con, "collector_version", APP_VERSION);
        con.prepare("INSERT OR IGNORE INTO meta (key, value) VALUES ('created_at', ?)")
            .bind(1, now)
            .run();
        put_meta(con, "updated_at", now);
    });
}

void ProjectDB::set_meta(const std::string& key, const Json& value) const {
    const std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
    DbConnection con = connect();
    con.transaction(true, [&] {
        put_meta(con, key, text);
        put_meta(con, "updated_at", now_iso());
    });
}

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

Json ProjectDB::get_json_meta(const std::string& key, const Json& fallback) const {
    const auto text = get_meta(key);
    if (!text) return fallback;
    auto value = parse_json(*text);
    return value ? std::move(*value) : fallback;
}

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

std::size_t ProjectDB::add_keywords(const std::vector<std::string>& keywords) const {
    std::size_t added = 0;
    DbConnection con = connect();
    con.transaction(true, [&] {
        DbStatement next = con.prepare("SELECT COALESCE(MAX(position), -1) + 1 FROM keywords");
        next.step();
        long long position = next.column_int(0);
        DbStatement insert =
            con.prepare("INSERT OR IGNORE INTO keywords (keyword, position) VALUES (?, ?)");
        for (const auto& keyword : keywords) {
            insert.bind(1, keyword).bind(2, position).run();
            insert.reset();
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
    // takes three times as long as the reading.
    std::vector<std::pair<long long, std::string>> rows;
    {
        DbConnection con = connect();
        DbStatement select = con.prepare("SELECT position, keyword FROM keywords");
        while (select.step()) rows.emplace_back(select.column_int(0), select.column_text(1));
    }
    // Stable, so that rows sharing a position (none are written so) keep their table order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keywords;
    keywords.reserve(rows.size());
    for (auto& row : rows) keywords.push_back(std::move(row.second));
    return keywords;
}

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

void ProjectDB::clear_keywords_and_results() const {
    DbConnection con = connect();
    con.transaction(true, [&] {
        con.exec("DELETE FROM keywords");
        con.exec("DELETE FROM results");
    });
}

namespace {

constexpr const char* UPSERT_RESULT_SQL =
    "INSERT INTO results (keyword, mode, region_id, period, query, value, status, error, "
    "endpoint, collected_at, run_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (keyword, mode, region_id, period) DO UPDATE SET "
    "query = excluded.query, value = excluded.value, status = excluded.status, "
    "error = excluded.error, endpoint = excluded.endpoint, "
    "collected_at = excluded.collected_at, run_id = excluded.run_id";

void bind_result(DbStatement& upsert, const std::string& keyword, const std::string& mode,
                 long long region_id, const std::string& period, const ResultRecord& record) {
    upsert.reset();
    upsert.bind(1, keyword).bind(2, mode).bind(3, region_id).bind(4, period);
    upsert.bind(5, record.query);
    if (record.value) {
        upsert.bind(6, *record.value);
    } else {
        upsert.bind_null(6);
    }
    upsert.bind(7, status_name(record.status)).bind(8, record.error).bind(9, record.endpoint);
    upsert.bind(10, record.collected_at).bind(11, record.run_id);
}

}  // namespace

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

ResultWriter::ResultWriter(const ProjectDB& project, long long region_id, std::string period)
    : region_id_(region_id),
      period_(std::move(period)),
      connection_(project.connect()),
      upsert_(connection_, UPSERT_RESULT_SQL) {}

void ResultWriter::write(const std::string& keyword, const std::string& mode,
                         const ResultRecord& record) {
    connection_.transaction(true, [&] {
        bind_result(upsert_, keyword, mode, region_id_, period_, record);
        upsert_.run();
    });
}

ResultMap ProjectDB::load_results(long long region_id, const std::string& period) const {
    ResultMap results;
    DbConnection con = connect();
    DbStatement select = con.prepare(
        "SELECT keyword, mode, query, value, status, error, endpoint, collected_at, run_id "
        "FROM results WHERE region_id = ? AND period = ?");
    select.bind(1, region_id).bind(2, period);
    ResultRecord record;
    while (select.step()) {
        // Only "ok" and "error" are ever written; "working" or a text of some other version
        // cannot be trusted, so the result is collected again. So is a mode no version sends.
        const auto status = status_from_name(select.column_view(4));
        if (!status || *status == ResultStatus::Working) continue;
        const auto mode = mode_from_name(select.column_view(1));
        if (!mode) continue;
        // One record reused: assigning keeps its buffers, so a row allocates nothing.
        record.status = *status;
        record.query.assign(select.column_view(2));
        record.value.reset();
        if (!select.is_null(3)) record.value = select.column_int(3);
        record.error.assign(select.column_view(5));
        record.endpoint.assign(select.column_view(6));
        record.collected_at.assign(select.column_view(7));
        record.run_id.assign(select.column_view(8));
        results.set(select.column_view(0), *mode, record);
    }
    return results;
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
        rows.push_back({select.column_text(0), select.column_text(1),
                        payload ? std::move(*payload) : Json{{"raw", std::move(text)}}});
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

Json ProjectDB::stats(long long region_id, const std::string& period) const {
    Json out = Json::object();
    DbConnection con = connect();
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
            by_mode[groups.column_text(0)][groups.column_text(1)] = groups.column_int(2);
        }
        out["results_by_mode"] = std::move(by_mode);
    });
    return out;
}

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
    if (limit <= 0) return runs;
    for (auto& row : load_diagnostics(std::max<long long>(1000, 5 * limit))) {
        if (row.kind != "run_metrics" || !row.payload.is_object()) continue;
        Json record = std::move(row.payload);
        if (!record.contains("recorded_at")) record["recorded_at"] = row.created_at;
        runs.push_back(std::move(record));
    }
    if (runs.size() > static_cast<std::size_t>(limit)) {
        runs.erase(runs.begin(), runs.end() - limit);
    }
    return runs;
}

}  // namespace tallyfern
