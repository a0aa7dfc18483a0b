// The export room: the "Results" row rules, the workbook and the bundle read back with
// independent readers, failing saves, cancellation and the worker's ownership.
#include "collector/export/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/core/settings.h"
#include "core/temp_dir.h"
#include "read_back.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Modes = std::vector<std::string>;

// The query stays empty, which the snapshot treats as "nothing of its own to show". The time and
// run id are optional because just some of the row rules look at them.
ResultRecord ok(long long value, std::string collected_at = "", std::string run_id = "") {
    return {"", value, ResultStatus::Ok, "", "", std::move(collected_at), std::move(run_id)};
}
// A failed record has no value at all, which differs from a value of 0: the first gives an empty
// cell, the second a number.
ResultRecord err(std::string text, std::string collected_at = "") {
    return {"", std::nullopt, ResultStatus::Error, std::move(text), "", std::move(collected_at),
            ""};
}

// Goes through the real settings check, so the tests get the dictionary the exporters get, with
// its "modes" list built from the three flags. The region is text and may name several, as in
// "213, 2, 225".
Json settings_with(const std::string& region, bool base, bool phrase, bool exact) {
    SettingsInput in;
    in.region_id = region;
    in.mode_base = base;
    in.mode_phrase = phrase;
    in.mode_exact = exact;
    return current_settings(in, false);
}

// Row 0 is the header, so data begins at 1.
Json row_of(const Json& sheet, std::size_t r) {
    return sheet["rows"][r];
}

// ---------------------------------------------------------------- row rules

TEST(ResultsSnapshot, StatusAndErrorFollowTheTickedModesOnly) {
    ResultMap results;
    // Base failed, exact has a figure, and phrase has no record at all. The table below combines
    // these three states.
    results.set("k", Mode::Base, err("boom"));
    results.set("k", Mode::Exact, ok(7));
    struct Case {
        Modes ticked;
        RowStatus status;
        std::string error;
    };
    // An unticked mode has no say: base's failure is ignored when just exact is ticked. A ticked
    // mode without a record keeps the row pending, so phrase with exact is pending although exact
    // has its figure. The order of ticking changes nothing.
    const Case cases[] = {
        {{}, RowStatus::Pending, ""},
        {{"exact"}, RowStatus::Ok, ""},
        {{"base", "exact"}, RowStatus::Error, "Базовая: boom"},
        {{"exact", "base"}, RowStatus::Error, "Базовая: boom"},
        {{"phrase"}, RowStatus::Pending, ""},
        {{"phrase", "exact"}, RowStatus::Pending, ""},
    };
    for (const auto& c : cases) {
        const auto snap = ResultsSnapshot::take({"k"}, results, c.ticked);
        const ResultsRow row = snap.row(0);
        SCOPED_TRACE(::testing::PrintToString(c.ticked));
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.error, c.error);
        // The values of all modes are there whatever is ticked; an error has none.
        EXPECT_FALSE(row.value[0].has_value());
        // The positions are fixed: 0 for base, 1 for phrase, 2 for exact, whichever modes are
        // ticked.
        EXPECT_FALSE(row.value[1].has_value());
        EXPECT_EQ(row.value[2], 7);
    }
}

TEST(ResultsSnapshot, ErrorsJoinInCanonicalOrderAndTimesAndRunsPickTheRightRecord) {
    ResultMap results;
    // The three records are stored out of order and with different times and run ids, so the time,
    // the run id and the order of the errors each have to come from a rule of their own.
    results.set("k", Mode::Exact,
                {"", std::nullopt, ResultStatus::Error, "e3", "", "2025-01-02T00:00:00+03:00", ""});
    results.set(
        "k", Mode::Base,
        {"", std::nullopt, ResultStatus::Error, "e1", "", "2025-01-03T00:00:00+03:00", "run-b"});
    results.set("k", Mode::Phrase,
                {"", 5, ResultStatus::Ok, "", "", "2025-01-01T00:00:00+03:00", "run-p"});
    // The modes are ticked in reverse, which must not carry over into the joined error text.
    const auto snap = ResultsSnapshot::take({"k"}, results, {"exact", "phrase", "base"});
    const auto row = snap.row(0);
    EXPECT_EQ(row.status, RowStatus::Error);
    // Base comes before exact, each with its label. Phrase succeeded and adds nothing, not even an
    // empty part between the separators.
    EXPECT_EQ(row.error, "Базовая: e1 | Точная: e3");
    // The latest of the three times, here base's; its run id is not taken along with it.
    EXPECT_EQ(row.collected_at, "2025-01-03T00:00:00+03:00");
    EXPECT_EQ(row.run_id, "run-p");  // exact has none, phrase comes next
    EXPECT_EQ(row.value[1], 5);
}

