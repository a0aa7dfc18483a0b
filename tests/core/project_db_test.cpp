/*
 * Exercises the project store against real SQLite files, each test on its own file in a temporary
 * folder. A test usually drives the store through its public methods and then checks the outcome
 * by a second route: raw SQL on a connection from connect(), or the sqlite3 command-line tool.
 * States the public methods do not produce, such as old schemas, stale statuses or shared
 * positions, are planted with raw SQL first. Failure tests also read the data back afterwards to
 * show that a refused write left the previous content in place.
 */
#include "collector/core/project_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "collector/core/identity.h"
#include "core/temp_dir.h"

namespace tallyfern {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// Output of the sqlite3 command-line tool for one SQL text on a file.
std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
    // The shell sees the path in single quotes and the SQL in double quotes, so SQL given here may
    // hold single quotes but no double quotes, dollar signs or backticks. Standard error is merged
    // in, so a failing query shows up in the compared text.
    const std::string command = "sqlite3 -batch '" + file.string() + "' \"" + sql + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // Null means that no pipe or process could be made. A missing sqlite3 tool is different: the
    // shell still starts, and its complaint comes back as the output.
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    // Output longer than the buffer arrives in several pieces. Appending exactly n bytes each time
    // matters because fread adds no terminating zero.
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    // The exit status is dropped, as callers judge success by the text alone.
    pclose(pipe);
    return out;
}

// A collected value with nothing else recorded.
ResultRecord ok_value(const std::string& query, long long value) {
    // The order is query, value, status, error, endpoint, collected_at, run_id. The last four are
    // neighbouring texts, so swapping two of them would still compile.
    return {query, value, ResultStatus::Ok, "", "", "", ""};
}

// GoogleTest builds a new fixture object for each test, so no test sees another's file. The suites
// below are aliases of this one class and differ only in the name they report.
class ProjectDBTest : public ::testing::Test {
  protected:
    // Must stay above file, whose initializer uses it: members are initialized in declaration
    // order.
    TempDir dir;
    // The nested folder does not exist yet, so opening a project here also needs the folder to be
    // created. The non-ASCII name takes such a path all the way to SQLite.
    std::filesystem::path file = dir / "nested" / "проект.tfproj";

    std::string sql_value(const ProjectDB& db, const char* sql) {
        DbConnection con = db.connect();
        DbStatement st = con.prepare(sql);
        return st.step() ? (st.is_null(0) ? "NULL" : st.column_text(0)) : "<none>";
    }
};

using ProjectDBSchema = ProjectDBTest;
using ProjectDBMeta = ProjectDBTest;
using ProjectDBKeywords = ProjectDBTest;
using ProjectDBResults = ProjectDBTest;
using ProjectDBRecords = ProjectDBTest;
using ProjectDBFailures = ProjectDBTest;

// Pins the file format as another program sees it, so a change to a column, its order, default or
// key position has to be made here too.
TEST_F(ProjectDBSchema, FileShowsExactlyTheFiveTablesInColumnOrder) {
    ProjectDB db(file);
    ASSERT_TRUE(std::filesystem::exists(file));
    // Brackets quote notnull, a keyword, because double quotes would end the shell string. quote()
    // separates no default (NULL) from an empty-text default: the stored expression is two quote
    // characters, each is doubled and the whole is wrapped, which gives six. Sorting by m.rowid
    // lists the tables in creation order.
    const std::string columns = sqlite3_cli(
        file,
        "SELECT m.name, p.cid, p.name, p.type, p.[notnull], quote(p.dflt_value), p.pk "
        "FROM sqlite_master m, pragma_table_info(m.name) p "
        "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid, p.cid");
    EXPECT_EQ(columns,
              "meta|0|key|TEXT|0|NULL|1\n"
              "meta|1|value|TEXT|1|NULL|0\n"
              "keywords|0|keyword|TEXT|0|NULL|1\n"
              "keywords|1|position|INTEGER|1|NULL|0\n"
              "results|0|keyword|TEXT|1|NULL|1\n"
              "results|1|mode|TEXT|1|NULL|2\n"
              "results|2|region_id|INTEGER|1|NULL|3\n"
              "results|3|period|TEXT|1|NULL|4\n"
              "results|4|query|TEXT|1|NULL|0\n"
              "results|5|value|INTEGER|0|NULL|0\n"
              "results|6|status|TEXT|1|NULL|0\n"
              "results|7|error|TEXT|1|''''''|0\n"
              "results|8|endpoint|TEXT|1|''''''|0\n"
              "results|9|collected_at|TEXT|1|''''''|0\n"
              "results|10|run_id|TEXT|1|''''''|0\n"
              "logs|0|id|INTEGER|0|NULL|1\n"
              "logs|1|created_at|TEXT|1|NULL|0\n"
              "logs|2|level|TEXT|1|NULL|0\n"
              "logs|3|message|TEXT|1|NULL|0\n"
              "diagnostics|0|id|INTEGER|0|NULL|1\n"
              "diagnostics|1|created_at|TEXT|1|NULL|0\n"
              "diagnostics|2|kind|TEXT|1|NULL|0\n"
              "diagnostics|3|payload|TEXT|1|NULL|0\n");
    // Only the primary keys' own indexes and SQLite's AUTOINCREMENT bookkeeping.
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT type, name FROM sqlite_master WHERE name NOT LIKE "
                          "'sqlite_autoindex_%' AND name NOT IN "
                          "('meta','keywords','results','logs','diagnostics') ORDER BY name"),
              "table|sqlite_sequence\n");
    // WAL mode would be recorded in the file and seen by this separate process, so "delete" shows
    // that the file itself does not ask for WAL.
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA journal_mode"), "delete\n");
    // Between operations the project is one file.
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
}

