// A project file: one SQLite database with the tables meta, keywords, results, logs and
// diagnostics. Every operation opens its own connection on the calling thread and runs as one
// transaction that is committed at the end or rolled back when a statement fails (the error then
// reaches the caller). Nothing is cached: the object holds only the file's path, so it may be
// shared between threads; SQLite's file locking with the busy timeout orders the writers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/core/project_state.h"
#include "collector/core/result_map.h"
#include "collector/core/result_status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallyfern {

// An SQLite failure; what() is SQLite's own message ("file is not a database", ...).
class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(const std::string& message, int code)
        : std::runtime_error(message), code_(code) {}
    // SQLite's extended result code.
    int code() const { return code_; }

  private:
    int code_;
};

class DbStatement;

// An open connection with the project settings applied; closed on destruction.
class DbConnection {
  public:
    DbConnection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                 bool project_settings);
    ~DbConnection();
    DbConnection(DbConnection&& other) noexcept;
    DbConnection& operator=(DbConnection&&) = delete;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    // Runs one or more statements without results.
    void exec(const char* sql);
    DbStatement prepare(const char* sql);
    // Runs `body` inside BEGIN (IMMEDIATE when `write`) ... COMMIT; rolls back and rethrows
    // when it throws.
    void transaction(bool write, const std::function<void()>& body);
    long long changes() const;
    sqlite3* handle() const { return db_; }

    [[noreturn]] void fail(int rc) const;

  private:
    sqlite3* db_ = nullptr;
};

// A prepared statement; parameters are 1-based as in SQLite.
class DbStatement {
  public:
    DbStatement(DbConnection& connection, const char* sql);
    ~DbStatement();
    DbStatement(DbStatement&& other) noexcept;
    DbStatement& operator=(DbStatement&&) = delete;
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;

    DbStatement& bind(int index, std::string_view text);
    DbStatement& bind(int index, long long value);
    DbStatement& bind_null(int index);
    // Next row: true while rows remain.
    bool step();
    // Runs to completion (for statements without results).
    void run();
    void reset();

    bool is_null(int column) const;
    long long column_int(int column) const;
    // The column's integer; none when it is NULL.
    std::optional<long long> column_optional_int(int column) const;
    std::string column_text(int column) const;
    // The text in place: valid until the next step, reset or column call on this column.
    std::string_view column_view(int column) const;

  private:
    DbConnection* connection_;
    sqlite3_stmt* stmt_ = nullptr;
};

struct LogRow {
    std::string created_at;
    std::string level;
    std::string message;
    bool operator==(const LogRow&) const = default;
};

struct DiagnosticRow {
    std::string created_at;
    std::string kind;
    Json payload;  // {"raw": text} when the stored text is not JSON
};

struct ErrorRow {
    std::string keyword;
    std::string mode;
    std::string query;
    std::string error;
    std::string collected_at;
    bool operator==(const ErrorRow&) const = default;
};

class ProjectDB {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{30000};

    // Runs init_schema at once; throws DatabaseError (for example for a file that is not a
    // database) or std::filesystem::filesystem_error (folder cannot be made).
    explicit ProjectDB(std::filesystem::path path,
                       std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& path() const { return path_; }

    // Busy timeout, then journal DELETE, synchronous NORMAL, foreign keys on.
    DbConnection connect() const;
    // A complete copy of the database in `target` (SQLite's online backup, one step).
    void backup_to(const std::filesystem::path& target) const;
    // Creates or upgrades the tables and writes product, collector_version, created_at (only
    // when absent) and updated_at.
    void init_schema() const;

    // Texts are stored as they are, any other value as its JSON text; refreshes updated_at.
    void set_meta(const std::string& key, const Json& value) const;
    std::optional<std::string> get_meta(const std::string& key) const;
    std::string get_meta(const std::string& key, const std::string& fallback) const;
    // The stored text decoded as JSON; `fallback` when absent or not valid JSON.
    Json get_json_meta(const std::string& key, const Json& fallback = nullptr) const;
    // The meta key "state"; none when absent or a text no state has.
    std::optional<ProjectState> state() const;
    void set_state(ProjectState state) const;

    // The keyword table holds exactly this list (positions 0, 1, ...); a repetition fails the
    // whole operation and changes nothing.
    void replace_keywords(const std::vector<std::string>& keywords) const;
    // Appends the keywords not yet stored at the next positions; gives how many were added.
    std::size_t add_keywords(const std::vector<std::string>& keywords) const;
    std::vector<std::string> load_keywords() const;
    // Removes these keywords and all their results (every region and period) and renumbers
    // the remaining keywords from 0 in their order, in one transaction.
    void delete_keywords(const std::vector<std::string>& keywords) const;
    // Removes every keyword and every result, in one transaction; logs, diagnostics and
    // metadata stay.
    void clear_keywords_and_results() const;

    // Insert or overwrite the row of (keyword, mode, region_id, period); one transaction.
    void upsert_result(const std::string& keyword, const std::string& mode, long long region_id,
                       const std::string& period, const ResultRecord& record) const;
    // A row whose stored status is neither "ok" nor "error" is left out, read as not collected
    // yet; the file keeps it until the result is collected again.
    ResultMap load_results(long long region_id, const std::string& period) const;

    // created_at defaults to now_iso().
    void append_log(const std::string& level, const std::string& message,
                    const std::optional<std::string>& created_at = std::nullopt) const;
    // Newest `limit` rows, oldest first.
    std::vector<LogRow> load_logs(long long limit = 5000) const;

    void append_diagnostic(const std::string& kind, const Json& payload) const;
    std::vector<DiagnosticRow> load_diagnostics(long long limit = 5000) const;

    // {"keywords": n, "results_by_mode": {mode: {status: n}}} for one region and period.
    Json stats(long long region_id, const std::string& period) const;
    // "error" rows of one region and period ordered by keyword, then mode.
    std::vector<ErrorRow> all_errors(long long region_id, const std::string& period) const;
    // Payloads of the latest "run_metrics" records (among the newest max(1000, 5*limit)
    // diagnostics), with recorded_at added when missing; oldest first, at most `limit`.
    std::vector<Json> run_history(long long limit = 200) const;

  private:
    std::filesystem::path path_;
    std::chrono::milliseconds busy_timeout_;
};

// One result as a run stores it.
struct ResultRow {
    std::string keyword;
    Mode mode = Mode::Phrase;
    ResultRecord record;
};

// The other rows one commit of a run puts into the project: log lines, diagnostics and
// metadata.
struct RunWrites {
    std::vector<LogRow> logs;
    std::vector<DiagnosticRow> diagnostics;
    std::vector<std::pair<std::string, std::string>> meta;  // key, stored text
    std::vector<std::string> meta_removed;                  // keys taken out of the file