TEST(ResultsSnapshot, KeepsOnlyQueriesThatDifferFromTheBuiltOnes) {
    ResultMap results;
    ResultRecord same = ok(1);
    // Equal to what make_mode_query() gives for this keyword and mode, so the row has no need to
    // repeat it.
    same.query = make_mode_query("купить слона", "exact");
    ResultRecord own = ok(2);
    own.query = "своя фраза";
    ResultRecord empty = ok(3);
    results.set("купить слона", Mode::Exact, same);
    results.set("купить слона", Mode::Base, own);
    results.set("купить слона", Mode::Phrase, empty);
    // The second keyword has no records; it must still get a row, in the place it has in the list.
    const auto snap = ResultsSnapshot::take({"купить слона", "без записей"}, results, {"exact"});
    const auto row = snap.row(0);
    // The one query that differs from the built one survives. Position 1 is blank because its
    // record had no query, position 2 because its query matched.
    EXPECT_EQ(row.query[0], "своя фраза");
    EXPECT_EQ(row.query[1], "");
    EXPECT_EQ(row.query[2], "");
    const auto bare = snap.row(1);
    EXPECT_EQ(bare.keyword, "без записей");
    EXPECT_EQ(bare.status, RowStatus::Pending);
    EXPECT_EQ(bare.collected_at, "");
    EXPECT_EQ(bare.run_id, "");
    for (const auto& v : bare.value) EXPECT_FALSE(v.has_value());
}

// ---------------------------------------------------------------- workbook

class WorkbookTest : public ::testing::Test {
  protected:
    // The project is stored with the same keywords the snapshots use, so sheets read from the
    // project and sheets made from the snapshot speak of the same list.
    void SetUp() override {
        db = std::make_shared<ProjectDB>(dir / "проект.tfproj");
        db->replace_keywords(keywords);
    }

    // Builds the input for one region; the test with several regions fills in the region list
    // afterwards. The snapshot takes its ticked modes from the settings, so the two cannot
    // disagree.
    WorkbookInput input(const Json& settings, const ResultMap& results, bool with_project) {
        // An aggregate, so the values follow the order of the members. The table of five columns
        // matches the "Errors" sheet: keyword, mode, query, error, time.
        WorkbookInput in{ResultsSnapshot::take(keywords, results,
                                               settings["modes"].get<std::vector<std::string>>()),
                         settings,
                         nullptr,
                         "",
                         TextTable(5),
                         {},
                         0};
        if (with_project) {
            in.project = db;
            in.project_path = db->path().string();
        } else {
            // Without a project there is nowhere to read errors from, so they are collected from
            // the results in memory.
            in.memory_errors = memory_errors(results);
        }
        return in;
    }

    // Writes the file, checks that the temporary beside it is gone, and returns what a separate
    // reader finds in it, so the writer is not checked against itself.
    Json write(const WorkbookInput& in, const std::string& name = "выгрузка.xlsx") {
        const fs::path target = dir / name;
        // A default control reports no progress and its stop token can never be triggered, so the
        // writer runs to the end.
        write_results_workbook(target, in, ExportControl{});
        EXPECT_FALSE(fs::exists(fs::path(target.string() + ".tmp")));
        return read_back("xlsx", target);
    }

    // Declared before db, so it is destroyed after it: the project is released while its folder
    // still exists.
    TempDir dir;
    std::shared_ptr<ProjectDB> db;
    // Three of the four start with a character that can open a formula or a number in a
    // spreadsheet, which is what the apostrophe rule is about. Four keywords make five rows with
    // the header.
    std::vector<std::string> keywords = {"купить слона", "-5", "+x", "=1+1"};
};