TEST_F(ProjectDBSchema, ConnectionSettings) {
    // A timeout unlike the default proves that the constructor's argument reaches the connection.
    ProjectDB db(file, 1234ms);
    DbConnection con = db.connect();
    // SQLite keeps foreign_keys, synchronous and busy_timeout per connection, not in the file, so
    // they have to be asked on a connection from connect() and not through the command-line tool.
    const auto pragma = [&](const char* sql) {
        DbStatement st = con.prepare(sql);
        // The value exists only once the statement has stepped onto its single row.
        st.step();
        return st.column_text(0);
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), "1234");
    EXPECT_EQ(ProjectDB::DEFAULT_BUSY_TIMEOUT, 30000ms);
    ProjectDB defaults(dir / "b.tfproj");
    DbConnection con2 = defaults.connect();
    DbStatement st = con2.prepare("PRAGMA busy_timeout");
    st.step();
    EXPECT_EQ(st.column_text(0), "30000");
}

TEST_F(ProjectDBSchema, OpeningMetadataOnCreationAndReopening) {
    {
        // The inner scope destroys this project and its connection before the file is opened again
        // below.
        ProjectDB db(file);
        EXPECT_EQ(db.get_meta("product"), "Tallyfern KAVO Collector");
        // The first half compares with literal texts and the second with the constants, so a new
        // version number has to be entered here as well.
        EXPECT_EQ(db.get_meta("collector_version"), "1.9.15");
        const auto created = db.get_meta("created_at");
        ASSERT_TRUE(created);
        // Seconds without a fraction and a numeric offset are required; a time ending in "Z" would
        // not match.
        EXPECT_TRUE(std::regex_match(
            *created, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})")));
        // Equal texts on creation mean that both entries carry the same moment; two clock readings
        // could fall on either side of a second.
        EXPECT_EQ(db.get_meta("updated_at"), created);
        DbConnection con = db.connect();
        // Planting recognisable values avoids waiting for the clock: timestamps have one-second
        // steps, so a reopening within the same second could not be told from no update.
        con.exec(
            "UPDATE meta SET value = 'old' WHERE key IN ('updated_at', 'product', "
            "'collector_version'); UPDATE meta SET value = 'first' WHERE key = 'created_at'");
    }
    ProjectDB again(file);
    // The creation time is the one entry of the four that reopening must keep; the other three are
    // written anew.
    EXPECT_EQ(again.get_meta("created_at"), "first");
    EXPECT_NE(again.get_meta("updated_at"), "old");
    EXPECT_EQ(again.get_meta("product"), std::string(PRODUCT_NAME));
    EXPECT_EQ(again.get_meta("collector_version"), std::string(APP_VERSION));
}

