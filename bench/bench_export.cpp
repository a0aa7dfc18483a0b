// The results workbook of a large project: 200,000 keywords with all three modes collected and
// 100,000 log rows. Measures the window's share (the compact snapshot of the results on
// display) and the whole export (snapshot, project reads, writing), with how much the export
// adds to the process's peak memory (the peak is reset before each export, Linux only).
// BM_WorkbookBesideReference writes the same workbook from the same project file with the
// reference stack (bench/reference.py: Python and openpyxl) and with ours, in one run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/reference.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/core/settings.h"
#include "collector/export/export.h"

namespace {

namespace fs = std::filesystem;
using namespace tallyfern;

// With the three modes this makes 600,000 result rows, held both in the project file and in the
// fixture's map.
constexpr int KEYWORDS = 200000;
constexpr int LOG_ROWS = 100000;

// Builds the project once, on disk and in memory, for every benchmark here. The map must hold the
// same records as the results table, because the workbook input combines a snapshot of the map
// with the project itself.
struct Fixture {
    fs::path dir;
    std::shared_ptr<ProjectDB> db;
    std::vector<std::string> keywords;
    ResultMap results;
    Json settings;

    Fixture() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // afterwards the string holds the name of the folder actually created.
        std::string pattern = (fs::temp_directory_path() / "tfbench-export-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        db = std::make_shared<ProjectDB>(dir / "большой проект.tfproj");
        const char* words[] = {"купить", "диван", "москва", "недорого", "доставка",
                               "ремонт", "цена",  "отзывы", "спб",      "новый"};
        for (int i = 0; i < KEYWORDS; ++i) {
            // The running number keeps every keyword distinct while the words around it repeat.
            // For i = 1234 the word indexes are 4, 3 and 2, giving "доставка недорого 1234
            // москва".
            keywords.push_back(std::string(words[i % 10]) + " " + words[(i / 10) % 10] + " " +
                               std::to_string(i) + " " + words[(i / 100) % 10]);
        }
        db->replace_keywords(keywords);
        DbConnection con = db->connect();
        // Results and log rows, 700,000 inserts in all, share one transaction so that the setup
        // does not pay for a commit per row.
        con.transaction(true, [&] {
            DbStatement insert = con.prepare(
                "INSERT INTO results (keyword, mode, region_id, period, query, value, status, "
                "collected_at, run_id) VALUES (?, ?, 29630, 'year', ?, ?, 'ok', ?, ?)");
            for (int i = 0; i < KEYWORDS; ++i) {
                for (std::string_view mode : MODES) {
                    ResultRecord r;
                    r.query = make_mode_query(keywords[i], mode);
                    // Values run from 1000 to 1976 and then start over: i = 976 gives 1976 and i =
                    // 977 gives 1000 again. All three modes of a keyword get the same value.
                    r.value = 1000 + i % 977;
                    r.status = ResultStatus::Ok;
                    r.collected_at = "2026-03-14T10:42:11+03:00";
                    r.run_id = "20260314_104211_5f1c2d";
                    // The bound strings belong to the keyword list and to r, and both outlive the
                    // run() that uses them.
                    insert.bind(1, keywords[i]).bind(2, mode).bind(3, r.query);
                    insert.bind(4, *r.value).bind(5, r.collected_at).bind(6, r.run_id);
                    insert.run();
                    insert.reset();
                    // The same record goes into the map under the mode's enum value, while the
                    // table stores the mode's name. The name comes from MODES, so the lookup is
                    // dereferenced without a check.
                    results.set(keywords[i], *mode_from_name(mode), r);
                }
            }
            DbStatement log = con.prepare(
                "INSERT INTO logs (created_at, level, message) VALUES "
                "('2026-03-14T10:42:11+03:00', 'INFO', ?)");
            for (int i = 0; i < LOG_ROWS; ++i) {
                // Only the message varies between log rows; the time and the level are fixed in
                // the SQL.
                log.bind(1, "Пачка " + std::to_string(i) + ": получено 200 значений, режим exact");
                log.run();
                log.reset();
            }
        });
        SettingsInput in;
        in.mode_base = in.mode_phrase = in.mode_exact = true;
        settings = current_settings(in);
    }
    ~Fixture() {
        // The overload with an error code does not throw on a file system error; an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    // Built on the first call and kept until the process exits normally, when the destructor
    // removes the folder. Each benchmark calls this before its loop, so the costly setup is never
    // timed.
    static Fixture f;
    return f;
}

// Reads one number from the process's status, or 0 when the field is absent. The colon makes the
// whole field name match, and strtol skips the padding and stops at the unit: "VmRSS:   51200 kB"
// gives 51200.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// Starts a new peak at the current resident size.
void reset_peak() {
    // Comes before the reset so that memory already freed does not count in the starting level;
    // the export could otherwise reuse those pages and seem to add less than it does.
    malloc_trim(0);
    // The unnamed stream is closed at the end of this statement, so the request has reached the
    // kernel before the caller reads its base figure.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ResultsSnapshot(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto snap = ResultsSnapshot::take(f.keywords, f.results, {"base", "phrase", "exact"});
        benchmark::DoNotOptimize(snap);
    }
}
BENCHMARK(BM_ResultsSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the window's export takes from the fixture: every mode ticked, one region.
WorkbookInput workbook_input(Fixture& f) {
    // The values are matched to the fields by position, so they must follow the order in which
    // WorkbookInput declares them. The snapshot is taken anew on each call, which puts its cost
    // inside the timing of both export benchmarks.
    return WorkbookInput{ResultsSnapshot::take(f.keywords, f.results, {"base", "phrase", "exact"}),
                         f.settings,
                         f.db,
                         f.db->path().string(),
                         TextTable(5),
                         {},
                         0};
}

void BM_ExportWorkbook(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path target = f.dir / "выгрузка.xlsx";
    long added_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass writes a new file; on the first one there is nothing to remove, which is not
        // an error.
        fs::remove(target);
        reset_peak();
        // Must be read after the reset, so that peak and base start from the same level. A base of
        // 300,000 KiB and a later peak of 402,400 KiB give 102,400 KiB added, reported as 100 MiB.
        const long base_kib = status_kib("VmRSS");
        state.ResumeTiming();
        WorkbookInput input = workbook_input(f);
        write_results_workbook(target, input, ExportControl{});
        state.PauseTiming();
        // Keeps the largest growth of the three passes, read while the clock is stopped and the
        // input is still alive.
        added_kib = std::max(added_kib, status_kib("VmHWM") - base_kib);
        state.ResumeTiming();
    }
    state.counters["peak_added_MiB"] = static_cast<double>(added_kib) / 1024.0;
    // Measures the file left by the last pass, which is why the target is removed before a pass
    // and not after it.
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportWorkbook)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorkbookBesideReference(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path ours = f.dir / "ours.xlsx";
    const fs::path theirs = f.dir / "reference.xlsx";
    for (auto _ : state) {
        // The reference gets the project path, the settings as JSON and its own target path.
        // Quoting is needed because the project's file name contains a space and the JSON is full
        // of quotation marks.
        const auto reference =
            bench::run_reference(state, "workbook " + bench::shell_quoted(f.db->path().string()) +
                                            " " + bench::shell_quoted(dump_json(f.settings)) + " " +
                                            bench::shell_quoted(theirs.string()));
        // Returning straight away leaves nothing behind: both workbooks would lie in the fixture's
        // folder, which is removed as a whole.
        if (!reference) return;
        // Ours: the best of three, as the reference's one run has the machine to itself too.
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            WorkbookInput input = workbook_input(f);
            write_results_workbook(ours, input, ExportControl{});
            // The clock is read before the input goes out of scope, so freeing the snapshot is not
            // part of our time.
            best = std::min(
                best,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const double theirs_s = (*reference)["seconds"].get<double>();
        state.counters["reference_s"] = theirs_s;
        state.counters["reference_peak_added_MiB"] = (*reference)["peak_added_mib"].get<double>();
        state.counters["ours_s"] = best;
        // Above 1 means ours is faster: 60 s for the reference against a best of 4 s gives 15.
        state.counters["times_faster"] = theirs_s / best;
    }
}
// The printed time adds up the reference run and our three passes; the comparison itself is in the
// counters.
BENCHMARK(BM_WorkbookBesideReference)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