TEST_F(WorkbookTest, SheetsHeadersWidthsBoldFrozenRowsAndFiltersAsLaidDown) {
    ResultMap results;
    results.set("купить слона", Mode::Exact, ok(120, "2025-03-01T10:00:00+03:00", "r1"));
    db->append_log("INFO", "@a");
    // One run record gives "Runs" a data row, which is why its filter range below ends at row 2.
    db->append_diagnostic("run_metrics", Json{{"run_id", "r1"}, {"run_kind", "normal"}});
    const Json book = write(input(settings_with("29630", false, false, true), results, true));

    // Comparing arrays checks the order of the sheets as well as their names.
    EXPECT_EQ(book["sheets"], Json({"Results", "Errors", "Log", "Runs", "Settings"}));
    struct SheetCase {
        const char* name;
        std::vector<std::string> headers;
        std::vector<double> widths;
        bool bold;
        Json freeze;
        Json filter;
    };
    // The filter covers the header and the data: 15 columns run from A to O, and four keywords
    // with a header give A1:O5. A null means the sheet has no frozen row or no filter; "Errors"
    // has the first without the second.
    const SheetCase cases[] = {
        {"Results",
         {"keyword", "region_id", "period", "base_query", "base_frequency", "phrase_query",
          "phrase_frequency", "exact_query", "exact_frequency", "annual_exact", "status", "error",
          "collected_at", "source", "run_id"},
         {55, 12, 12, 55, 16, 55, 16, 65, 16, 16, 12, 70, 26, 24, 16},
         true,
         "A2",
         "A1:O5"},
        {"Errors",
         {"keyword", "mode", "query", "error", "collected_at"},
         {55, 14, 65, 90, 26},
         false,
         "A2",
         nullptr},
        {"Log", {"created_at", "level", "message"}, {26, 12, 120}, false, nullptr, nullptr},
        {"Runs",
         {"run_id", "run_kind", "started_at", "finished_at", "stopped_at", "error_at",
          "target_jobs", "logical_forecast_calls", "successful_forecast_calls", "captcha_events",
          "max_direct_batch_phrases", "max_direct_batch_chars", "max_stable_batch",
          "char_limited_batches", "recovery_fallbacks"},
         {16, 14, 26, 26, 26, 26, 14, 16, 16, 12, 18, 18, 16, 18, 18},
         true,
         "A2",
         "A1:O2"},
        {"Settings", {"key", "value"}, {26, 80}, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json& sheet = book[c.name];
        ASSERT_EQ(row_of(sheet, 0), Json(c.headers));
        for (std::size_t i = 0; i < c.widths.size(); ++i) {
            // One letter is enough because the widest sheet here has 15 columns; the sum would
            // leave the alphabet after 26.
            const std::string letter(1, static_cast<char>('A' + i));
            EXPECT_EQ(sheet["widths"][letter], c.widths[i]) << letter;
        }
        for (const auto& b : sheet["bold"]) EXPECT_EQ(b.get<bool>(), c.bold);
        EXPECT_EQ(sheet["freeze"], c.freeze);
        EXPECT_EQ(sheet["filter"], c.filter);
    }
}

TEST_F(WorkbookTest, ResultsRowsCarryTypesApostrophesAndBuiltQueries) {
    ResultMap results;
    // Each mode has its own hour: base 09:00, phrase 11:00, exact 10:00. Phrase is not ticked in
    // the settings below, yet its record still counts for the values and the time.
    results.set("купить слона", Mode::Base, err("нет ответа", "2025-03-01T09:00:00+03:00"));
    results.set("купить слона", Mode::Phrase, ok(300, "2025-03-01T11:00:00+03:00", "r2"));
    results.set("купить слона", Mode::Exact, ok(120, "2025-03-01T10:00:00+03:00", "r1"));
    results.set("-5", Mode::Exact, ok(0));
    results.set("+x", Mode::Base, ok(1));
    results.set("+x", Mode::Exact, ok(2));
    const Json book = write(input(settings_with("213", true, false, true), results, false));
    const Json& sheet = book["Results"];
    ASSERT_EQ(sheet["rows"].size(), 5u);

    const Json first = row_of(sheet, 1);
    // Reading across: base failed, so its frequency is empty and the row is an error. The annual
    // figure repeats exact's 120. The time is phrase's 11:00, the latest of the three, while the
    // run id is exact's r1.
    EXPECT_EQ(first, Json({"купить слона", num(213), "year", "купить слона", nullptr,
                           "\"купить слона\"", num(300), make_mode_query("купить слона", "exact"),
                           num(120), num(120), "error", "Базовая: нет ответа",
                           "2025-03-01T11:00:00+03:00", "yandex_direct_web", "r1"}));
    // Texts starting with "-", "+", "=" are written with an apostrophe; the built queries too.
    EXPECT_EQ(row_of(sheet, 2)[0], "'-5");
    // For a base query the built text is the keyword itself, so it needs the apostrophe as well.
    EXPECT_EQ(row_of(sheet, 2)[3], "'-5");
    // A collected zero is written as the number 0 and not left empty.
    EXPECT_EQ(row_of(sheet, 2)[8], num(0));
    EXPECT_EQ(row_of(sheet, 2)[10], "pending");  // base ticked, no base record
    EXPECT_EQ(row_of(sheet, 3)[0], "'+x");
    EXPECT_EQ(row_of(sheet, 3)[3], "'+x");
    EXPECT_EQ(row_of(sheet, 3)[10], "ok");  // both ticked modes collected
    EXPECT_EQ(row_of(sheet, 4)[0], "'=1+1");
    // This keyword has no records, so the cell is empty and not zero.
    EXPECT_EQ(row_of(sheet, 4)[4], nullptr);

    // Without a project: the in-memory errors, no log, no runs, an empty project row.
    const Json& errors = book["Errors"];
    ASSERT_EQ(errors["rows"].size(), 2u);
    // The mode is given by its short name here, while the "Results" row labels it "Базовая". The
    // record had no query, and an empty text reads back as null.
    EXPECT_EQ(row_of(errors, 1),
              Json({"купить слона", "base", nullptr, "нет ответа", "2025-03-01T09:00:00+03:00"}));
    EXPECT_EQ(book["Log"]["rows"].size(), 1u);
    EXPECT_EQ(book["Runs"]["rows"].size(), 1u);
    // With no runs the filter still covers the header row alone.
    EXPECT_EQ(book["Runs"]["filter"], "A1:O1");
    const Json settings_rows = book["Settings"]["rows"];
    // The project row is kept with an empty value, so the sheet has the same keys with and without
    // a project.
    EXPECT_EQ(settings_rows.back(), Json({"project", nullptr}));
}

TEST_F(WorkbookTest, NoTickedModeGivesPendingRowsWithTheValuesStillPresent) {
    ResultMap results;
    // One value and one failure are stored, so the row could show either; with nothing ticked the
    // value stays visible and the failure does not.
    results.set("купить слона", Mode::Base, ok(1000));
    results.set("купить слона", Mode::Exact, err("x"));
    Json settings = settings_with("29630", false, false, false);
    const Json book = write(input(settings, results, false));
    const Json row = row_of(book["Results"], 1);
    EXPECT_EQ(row[4], num(1000));
    // The failed exact record is not a ticked mode, so the row is neither an error nor does it
    // show the text "x".
    EXPECT_EQ(row[10], "pending");
    EXPECT_EQ(row[11], nullptr);
}

TEST_F(WorkbookTest, ProjectSheetsComeFromTheProjectForTheSettingsRegion) {
    // The values on display are region 29630's; the settings now say 213.
    ResultMap on_display;
    on_display.set("купить слона", Mode::Exact, ok(120));
    // Two errors are stored for different regions. The settings ask for 213, so this one belongs
    // in "Errors" and the one stored next for 29630 must stay out.
    db->upsert_result(
        "-5", "exact", 213, "year",
        ResultRecord{"\"!-5\"", std::nullopt, ResultStatus::Error, "213 плохо", "", "", ""});
    db->upsert_result("+x", "base", 29630, "year",
                      ResultRecord{"+x", std::nullopt, ResultStatus::Error, "старое", "", "", ""});
    db->append_log("INFO", "первая");
    // A message that starts like a formula and spans two lines, which tests the apostrophe and the
    // line break together.
    db->append_log("ERROR", "=SUM(A1)\nTraceback");
    // A stopped run has no finished_at; numbers stay numbers.
    db->append_diagnostic("run_metrics", Json{{"run_id", "r1"},
                                              {"run_kind", "normal"},
                                              {"started_at", "2025-03-01T10:00:00+03:00"},
                                              {"stopped_at", "2025-03-01T10:05:00+03:00"},
                                              {"target_jobs", 40},
                                              {"captcha_events", 0}});
    // An event of another kind, placed between the two runs; it must not become a row of "Runs".
    db->append_diagnostic("other", Json{{"x", 1}});
    db->append_diagnostic("run_metrics", Json{{"run_id", "r2"},
                                              {"started_at", "2025-03-02T10:00:00+03:00"},
                                              {"finished_at", "2025-03-02T11:00:00+03:00"}});
    const Json book = write(input(settings_with("213", false, false, true), on_display, true));

    // The region column follows the settings while the figure beside it is still the one on
    // display, collected for another region.
    EXPECT_EQ(row_of(book["Results"], 1)[1], num(213));
    EXPECT_EQ(row_of(book["Results"], 1)[8], num(120));
    const Json& errors = book["Errors"];
    ASSERT_EQ(errors["rows"].size(), 2u);
    EXPECT_EQ(row_of(errors, 1)[0], "'-5");
    EXPECT_EQ(row_of(errors, 1)[3], "213 плохо");

    const Json& log = book["Log"];
    ASSERT_EQ(log["rows"].size(), 3u);
    EXPECT_EQ(row_of(log, 1)[1], "INFO");
    EXPECT_EQ(row_of(log, 1)[2], "первая");
    // The apostrophe is put once, before the whole text; the second line is kept as it is.
    EXPECT_EQ(row_of(log, 2)[2], "'=SUM(A1)\nTraceback");

    const Json& runs = book["Runs"];
    // The header and two runs in the order they were appended. Fields a run did not record are
    // empty cells, and a recorded 0 stays a number.
    ASSERT_EQ(runs["rows"].size(), 3u);
    const Json stopped = row_of(runs, 1);
    EXPECT_EQ(stopped[0], "r1");
    EXPECT_EQ(stopped[3], nullptr);  // finished_at
    EXPECT_EQ(stopped[4], "2025-03-01T10:05:00+03:00");
    EXPECT_EQ(stopped[5], nullptr);  // error_at
    EXPECT_EQ(stopped[6], num(40));
    EXPECT_EQ(stopped[9], num(0));
    EXPECT_EQ(row_of(runs, 2)[3], "2025-03-02T11:00:00+03:00");
    EXPECT_EQ(runs["filter"], "A1:O3");

    // Settings: product and version, the dictionary in its order with its types, source, path.
    const Json rows = book["Settings"]["rows"];
    std::vector<std::string> keys;
    for (const auto& r : rows) keys.push_back(r[0].get<std::string>());
    // The list opens with the header cell "key". The settings keys stand between the product
    // details and the two closing rows, and their order is part of what is checked.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"key", "product", "version", "region_id", "batch_size",
                                        "adaptive_batch", "adaptive_batch_candidates",
                                        "forecast_text_limit", "batch_delay", "challenge_cooldown",
                                        "period", "period_label", "modes", "source", "project"}));
    EXPECT_EQ(rows[1][1], "Tallyfern KAVO Collector");
    // Product and version are written out literally here, so a change of either in the program has
    // to be made in this test too.
    EXPECT_EQ(rows[2][1], "1.9.15");
    EXPECT_EQ(rows[3][1], num(213));
    EXPECT_EQ(rows[5][1], boolean(true));
    // A list does not fit a cell of its own type, so it is written as JSON text; flags and numbers
    // keep their types.
    EXPECT_EQ(rows[6][1], "[100, 150, 200]");
    EXPECT_EQ(rows[8][1], num(1.0));
    EXPECT_EQ(rows[11][1], "Год");
    EXPECT_EQ(rows[12][1], "[\"exact\"]");
    EXPECT_EQ(rows[13][1], "yandex_direct_web");
    EXPECT_EQ(rows[14][1], db->path().string());
}