TEST_F(ProjectDBSchema, OlderFileWithoutRunIdIsUpgraded) {
    // SQLite creates a missing file but not a missing folder, and no ProjectDB has run yet to make
    // it.
    std::filesystem::create_directories(file.parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // This results table has ten columns and no run_id. The INSERT names no columns, so its ten
    // values must follow the column order exactly.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE results (keyword TEXT NOT NULL, mode TEXT NOT NULL, "
                           "region_id INTEGER NOT NULL, period TEXT NOT NULL, query TEXT NOT "
                           "NULL, value INTEGER, status TEXT NOT NULL, error TEXT NOT NULL "
                           "DEFAULT '', endpoint TEXT NOT NULL DEFAULT '', collected_at TEXT NOT "
                           "NULL DEFAULT '', PRIMARY KEY (keyword, mode, region_id, period));"
                           "INSERT INTO results VALUES ('окна', 'base', 213, 'year', 'окна', 42, "
                           "'ok', '', 'https://e', 't');"
                           "CREATE TABLE other (x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed first, so that the upgrade runs on a file nobody else has open.
    sqlite3_close(raw);

    ProjectDB db(file);
    const auto results = db.load_results(213, "year");
    ASSERT_EQ(results.size(), 1u);
    // The row was written before run_id existed and reads back with an empty one, its other fields
    // unchanged.
    const ResultRecord expected{"окна", 42, ResultStatus::Ok, "", "https://e", "t", ""};
    EXPECT_EQ(results.record("окна", Mode::Base), expected);
    // Columns count from 0, so cid 10 is the eleventh: the added column stands last, the same
    // place it has in a newly created file.
    EXPECT_EQ(sqlite3_cli(file, "SELECT name FROM pragma_table_info('results') WHERE cid = 10"),
              "run_id\n");
    // Unknown tables of any SQLite file are left alone.
    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM sqlite_master WHERE name = 'other'"), "1\n");
    // An upgraded table must also accept new writes, including a run_id on a row that had none.
    db.upsert_result("окна", "base", 213, "year",
                     ResultRecord{"окна", 43, ResultStatus::Ok, "", "", "", "run-2"});
    EXPECT_EQ(db.load_results(213, "year").record("окна", Mode::Base)->run_id, "run-2");
}

TEST_F(ProjectDBMeta, TextsBareOtherValuesAsJson) {
    ProjectDB db(file);
    DbConnection con = db.connect();
    // Backdated so that the next set_meta has to replace it; see the one-second steps of the
    // timestamps.
    con.exec("UPDATE meta SET value = 'old' WHERE key = 'updated_at'");
    db.set_meta("state", "running");
    EXPECT_NE(db.get_meta("updated_at"), "old");
    EXPECT_EQ(sql_value(db, "SELECT value FROM meta WHERE key = 'state'"), "running");
    EXPECT_EQ(db.get_meta("state"), "running");
    // Bare text such as running is not valid JSON, so the JSON reader gives the caller's fallback,
    // or null when there is none. Texts therefore have to be read with get_meta.
    EXPECT_EQ(db.get_json_meta("state", "fallback"), "fallback");
    EXPECT_EQ(db.get_json_meta("state"), nullptr);

    // Keys are not in alphabetical order on purpose: the stored text must keep the order of
    // insertion, keep 1.0 as a fraction, and leave Cyrillic unescaped.
    Json settings = Json::object();
    settings["region_id"] = 213;
    settings["period_label"] = "Год";
    settings["batch_delay"] = 1.0;
    settings["modes"] = Json::array({"base", "exact"});
    db.set_meta("settings", settings);
    EXPECT_EQ(sql_value(db, "SELECT value FROM meta WHERE key = 'settings'"),
              "{\"region_id\": 213, \"period_label\": \"Год\", \"batch_delay\": 1.0, "
              "\"modes\": [\"base\", \"exact\"]}");
    // Comparing the dumped texts also checks the key order after the round trip.
    EXPECT_EQ(dump_json(db.get_json_meta("settings")), dump_json(settings));

    db.set_meta("count", 5);
    db.set_meta("flag", true);
    // A number or flag is stored as its JSON text, so get_meta shows "5" while get_json_meta gives
    // back the number 5.
    EXPECT_EQ(db.get_meta("count"), "5");
    EXPECT_EQ(db.get_json_meta("count"), 5);
    EXPECT_EQ(db.get_meta("flag"), "true");

    // Without a fallback, an absent key gives an empty optional, which differs from a key holding
    // empty text.
    EXPECT_EQ(db.get_meta("absent"), std::nullopt);
    EXPECT_EQ(db.get_meta("absent", "idle"), "idle");
    EXPECT_EQ(db.get_meta("state", "idle"), "running");
    EXPECT_EQ(db.get_json_meta("absent", Json::object()), Json::object());
    // A string argument is stored as it is, even when it looks like JSON. This one is cut short,
    // so parsing fails and the fallback 7 comes back instead of an exception.
    db.set_meta("broken", "{\"a\": ");
    EXPECT_EQ(db.get_json_meta("broken", 7), 7);
}

TEST_F(ProjectDBKeywords, ReplaceAddLoad) {
    ProjectDB db(file);
    EXPECT_EQ(db.add_keywords({"a", "b"}), 2u);  // empty table starts at 0
    db.replace_keywords({"в", "б", "а"});
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"в", "б", "а"}));
    // Of the four words, "б" is already stored and the second "г" repeats the first, so two are
    // added and the count says 2.
    EXPECT_EQ(db.add_keywords({"г", "б", "д", "г"}), 2u);
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"в", "б", "а", "г", "д"}));
    // Skipped duplicates must not use up a position, so the numbers run on without a gap.
    EXPECT_EQ(sql_value(db,
                        "SELECT group_concat(position) FROM (SELECT position FROM keywords "
                        "ORDER BY position)"),
              "0,1,2,3,4");

    // A repetition fails the whole replacement and changes nothing.
    EXPECT_THROW(db.replace_keywords({"x", "y", "x"}), DatabaseError);
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"в", "б", "а", "г", "д"}));
    // Positions out of table order, as an older file may hold them, still give the list order;
    // rows sharing a position keep their table order.
    {
        DbConnection con = db.connect();
        // Positions start as в 0, б 1, а 2, г 3, д 4. The first update gives в 10, а 8 and д 6,
        // and the second gives г 8. Sorted, that is б 1, д 6, а 8, г 8, в 10, with "а" ahead of
        // "г" because it comes first in the table.
        con.exec(
            "UPDATE keywords SET position = 10 - position WHERE keyword IN ('в', 'а', 'д');"
            "UPDATE keywords SET position = 8 WHERE keyword = 'г'");
    }
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"б", "д", "а", "г", "в"}));
    // An empty list is a valid replacement and leaves no keywords.
    db.replace_keywords({});
    EXPECT_TRUE(db.load_keywords().empty());
}

TEST_F(ProjectDBKeywords, DeleteChosenAndClearAll) {
    ProjectDB db(file);
    db.replace_keywords({"a", "b", "c", "d"});
    // Each keyword gets results in two regions and two modes, so a deletion limited to one region
    // or mode would leave rows behind.
    for (const char* k : {"a", "b", "c", "d"}) {
        db.upsert_result(k, "base", 213, "year", ok_value(k, 1));
        db.upsert_result(k, "exact", 2, "year", ok_value(k, 2));
    }
    db.append_log("INFO", "kept");
    // The unknown "zzz" is passed over without an error.
    db.delete_keywords({"b", "d", "zzz"});
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"a", "c"}));
    // The remaining keywords are renumbered: "c" moves from position 2 to 1, closing the gap left
    // by "b".
    EXPECT_EQ(sql_value(db,
                        "SELECT group_concat(keyword || position) FROM (SELECT * FROM "
                        "keywords ORDER BY position)"),
              "a0,c1");
    EXPECT_EQ(sql_value(db, "SELECT group_concat(DISTINCT keyword) FROM results"), "a,c");
    // Adding after a deletion must still put the new keyword at the end.
    EXPECT_EQ(db.add_keywords({"e"}), 1u);
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"a", "c", "e"}));

    // Settings and the log line above are there to show that clearing touches keywords and results
    // only.
    db.set_meta("settings", Json{{"region_id", 2}});
    db.clear_keywords_and_results();
    EXPECT_TRUE(db.load_keywords().empty());
    EXPECT_EQ(sql_value(db, "SELECT count(*) FROM results"), "0");
    EXPECT_EQ(db.load_logs().size(), 1u);
    EXPECT_EQ(db.get_json_meta("settings"), (Json{{"region_id", 2}}));
}