    bool empty() const {
        return logs.empty() && diagnostics.empty() && meta.empty() && meta_removed.empty();
    }
};

// A run's writes over one connection kept open: each commit is one transaction (one sync),
// all of it in the file or none of it. Belongs to one thread.
class RunWriter {
  public:
    RunWriter(const ProjectDB& project, long long region_id, std::string period);
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;

    // Throws DatabaseError; the file then holds nothing of either. Metadata refreshes
    // updated_at, as set_meta does.
    void commit(const RunWrites& rows, const std::vector<ResultRow>& results);

  private:
    long long region_id_;
    std::string period_;
    DbConnection connection_;
    // Prepared at first use: a file whose results table is unusable still takes the run's
    // last lines and state.
    std::optional<DbStatement> upsert_;
    std::optional<DbStatement> log_;
    std::optional<DbStatement> diagnostic_;
    std::optional<DbStatement> meta_;
    std::optional<DbStatement> meta_remove_;
};

// The results of one region and period read by two threads into one map, with the records
// load_results gives (in another order). The table is cut into rowid ranges, and each thread
// takes the next range nobody has taken: the builder reads its ranges into the map, a helper
// (when there is one) reads its ranges into rows kept in memory, which the builder then takes
// in. Decoding rows is most of the time and taking read rows in a fraction of it, so the two
// share the work. Without a helper, build() reads every range itself.
//
// The keywords the rows are for may be promised (`keywords_to_come`): build() then only reads
// until they come, and starts the map from them (ResultMap::start_from_keywords), which spares
// hashing each keyword of a project's list a second time.
class ResultsReader {
  public:
    ResultsReader(const ProjectDB& db, long long region_id, std::string period,
                  bool keywords_to_come = false);
    ~ResultsReader();
    ResultsReader(const ResultsReader&) = delete;
    ResultsReader& operator=(const ResultsReader&) = delete;

    // On the builder's thread, once. Rethrows a failure of the helper's reading.
    ResultMap build();
    // On another thread, at most once: reads ranges for build() until none is left; returns
    // at once when build() has taken them all (or gave up).
    void help();
    // The promised keywords, or none after all; once, from any thread.
    void keywords_known(std::optional<TextPool> keywords);

  private:
    struct Block;
    struct Shared;
    Block read_block(DbConnection& con, const std::pair<long long, long long>& range) const;
    const ProjectDB& db_;
    long long region_id_;
    std::string period_;
    std::vector<std::pair<long long, long long>> ranges_;  // rowids [first, second)
    std::size_t expected_keywords_ = 0;                    // room made in the map up front
    std::size_t range_rows_ = 4096;                        // rows in a range, about
    bool keywords_to_come_ = false;
    std::unique_ptr<Shared> shared_;
};

// The results read on a second thread while `meanwhile` runs on this one, which then helps
// with the reading unless `meanwhile` said no. Throws what `meanwhile` throws, else what the
// reading throws.
ResultMap read_results_alongside(const ProjectDB& db, long long region_id,
                                 const std::string& period, const std::function<bool()>& meanwhile);
// The same, where `meanwhile` may hand the reading the keywords it expects (see ResultsReader)
// as soon as it has them.
using ExpectKeywords = std::function<void(TextPool)>;
ResultMap read_results_alongside(const ProjectDB& db, long long region_id,
                                 const std::string& period,
                                 const std::function<bool(const ExpectKeywords&)>& meanwhile);

}  // namespace tallyfern