// Three regions: Results has a row per keyword and region, Errors every region's errors with its
// region, and a sixth sheet sets the regions' figures side by side.
TEST_F(WorkbookTest, SeveralRegionsGiveRowsPerRegionAndASheetOfThemSideBySide) {
    // Deliberately not in ascending order, so a writer that sorted the regions would fail the
    // checks on rows and columns below.
    const std::vector<long long> regions = {213, 2, 225};
    // Stores one record. Leaving out the value makes it a failure whose text names the region, so
    // an error under the wrong region would be noticed.
    const auto put = [&](const std::string& keyword, const char* mode, long long region,
                         std::optional<long long> value) {
        db->upsert_result(keyword, mode, region, "year",
                          ResultRecord{make_mode_query(keyword, *mode_from_name(mode)), value,
                                       value ? ResultStatus::Ok : ResultStatus::Error,
                                       value ? "" : "сбой " + std::to_string(region), "",
                                       "2025-03-01T10:00:00+03:00", "r1"});
    };
    for (std::size_t k = 0; k < keywords.size(); ++k)
        for (const long long region : regions) {
            // The figure tells where it came from: keyword 1 in region 213 gives 2131 for base and
            // 2132 for exact, in region 2 it gives 21 and 22. A swapped row or column therefore
            // shows.
            const long long figure = region * 10 + static_cast<long long>(k);
            put(keywords[k], "base", region, figure);
            // Region 2 failed on "-5" in exact; 225 never asked for "=1+1".
            if (region == 2 && k == 1) {
                put(keywords[k], "exact", region, std::nullopt);
            } else if (!(region == 225 && k == 3)) {
                put(keywords[k], "exact", region, figure + 1);
            }
        }
    // Replaces the exact figure the loop has just stored for "+x" in region 225, making it the
    // second failure.
    db->upsert_result(
        "+x", "exact", 225, "year",
        ResultRecord{"\"!+x\"", std::nullopt, ResultStatus::Error, "сбой 225", "", "", ""});
    const Json settings = settings_with("213, 2, 225", true, false, true);
    // The main snapshot is region 213's, the one on display. The snapshots added below, one per
    // region and in the order of the settings, supply the rows for each region.
    WorkbookInput in = input(settings, db->load_results(213, "year"), true);
    in.shown_region = 213;
    for (const long long region : regions)
        in.regions.emplace_back(
            region,
            ResultsSnapshot::take(keywords, db->load_results(region, "year"), {"base", "exact"}));
    const Json book = write(in);

    EXPECT_EQ(book["sheets"], Json({"Results", "Errors", "Log", "Runs", "Settings", "Regions"}));
    const Json& results = book["Results"];
    // Four keywords in three regions and a header make 13 rows, the same number that ends the
    // filter range.
    ASSERT_EQ(results["rows"].size(), 1u + keywords.size() * 3);
    EXPECT_EQ(results["filter"], "A1:O13");
    for (std::size_t k = 0; k < keywords.size(); ++k)
        for (std::size_t r = 0; r < regions.size(); ++r) {
            // Rows are grouped by keyword, with the regions inside each group. "-5" is keyword 1
            // and region 2 is at position 1, so its row is 1 + 1 * 3 + 1 = 5.
            const Json row = row_of(results, 1 + k * 3 + r);
            const long long figure = regions[r] * 10 + static_cast<long long>(k);
            EXPECT_EQ(row[1], num(static_cast<double>(regions[r]))) << k << " " << r;
            EXPECT_EQ(row[4], num(static_cast<double>(figure)));
            // The two failures stored above and the one pair that was never asked for. Each leaves
            // an empty exact cell; the status column is what tells a failure from a missing
            // record.
            const bool failed = (regions[r] == 2 && k == 1) || (regions[r] == 225 && k == 2);
            const bool unasked = regions[r] == 225 && k == 3;
            EXPECT_EQ(row[8],
                      failed || unasked ? Json(nullptr) : num(static_cast<double>(figure + 1)));
            EXPECT_EQ(row[10], failed ? "error" : unasked ? "pending" : "ok");
        }

    const Json& errors = book["Errors"];
    // With several regions a region column is inserted after the keyword, so the later columns are
    // one place further right than in the sheet for one region.
    ASSERT_EQ(row_of(errors, 0),
              Json({"keyword", "region_id", "mode", "query", "error", "collected_at"}));
    ASSERT_EQ(errors["rows"].size(), 3u);
    EXPECT_EQ(row_of(errors, 1)[0], "'-5");
    EXPECT_EQ(row_of(errors, 1)[1], num(2));
    EXPECT_EQ(row_of(errors, 1)[4], "сбой 2");
    EXPECT_EQ(row_of(errors, 2)[0], "'+x");
    EXPECT_EQ(row_of(errors, 2)[1], num(225));

    const Json& side = book["Regions"];
    EXPECT_EQ(row_of(side, 0),
              Json({"keyword", "base_frequency_213", "exact_frequency_213", "base_frequency_2",
                    "exact_frequency_2", "base_frequency_225", "exact_frequency_225"}));
    EXPECT_EQ(side["freeze"], "A2");
    // The keyword and two modes for each of three regions make seven columns, A to G. There is one
    // row per keyword, so four and the header.
    EXPECT_EQ(side["filter"], "A1:G5");
    ASSERT_EQ(side["rows"].size(), 1u + keywords.size());
    // The columns go region by region, base before exact, in the order of the settings: 2130 and
    // 2131 for 213, 20 and 21 for 2, 2250 and 2251 for 225.
    EXPECT_EQ(row_of(side, 1),
              Json({"купить слона", num(2130), num(2131), num(20), num(21), num(2250), num(2251)}));
    // The failed exact figure of region 2 is an empty cell.
    EXPECT_EQ(row_of(side, 2),
              Json({"'-5", num(2131), num(2132), num(21), nullptr, num(2251), num(2252)}));
    // The pair that was never asked for looks the same as a failure on this sheet, which shows
    // figures and no statuses.
    EXPECT_EQ(row_of(side, 4),
              Json({"'=1+1", num(2133), num(2134), num(23), num(24), num(2253), nullptr}));
    // Apart from the keyword column and the header row, a cell is a number or empty, never a text
    // such as an error message.
    for (const auto& row : side["rows"])
        for (std::size_t c = 1; c < row.size(); ++c)
            EXPECT_TRUE(row[c].is_null() || row[c].contains("num") || row == row_of(side, 0));
}