TEST_F(ProjectDBResults, UpsertOverwritesTheWholeRecord) {
    ProjectDB db(file);
    db.upsert_result(
        "окна", "exact", 213, "year",
        ResultRecord{"\"!окна\"", 1500, ResultStatus::Ok, "", "https://e/1", "t1", "run-1"});
    // Same key as the first write, but with no value and no endpoint: 1500 and the old address
    // must vanish rather than survive from the earlier success.
    db.upsert_result("окна", "exact", 213, "year",
                     ResultRecord{"\"!окна\"", std::nullopt, ResultStatus::Error, "HTTP 500", "",
                                  "t2", "run-2"});
    // Differs from the first key in the region alone, so it must become a row of its own.
    db.upsert_result("окна", "exact", 2, "year", ok_value("\"!окна\"", 7));
    db.upsert_result("окна", "base", 213, "year",
                     ResultRecord{"окна", 99, ResultStatus::Ok, "", "https://e/2", "t3", "run-2"});

    auto results = db.load_results(213, "year");
    // Four writes made three rows: one was overwritten, and the one for region 2 is not loaded
    // here.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.record("окна", Mode::Exact),
              (ResultRecord{"\"!окна\"", std::nullopt, ResultStatus::Error, "HTTP 500", "", "t2",
                            "run-2"}));
    EXPECT_EQ(results.record("окна", Mode::Base),
              (ResultRecord{"окна", 99, ResultStatus::Ok, "", "https://e/2", "t3", "run-2"}));
    EXPECT_EQ(sql_value(db, "SELECT value FROM results WHERE mode = 'exact' AND region_id = 213"),
              "NULL");

    // The way back from failure to success: the old "HTTP 500" must be gone as well.
    db.upsert_result(
        "окна", "exact", 213, "year",
        ResultRecord{"\"!окна\"", 1600, ResultStatus::Ok, "", "https://e/1", "t4", "run-3"});
    EXPECT_EQ(
        db.load_results(213, "year").record("окна", Mode::Exact),
        (ResultRecord{"\"!окна\"", 1600, ResultStatus::Ok, "", "https://e/1", "t4", "run-3"}));
    EXPECT_EQ(db.load_results(2, "year").record("окна", Mode::Exact), (ok_value("\"!окна\"", 7)));
    // Keys that match nothing give an empty map, not an error.
    EXPECT_TRUE(db.load_results(213, "month").empty());
    EXPECT_TRUE(db.load_results(999, "year").empty());
}

TEST_F(ProjectDBResults, StatusTextsRoundTripAndOthersReadAsNotCollected) {
    struct Case {
        // Matched exactly, case included: "ok" is a status and "OK" is not.
        std::string text;
        std::optional<ResultStatus> status;  // what the name stands for
        bool loaded;                         // load_results keeps a stored row with this text
    };
    const Case cases[] = {
        {"ok", ResultStatus::Ok, true},
        {"error", ResultStatus::Error, true},
        {"working", ResultStatus::Working, false},  // never written: a stale mark
        {"OK", std::nullopt, false},
        {"pending", std::nullopt, false},
        {"", std::nullopt, false},
    };
    ProjectDB db(file);
    {
        DbConnection con = db.connect();
        // The statuses go in by raw SQL because a ResultRecord can hold only a ResultStatus, not a
        // text such as "pending".
        DbStatement insert = con.prepare(
            "INSERT INTO results (keyword, mode, region_id, period, query, value, status) "
            "VALUES (?, 'base', 213, 'year', 'q', 5, ?)");
        for (const auto& c : cases) {
            // Keywords are built from the status text, which keeps the six primary keys distinct;
            // the empty status gets the keyword "k".
            insert.bind(1, "k" + c.text).bind(2, c.text).run();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
    }
    // Loaded once, before the loop below adds rows for region 2.
    const ResultMap loaded = db.load_results(213, "year");
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(status_from_name(c.text), c.status);
        // The reverse lookup makes sense only for texts that name a status.
        if (c.status) {
            EXPECT_EQ(status_name(*c.status), c.text);
        }
        const auto it = loaded.find("k" + c.text, Mode::Base);
        // Must be an ASSERT: the lines below dereference the result.
        ASSERT_EQ(it.has_value(), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(it->status, c.status);
            // Written back, the row holds the same text.
            db.upsert_result("k" + c.text, "base", 2, "year",
                             *loaded.record("k" + c.text, Mode::Base));
            DbConnection con = db.connect();
            DbStatement select =
                con.prepare("SELECT status FROM results WHERE keyword = ? AND region_id = 2");
            select.bind(1, "k" + c.text);
            ASSERT_TRUE(select.step());
            EXPECT_EQ(select.column_text(0), c.text);
        }
    }
    // Rows left out in memory stay in the file.
    EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM results WHERE region_id = 213"), "6");
}