TEST_F(WorkbookTest, AProjectWithoutLogRowsGivesAnEmptyLogSheet) {
    // The empty braces stand for a result map without records; the project has had nothing logged
    // to it either.
    const Json book = write(input(settings_with("29630", false, false, true), {}, true));
    // The sheet is still written, with its header as the one row.
    EXPECT_EQ(book["Log"]["rows"], Json::array({Json({"created_at", "level", "message"})}));
    EXPECT_EQ(book["Errors"]["rows"].size(), 1u);
}

TEST_F(WorkbookTest, TextsBeyondExcelsCellLimitAreCutNotFatalAndCounted) {
    // A failure's trace can be longer than a cell holds; the workbook must still be written.
    std::string long_text;
    // Doubling 20000 letters gives 40000, above the limit of 32767. Two bytes per letter would
    // reveal a writer that counts bytes instead of characters.
    for (int i = 0; i < 20000; ++i) long_text += "ж";  // 2 bytes each
    long_text += long_text;                            // 40 000 characters
    db->append_log("ERROR", long_text);
    // Emoji take two of the cell's 32 767 UTF-16 units each.
    std::string emoji;
    // 17000 emoji are 34000 UTF-16 units, so they exceed the limit although there are fewer of
    // them than 32767.
    for (int i = 0; i < 17000; ++i) emoji += "\xF0\x9F\x98\x80";
    db->append_log("ERROR", emoji);
    db->append_log("INFO", "short");
    const fs::path target = dir / "long.xlsx";
    // Calls the writer directly, because the helper above does not return the summary with the
    // number of cut cells.
    const WorkbookSummary summary = write_results_workbook(
        target, input(settings_with("29630", false, false, true), {}, true), ExportControl{});
    const Json book = read_back("xlsx", target);
    // Exactly 32767 letters remain, which is 65534 bytes in UTF-8.
    EXPECT_EQ(row_of(book["Log"], 1)[2], long_text.substr(0, 32767 * 2));
    // The limit is odd and an emoji takes two units, so the last unit stays unused and no pair is
    // split: 16383 emoji remain, at 4 bytes each in UTF-8.
    EXPECT_EQ(row_of(book["Log"], 2)[2], emoji.substr(0, 32766 / 2 * 4));
    EXPECT_EQ(summary.cut_cells, 2u);
    EXPECT_EQ(cut_cells_warning(summary),
              "В XLSX обрезаны тексты длиннее предела ячейки (32 767 знаков), ячеек: 2");
    // Nothing cut gives an empty text, which a caller can take as "no warning".
    EXPECT_EQ(cut_cells_warning(WorkbookSummary{}), "");
}

// ---------------------------------------------------------------- bundle

TEST(DiagnosticBundle, FourDeflatedMembersInOrderWithTheirContents) {
    TempDir dir;
    auto db = std::make_shared<ProjectDB>(dir / "проект.tfproj");
    db->replace_keywords({"a", "b", "c"});
    // The error of "b" is stored before that of "a", so the order checked later, "a" first, cannot
    // be the order of storing.
    db->upsert_result(
        "b", "exact", 29630, "year",
        ResultRecord{"\"!b\"", std::nullopt, ResultStatus::Error, "ошибка b", "", "", ""});
    db->upsert_result(
        "a", "phrase", 29630, "year",
        ResultRecord{"\"a\"", std::nullopt, ResultStatus::Error, "ошибка a", "", "", ""});
    db->upsert_result("a", "exact", 29630, "year",
                      ResultRecord{"\"!a\"", 5, ResultStatus::Ok, "", "", "", ""});
    // An error of a region the settings do not name. It must not appear among the errors, in their
    // count or in the statistics.
    db->upsert_result(
        "c", "exact", 213, "year",
        ResultRecord{"\"!c\"", std::nullopt, ResultStatus::Error, "другой регион", "", "", ""});
    db->append_log("INFO", "старт");
    db->append_log("ERROR", "сбой\nTraceback: x");
    db->append_diagnostic("batch", Json{{"size", 100}, {"url", "https://h/p"}});
    // Written with plain SQL because append_diagnostic() is given Json, which cannot hold a
    // payload that fails to parse.
    db->connect().exec(
        "INSERT INTO diagnostics (created_at, kind, payload) "
        "VALUES ('t', 'broken', 'not json')");

    BundleInput in;
    in.project = db;
    in.project_file = "проект.tfproj";
    in.settings = settings_with("29630", false, false, true);
    // Platform and runtime version are supplied by the caller, so fixed texts can be given here
    // and looked for in the summary.
    in.platform = "Linux 6.1";
    in.runtime_version = "6.4.2";
    const fs::path target = dir / "диагностика.tfdiag";
    write_diagnostic_bundle(target, in, ExportControl{});
    EXPECT_FALSE(fs::exists(fs::path(target.string() + ".tmp")));
    const Json z = read_back("bundle", target);

    EXPECT_EQ(z["names"], Json({"summary.json", "errors.json", "diagnostics.json", "log.txt"}));
    EXPECT_EQ(z["methods"], Json({8, 8, 8, 8}));  // deflate, small members included
    // The key names are compared as an array, so their order in the file is checked along with
    // their presence.
    EXPECT_EQ(
        z["keys"]["summary.json"],
        Json({"product", "version", "created_at", "project_file", "platform", "python", "settings",
              "source", "stats", "error_count", "diagnostic_event_count", "security"}));
    const Json summary = *parse_json(z["texts"]["summary.json"].get<std::string>());
    EXPECT_EQ(summary["project_file"], "проект.tfproj");
    EXPECT_EQ(summary["python"], "6.4.2");
    EXPECT_EQ(summary["settings"], in.settings);
    // The phrase error of "a" and the exact error of "b"; the one in region 213 is not counted.
    EXPECT_EQ(summary["error_count"], 2);
    // The broken payload still counts as an event.
    EXPECT_EQ(summary["diagnostic_event_count"], 2);
    // A mode without records, here base, has no entry at all, and neither has a status that did
    // not occur.
    EXPECT_EQ(summary["stats"],
              Json::parse(R"({"keywords": 3, "results_by_mode": {"exact": {"error": 1, "ok": 1},
                              "phrase": {"error": 1}}})"));
    // Two-space indentation, non-ASCII as itself.
    EXPECT_THAT(z["texts"]["summary.json"].get<std::string>(),
                StartsWith("{\n  \"product\": \"Tallyfern KAVO Collector\",\n"));
    EXPECT_THAT(z["texts"]["summary.json"].get<std::string>(), HasSubstr("\"Год\""));

    const Json errors = *parse_json(z["texts"]["errors.json"].get<std::string>());
    ASSERT_EQ(errors.size(), 2u);
    // The errors follow the keyword order of the project.
    EXPECT_EQ(errors[0]["keyword"], "a");
    EXPECT_EQ(errors[1]["error"], "ошибка b");
    EXPECT_EQ(z["keys"]["errors.json"][0],
              Json({"keyword", "mode", "query", "error", "collected_at"}));
    // Writing the parsed content again with an indentation of two must give the same bytes, which
    // checks the layout of the whole member at once.
    EXPECT_EQ(z["texts"]["errors.json"].get<std::string>(),
              dump_json(Json::parse(z["texts"]["errors.json"].get<std::string>()), 2));

    const Json diagnostics = *parse_json(z["texts"]["diagnostics.json"].get<std::string>());
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(z["keys"]["diagnostics.json"][0], Json({"created_at", "kind", "payload"}));
    EXPECT_EQ(diagnostics[0]["payload"], Json({{"size", 100}, {"url", "https://h/p"}}));
    // A payload that cannot be parsed is wrapped under "raw" with its original text, so one bad
    // row neither stops the export nor gets lost.
    EXPECT_EQ(diagnostics[1]["payload"], Json({{"raw", "not json"}}));

    const std::string log = z["texts"]["log.txt"];
    const auto logs = db->load_logs(10);
    // A message keeps its own line breaks, so one row can take several lines and the number of
    // lines is not the number of rows.
    EXPECT_EQ(log, logs[0].created_at + "\tINFO\tстарт\n" + logs[1].created_at +
                       "\tERROR\tсбой\nTraceback: x\n");
}