// Two threads reading one region's results give the map one thread gives, record for record,
// however the helper comes: from the start, a little later, after all
// was read, or never. Other regions' rows, unusable rows and gaps in the table are read past.
TEST_F(ProjectDBResults, ResultsReadByTwoThreadsAreTheSameMap) {
    ProjectDB db(file);
    {
        DbConnection con = db.connect();
        // One transaction covers all 39,000 rows; committing each one separately would be far
        // slower.
        con.transaction(true, [&] {
            DbStatement insert = con.prepare(
                "INSERT INTO results (keyword, mode, region_id, period, query, value, status, "
                "error, endpoint, collected_at, run_id) VALUES (?, ?, ?, 'year', ?, ?, ?, ?, "
                "'https://e', ?, ?)");
            for (int m = 0; m < 3; ++m) {
                const Mode mode = ALL_MODES[static_cast<std::size_t>(m)];
                for (int i = 0; i < 13000; ++i) {
                    const std::string keyword = "запрос " + std::to_string(i);
                    // The divisors 5, 11, 13 and 17 are pairwise coprime, so every mixture of
                    // region, error, own query and stale status occurs among the 13,000 numbers.
                    const bool error = i % 11 == 0;
                    insert.bind(1, keyword).bind(2, mode_name(mode));
                    insert.bind(3, i % 5 == 0 ? 2LL : 213LL);
                    // Every thirteenth query differs from what keyword and mode would produce, so
                    // a reader that rebuilt queries instead of reading them would be caught.
                    insert.bind(4,
                                i % 13 == 0 ? "свой " + keyword : make_mode_query(keyword, mode));
                    if (error) {
                        insert.bind_null(5);
                    } else {
                        // With m below 3, i * 3 + m is different for every pair of keyword and
                        // mode, so a value landing on the wrong record cannot go unnoticed.
                        insert.bind(5, static_cast<long long>(i * 3 + m));
                    }
                    // "working" wins over "error": at i = 187, divisible by both 11 and 17, the
                    // row has no value and is left out on loading.
                    insert.bind(6, i % 17 == 0 ? "working" : error ? "error" : "ok");
                    insert.bind(7, error ? "ошибка " + std::to_string(i % 3) : "");
                    insert.bind(8, "2026-03-14T10:" + std::to_string(10 + i / 1000) + ":00+03:00");
                    insert.bind(9, "run-" + std::to_string(m));
                    insert.run();
                    insert.reset();
                }
            }
        });
        // Rows were inserted into an empty table, 13,000 per mode, so this removes 8,001 rows from
        // the end of the first mode and the start of the second, a wide hole in the rowids.
        con.exec("DELETE FROM results WHERE rowid BETWEEN 9000 AND 17000");
    }
    auto expected = db.load_results(213, "year").records();
    // The order in which a map lists its records is not part of the comparison. Keys are unique,
    // so sorting by key gives one definite order.
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(expected.begin(), expected.end(), by_key);
    // Guards against a comparison of nearly empty lists. Of the 30,999 rows left, about four
    // fifths are in region 213 and sixteen of seventeen have a usable status, roughly 23,000.
    ASSERT_GT(expected.size(), 15000u);
    // -1 means no helper at all, 0 and 5 are delays in milliseconds, and 1000000 marks a call made
    // on this thread after build() has returned.
    for (const int helper_delay_ms : {-1, 0, 5, 1000000}) {
        SCOPED_TRACE(helper_delay_ms);
        ResultsReader reader(db, 213, "year");
        // Declared after reader, so that on any exit the thread is joined before the reader it
        // uses is destroyed.
        std::jthread helper;
        if (helper_delay_ms >= 0 && helper_delay_ms < 1000000) {
            helper = std::jthread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(helper_delay_ms));
                reader.help();
            });
        }
        auto records = reader.build().records();
        std::sort(records.begin(), records.end(), by_key);
        if (helper_delay_ms == 1000000) reader.help();  // too late: returns at once
        // The helper may still be sleeping when build() returns. Joining here also covers a help()
        // call that arrives too late from another thread.
        if (helper.joinable()) helper.join();
        EXPECT_EQ(records, expected);
    }
    // Read alongside other work, which runs meanwhile and may decline to help.
    for (const bool help : {true, false}) {
        // Read only after read_results_alongside has returned, so a plain bool is enough.
        bool ran = false;
        auto records = read_results_alongside(db, 213, "year", [&] {
                           ran = true;
                           return help;
                       }).records();
        std::sort(records.begin(), records.end(), by_key);
        EXPECT_TRUE(ran);
        EXPECT_EQ(records, expected);
    }
    // The other work may hand over the keywords the rows are for: at once, after the builder
    // has read some ranges or all of them, never, or while declining to help. The list has
    // keywords without rows, and rows have keywords off the list.
    TextPool listed;
    // Has no row in the table; the lookup at the end of each round checks that being listed does
    // not create a record.
    listed.intern("только в списке");
    // After 7, 107, 207 and so on the step is 2, so 8, 108, 208 and the like are missing from the
    // list although the table may hold rows for them.
    for (int i = 0; i < 13000; i += i % 100 == 7 ? 2 : 1)
        listed.intern("запрос " + std::to_string(i));
    struct Expecting {
        int delay_ms;
        // Whether the callback hands over the list; help is what it returns. The two are
        // independent, as the last case gives the list and declines to help.
        bool give;
        bool help;
    };
    // The delays make early, middle and late handovers likely but cannot force them. The expected
    // map is the same whatever the timing, so a slow machine does not break the test.
    for (const Expecting e :
         {Expecting{0, true, true}, Expecting{20, true, true}, Expecting{300, true, true},
          Expecting{0, false, true}, Expecting{20, true, false}}) {
        SCOPED_TRACE(testing::Message() << e.delay_ms << " " << e.give << " " << e.help);
        const ResultMap map =
            read_results_alongside(db, 213, "year", [&](const ExpectKeywords& expect) {
                std::this_thread::sleep_for(std::chrono::milliseconds(e.delay_ms));
                if (e.give) expect(listed);
                return e.help;
            });
        auto records = map.records();
        std::sort(records.begin(), records.end(), by_key);
        EXPECT_EQ(records, expected);
        EXPECT_FALSE(map.find("только в списке", Mode::Base));
    }
    // The other work's failure comes first; a reading's failure comes after the other work.
    EXPECT_THROW(read_results_alongside(db, 213, "year",
                                        []() -> bool { throw std::runtime_error("other"); }),
                 std::runtime_error);
    EXPECT_THROW(read_results_alongside(
                     db, 213, "year",
                     [](const ExpectKeywords&) -> bool { throw std::runtime_error("other"); }),
                 std::runtime_error);
    // A region with no rows, and a table with none at all.
    EXPECT_TRUE(ResultsReader(db, 999, "year").build().empty());
    db.clear_keywords_and_results();
    ResultsReader empty(db, 213, "year");
    // Helping before build() and with nothing to read must come back, not wait for work.
    empty.help();
    EXPECT_TRUE(empty.build().empty());
    {
        DbConnection con = db.connect();
        // Without the table the reading itself fails, while the other work has no reason to.
        con.exec("DROP TABLE results");
    }
    bool ran = false;
    EXPECT_THROW(read_results_alongside(db, 213, "year",
                                        [&] {
                                            ran = true;
                                            return true;
                                        }),
                 DatabaseError);
    // The flag shows that the reading's failure did not keep the other work from running.
    EXPECT_TRUE(ran);
}