TEST(DiagnosticBundle, EmptyProjectGivesEmptyArraysAndALogOfOneLineFeed) {
    TempDir dir;
    BundleInput in;
    // A new project with no keywords, results or log rows, while the settings are still complete.
    in.project = std::make_shared<ProjectDB>(dir / "p.tfproj");
    in.settings = settings_with("29630", false, false, true);
    const fs::path target = dir / "d.tfdiag";
    write_diagnostic_bundle(target, in, ExportControl{});
    const Json z = read_back("bundle", target);
    // An empty log is a single line feed and not an empty member, whereas the two lists are empty
    // arrays.
    EXPECT_EQ(z["texts"]["log.txt"], "\n");
    EXPECT_EQ(z["texts"]["errors.json"], "[]");
    EXPECT_EQ(z["texts"]["diagnostics.json"], "[]");
    EXPECT_EQ(z["methods"], Json({8, 8, 8, 8}));
}

// ---------------------------------------------------------------- failures

// Both writers against targets that cannot be written: an error naming the target, and nothing
// under the chosen name, not even the temporary.
TEST(ExportFailures, AFailingSaveLeavesNothingBehind) {
    TempDir dir;
    auto db = std::make_shared<ProjectDB>(dir / "p.tfproj");
    db->replace_keywords({"a"});
    const Json settings = settings_with("29630", false, false, true);
    // A plain file used as a parent folder, which makes creating anything below it fail.
    std::ofstream(dir / "plain-file") << "x";
    fs::create_directories(dir / "locked");
    fs::create_directories(dir / "held" / "inside");  // a name taken by a non-empty folder

    struct Target {
        const char* what;
        fs::path path;
        // Marks the target that depends on access rights, which do not hold back root; the other
        // two fail for any user.
        bool skip_as_root;
    };
    // The first two fail because nothing can be created in the folder. In the third the folder is
    // writable but the chosen name is taken, so a temporary could be created there and would have
    // to be removed again.
    const Target targets[] = {
        {"folder without write rights", dir / "locked" / "out", true},
        {"folder that is a file", dir / "plain-file" / "out", false},
        {"name held by a folder", dir / "held", false},
    };
    // Write permission is taken away only now, after the folder exists. Reading and entering stay
    // allowed, so the checks below can still look inside it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    for (const auto& t : targets) {
        if (t.skip_as_root && geteuid() == 0) continue;  // root writes anywhere
        // Both writers get the same targets and must fail in the same way, with the same opening
        // of the message.
        for (const bool workbook : {true, false}) {
            SCOPED_TRACE(std::string(t.what) + (workbook ? " xlsx" : " bundle"));
            try {
                if (workbook) {
                    WorkbookInput in{ResultsSnapshot::take({"a"}, {}, {"exact"}),
                                     settings,
                                     db,
                                     "p",
                                     TextTable(5),
                                     {},
                                     0};
                    write_results_workbook(t.path, in, ExportControl{});
                } else {
                    BundleInput in;
                    in.project = db;
                    in.settings = settings;
                    write_diagnostic_bundle(t.path, in, ExportControl{});
                }
                // Reached when the writer did not throw. It records the failure without leaving
                // the loop, so the remaining targets are still tried.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                // The message must name the path that was asked for, not that of the temporary.
                EXPECT_THAT(e.what(), HasSubstr("Не удалось сохранить файл " + t.path.string()));
            }
            // With an error code these calls do not throw, so a path that cannot be examined
            // counts as absent.
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::path(t.path.string() + ".tmp"), ec));
            // Asks for a regular file and not for mere existence, because in the third case the
            // name rightly still belongs to the folder.
            EXPECT_FALSE(fs::is_regular_file(t.path, ec));
        }
    }
    // The folder holding the name must survive with its contents: the writer may not clear it away
    // to make room.
    EXPECT_TRUE(fs::is_directory(dir / "held" / "inside"));
}