TEST_F(ProjectDBResults, StatsAndErrors) {
    ProjectDB db(file);
    db.replace_keywords({"Zeta", "alpha", "яблоко", "ёлка"});
    Json empty = Json::object();
    empty["keywords"] = 4;
    empty["results_by_mode"] = Json::object();
    // Modes without rows are absent rather than listed with zeros, while the keyword count does
    // not depend on results.
    EXPECT_EQ(db.stats(213, "year"), empty);

    // Inserted neither by keyword nor by mode, so the sorted output below cannot be mere insertion
    // order.
    db.upsert_result("ёлка", "exact", 213, "year",
                     ResultRecord{"q", std::nullopt, ResultStatus::Error, "e1", "", "t1", ""});
    db.upsert_result("яблоко", "phrase", 213, "year",
                     ResultRecord{"q", std::nullopt, ResultStatus::Error, "e2", "", "t2", ""});
    db.upsert_result("яблоко", "base", 213, "year",
                     ResultRecord{"q", std::nullopt, ResultStatus::Error, "e3", "", "t3", ""});
    db.upsert_result("alpha", "base", 213, "year", ok_value("q", 5));
    db.upsert_result("Zeta", "base", 213, "year",
                     ResultRecord{"q", std::nullopt, ResultStatus::Error, "e4", "", "t4", ""});
    // Same keyword and mode as the row before but another region: counted in, it would make three
    // base errors instead of two.
    db.upsert_result(
        "Zeta", "base", 1, "year",
        ResultRecord{"q", std::nullopt, ResultStatus::Error, "other region", "", "", ""});

    EXPECT_EQ(dump_json(db.stats(213, "year")),
              "{\"keywords\": 4, \"results_by_mode\": {\"base\": {\"error\": 2, \"ok\": 1}, "
              "\"exact\": {\"error\": 1}, \"phrase\": {\"error\": 1}}}");
    // Character-code order: upper case before lower case, "ё" after "я".
    EXPECT_EQ(db.all_errors(213, "year"), (std::vector<ErrorRow>{
                                              {"Zeta", "base", "q", "e4", "t4"},
                                              {"яблоко", "base", "q", "e3", "t3"},
                                              {"яблоко", "phrase", "q", "e2", "t2"},
                                              {"ёлка", "exact", "q", "e1", "t1"},
                                          }));
}