TEST(ExportFailures, ACancelledWorkbookLeavesNothingBehind) {
    TempDir dir;
    std::vector<std::string> keywords;
    // Progress comes every 2000 rows, so 10000 rows leave several reports after the point where
    // the test cancels.
    for (int i = 0; i < 10000; ++i) keywords.push_back("запрос " + std::to_string(i));
    WorkbookInput in{ResultsSnapshot::take(keywords, {}, {"exact"}),
                     settings_with("29630", false, false, true),
                     nullptr,
                     "",
                     TextTable(5),
                     {},
                     0};
    std::stop_source stop;
    ExportControl control;
    control.stop = stop.get_token();
    std::vector<std::size_t> seen;
    // Requests the stop from inside the writer's own progress call, so the moment is fixed by the
    // row count and not by timing between threads.
    control.progress = [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, keywords.size());
        seen.push_back(done);
        if (done >= 4000) stop.request_stop();
    };
    const fs::path target = dir / "x.xlsx";
    EXPECT_THROW(write_results_workbook(target, in, control), ExportCancelled);
    // There is no report at 6000: the writer notices the stop after the one at 4000 and before the
    // next. The first report comes at 0, before any rows are done.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2000, 4000}));
    EXPECT_FALSE(fs::exists(target));
    // A cancelled export removes its temporary too, so the folder looks as if it had never
    // started.
    EXPECT_FALSE(fs::exists(dir / "x.xlsx.tmp"));
}

}  // namespace
}  // namespace tallyfern::test