TEST_F(ProjectDBRecords, LogsNewestWindowOldestFirst) {
    ProjectDB db(file);
    for (int i = 1; i <= 10; ++i) {
        db.append_log(i % 2 ? "INFO" : "WARN", "строка " + std::to_string(i),
                      "2025-03-01T14:05:" + std::to_string(10 + i) + "+03:00");
    }
    EXPECT_EQ(db.load_logs(3),
              (std::vector<LogRow>{{"2025-03-01T14:05:18+03:00", "WARN", "строка 8"},
                                   {"2025-03-01T14:05:19+03:00", "INFO", "строка 9"},
                                   {"2025-03-01T14:05:20+03:00", "WARN", "строка 10"}}));
    EXPECT_EQ(db.load_logs().size(), 10u);
    // Zero means no rows, not an unlimited number.
    EXPECT_TRUE(db.load_logs(0).empty());
    // Without a time argument the entry is stamped on writing, in the same form as the metadata
    // times.
    db.append_log("ERROR", "now");
    EXPECT_TRUE(std::regex_match(db.load_logs(1)[0].created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

TEST_F(ProjectDBRecords, DiagnosticsSingleLineAndRawFallback) {
    ProjectDB db(file);
    Json payload = Json::object();
    payload["zeta"] = "Привет";
    payload["alpha"] = Json::array({1, 2});
    db.append_diagnostic("batch_result", payload);
    {
        DbConnection con = db.connect();
        // Such a payload cannot come from append_diagnostic, which takes JSON, so it is planted
        // directly, between two good records.
        con.exec(
            "INSERT INTO diagnostics (created_at, kind, payload) VALUES ('t', 'odd', "
            "'not json {')");
    }
    db.append_diagnostic("list", Json::array({"x"}));
    EXPECT_EQ(sql_value(db, "SELECT payload FROM diagnostics WHERE kind = 'batch_result'"),
              "{\"zeta\": \"Привет\", \"alpha\": [1, 2]}");

    const auto rows = db.load_diagnostics();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].kind, "batch_result");
    EXPECT_EQ(dump_json(rows[0].payload), dump_json(payload));
    // Unreadable text is wrapped under "raw" and keeps its place, so one bad record does not hide
    // the others.
    EXPECT_EQ(rows[1].payload, (Json{{"raw", "not json {"}}));
    EXPECT_EQ(rows[1].created_at, "t");
    EXPECT_EQ(rows[2].payload, Json::array({"x"}));
    EXPECT_EQ(db.load_diagnostics(1).at(0).kind, "list");
}

TEST_F(ProjectDBRecords, RunHistoryLooksAtTheNewestWindowOfRecords) {
    ProjectDB db(file);
    {
        // Bulk rows in one transaction to keep the test fast.
        DbConnection con = db.connect();
        // The table gets 1,005 records: one old run, 1,000 batch results, then four run records.
        // The newest 1,000 therefore leave out the old run and the first four batch results.
        con.transaction(true, [&] {
            DbStatement insert =
                con.prepare("INSERT INTO diagnostics (created_at, kind, payload) VALUES (?, ?, ?)");
            const auto add = [&](const std::string& at, const std::string& kind,
                                 const std::string& body) {
                insert.bind(1, at).bind(2, kind).bind(3, body).run();
                insert.reset();
            };
            add("t-old", "run_metrics", "{\"run_id\": \"old\"}");
            for (int i = 0; i < 1000; ++i) add("t", "batch_result", "{}");
            add("t-1", "run_metrics", "{\"run_id\": \"r1\", \"recorded_at\": \"own\"}");
            add("t-x", "run_metrics", "garbage");
            add("t-2", "run_metrics", "{\"run_id\": \"r2\"}");
            add("t-3", "run_metrics", "{\"run_id\": \"r3\"}");
        });
    }
    const auto ids = [](const std::vector<Json>& runs) {
        std::vector<std::string> out;
        // The unreadable record has no run_id and shows as "?", which keeps its place visible in
        // the lists below.
        for (const auto& r : runs) out.push_back(r.value("run_id", "?"));
        return out;
    };
    // limit 100 looks at the newest 1000 records: the oldest run is outside.
    EXPECT_EQ(ids(db.run_history(100)), (std::vector<std::string>{"r1", "?", "r2", "r3"}));
    // limit 250 looks at the newest 1250.
    EXPECT_EQ(ids(db.run_history(250)), (std::vector<std::string>{"old", "r1", "?", "r2", "r3"}));
    // The limit counts runs, while the window counts records of every kind: two runs come back,
    // the newest ones, oldest first.
    const auto last_two = db.run_history(2);
    ASSERT_EQ(last_two.size(), 2u);
    // This payload has no recorded_at, so the record's created_at is added at the end.
    EXPECT_EQ(dump_json(last_two[0]), "{\"run_id\": \"r2\", \"recorded_at\": \"t-2\"}");
    const auto all = db.run_history();
    // A recorded_at in the payload itself wins over created_at, which was "t-1". The first run
    // being r1 also shows that the default window does not reach the old one.
    EXPECT_EQ(all[0]["recorded_at"], "own");
    EXPECT_EQ(all[1], (Json{{"raw", "garbage"}, {"recorded_at", "t-x"}}));
    EXPECT_TRUE(db.run_history(0).empty());
}

TEST_F(ProjectDBRecords, BackupMakesACompleteCopy) {
    ProjectDB db(file);
    db.replace_keywords({"a", "б"});
    db.upsert_result("б", "base", 213, "year", ok_value("б", 5));
    db.set_meta("state", "paused");
    // Neither folder exists, so the backup has to create the whole path.
    const auto target = dir / "copies" / "deeper" / "копия.tfproj";
    db.backup_to(target);
    // The copy is opened as a project in its own right, so it must be a complete database and not
    // just a set of rows.
    ProjectDB copy(target);
    EXPECT_EQ(copy.load_keywords(), (std::vector<std::string>{"a", "б"}));
    EXPECT_EQ(copy.load_results(213, "year").record("б", Mode::Base)->value, 5);
    EXPECT_EQ(copy.get_meta("state"), "paused");

    // A target that cannot be a database file fails and reports SQLite's message.
    std::filesystem::create_directories(dir / "a-folder.tfproj");
    EXPECT_THROW(db.backup_to(dir / "a-folder.tfproj"), DatabaseError);
}

TEST_F(ProjectDBFailures, NotADatabaseFailsInTheConstructor) {
    const auto bogus = dir / "notes.tfproj";
    // Plain text lacks the header SQLite expects. SQLite opens files lazily, so the error can
    // appear in the constructor only because it already reads or writes the database there.
    const std::string text(2048, 'x');
    write_text(bogus, text);
    try {
        ProjectDB db(bogus);
        FAIL() << "opened a text file";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "file is not a database");
        EXPECT_EQ(e.code(), SQLITE_NOTADB);
    }
    // A file that was refused must keep its content byte for byte.
    EXPECT_EQ(read_text(bogus), text);
}

TEST_F(ProjectDBFailures, LockedFileFailsAfterTheBusyTimeoutAndChangesNothing) {
    ProjectDB db(file, 150ms);
    db.upsert_result("a", "base", 213, "year", ok_value("a", 1));
    // A second connection to the same file stands in for another program holding it.
    DbConnection holder = db.connect();
    holder.exec("BEGIN EXCLUSIVE");
    const auto start = std::chrono::steady_clock::now();
    try {
        db.upsert_result("a", "base", 213, "year", ok_value("a", 2));
        FAIL() << "wrote through an exclusive lock";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
    // A little less than 150 ms, to allow for timer rounding. There is no upper limit, so a busy
    // machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    // Opening a project needs the database too, so it also fails once its own, shorter timeout has
    // passed.
    EXPECT_THROW(ProjectDB(file, 50ms), DatabaseError);
    // Must come before the read: with a rollback journal, an exclusive lock keeps readers out as
    // well.
    holder.exec("ROLLBACK");
    EXPECT_EQ(db.load_results(213, "year").record("a", Mode::Base)->value, 1);
}

TEST_F(ProjectDBFailures, WriterWaitsForALockThatIsReleased) {
    // Far longer than the 200 ms the lock is held, so the write succeeds by waiting and not by
    // luck.
    ProjectDB db(file, 10s);
    DbConnection holder = db.connect();
    holder.exec("BEGIN EXCLUSIVE");
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        // Here the holder is used from the other thread, while this one waits inside upsert_result
        // on a different connection.
        holder.exec("COMMIT");
    });
    db.upsert_result("a", "base", 213, "year", ok_value("a", 3));
    release.join();
    EXPECT_EQ(db.load_results(213, "year").record("a", Mode::Base)->value, 3);
}

TEST_F(ProjectDBFailures, ConcurrentWritersFromThreadsAllLand) {
    ProjectDB db(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        // The counter t is captured by value because the loop goes on changing it while the
        // threads run; the rest is shared by reference and outlives them through the joins below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Thread and step together make the keyword unique, so each thread adds 10 of its
                // own and 30 must exist at the end.
                const std::string k = "k" + std::to_string(t) + "-" + std::to_string(i);
                db.add_keywords({k});
                db.upsert_result(k, "base", 213, "year", ok_value(k, i));
                db.append_log("INFO", k);
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(db.load_results(213, "year").size(), 30u);
    EXPECT_EQ(db.load_logs().size(), 30u);
    // A new position depends on those already stored. Thirty distinct ones show that no two
    // writers worked from the same last position.
    EXPECT_EQ(sql_value(db, "SELECT count(DISTINCT position) FROM keywords"), "30");
}

TEST_F(ProjectDBFailures, JournalThatCannotBeWrittenFailsWritesAndChangesNothing) {
    ProjectDB db(file);
    db.replace_keywords({"a"});
    db.upsert_result("a", "base", 213, "year", ok_value("a", 1));
    // A folder where the rollback journal must go makes every write fail, even for root.
    std::filesystem::create_directory(file.string() + "-journal");
    // One write of each kind, a single row and a whole list, since both need the journal.
    EXPECT_THROW(db.upsert_result("a", "base", 213, "year", ok_value("a", 2)), DatabaseError);
    EXPECT_THROW(db.replace_keywords({"b"}), DatabaseError);
    // Removed before reading, because SQLite also looks for a leftover journal under this name
    // when it reads.
    std::filesystem::remove(file.string() + "-journal");
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(db.load_results(213, "year").record("a", Mode::Base)->value, 1);
}

// What writing to a read-only project reports: SQLite's message, or why there was none.
std::string write_to_read_only(const ProjectDB& db) {
    try {
        db.upsert_result("a", "base", 213, "year", ok_value("a", 2));
        return "no failure";
    } catch (const DatabaseError& e) {
        return e.what();
    }
}

TEST_F(ProjectDBFailures, ReadOnlyFileFailsAndChangesNothing) {
    ProjectDB db(file);
    db.upsert_result("a", "base", 213, "year", ok_value("a", 1));
    // The mode is changed after the first write, so there is a stored value to compare with at the
    // end.
    chmod(file.c_str(), 0444);
    const std::string expected = "attempt to write a readonly database";
    if (geteuid() != 0) {
        EXPECT_EQ(write_to_read_only(db), expected);
    } else {
        // File modes do not bind root, so the write is tried by a child that gave up root.
        for (const auto& folder : {dir.path(), file.parent_path()}) chmod(folder.c_str(), 0755);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            if (access(file.c_str(), R_OK) != 0) _exit(4);  // temporary folder closed to others
            // _exit skips destructors and GoogleTest's own ending. A normal exit path could let
            // the child delete the temporary folder the parent still uses.
            _exit(write_to_read_only(db) == expected ? 0 : 1);
        }
        int status = 0;
        // The exit code carries the child's result, since a failed expectation inside it would not
        // reach this process.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the temporary folder is private to root";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong or no failure, 3: could not drop root";
    }
    EXPECT_EQ(db.load_results(213, "year").record("a", Mode::Base)->value, 1);
}

}  // namespace
}  // namespace tallyfern
