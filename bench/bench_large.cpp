// A million keywords in three modes. Every figure of the large-project table: make_jobs,
// dedupe_phrases, indexing the list, cutting every job into batches, adding the phrases to the
// list and the table, refreshing every row, load_results of 3,000,000 values (on one thread, and
// shared by two), opening the project through the window, one stored result arriving during a
// run, planning and pressing Start, the run buttons' counts and the XLSX export of the whole
// project.
// Each reports "stall_ms", the window's longest stall: a 5 ms timer records how late it fires
// while background work goes on, and work done on the GUI thread counts whole. "peak_mib" is
// the process's peak resident memory so far (Linux, VmHWM).
//
// The project file is made once in ./bench-large-files and reused (about a minute to build).
// Runs on Qt's offscreen platform:  bench_large [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_keywords.h"
#include "bench/event_loop_wait.h"
#include "bench/silent_dialogs.h"
#include "collector/core/jobs.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/engine/engine.h"
#include "collector/engine/run_start.h"
#include "collector/ui/app.h"
#include "tests/support/window_parts.h"

namespace {

namespace fs = std::filesystem;
using namespace tallyfern;

constexpr std::size_t KEYWORDS = 1'000'000;
const std::vector<Mode> MODES3 = {Mode::Base, Mode::Phrase, Mode::Exact};

const std::vector<std::string>& keywords() {
    static const std::vector<std::string> list = bench::make_keywords(KEYWORDS);
    return list;
}

void release_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// How late a 5 ms timer fires while the event loop runs. Lateness counts from start(), so work
// done on the GUI thread before the loop runs again (the call that starts the work) counts too.
class StallTimer {
  public:
    StallTimer() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            worst_ = std::max(worst_, since_.elapsed() - 5);
            since_.restart();
        });
    }
    void start() {
        worst_ = 0;
        since_.start();
        timer_.start();
    }
    long long stop() {
        timer_.stop();
        return worst_;
    }

  private:
    QTimer timer_;
    QElapsedTimer since_;
    long long worst_ = 0;
};

using bench::SilentDialogs;

// Starts work through the window with the timer watching, waits in the event loop until the
// work is no longer `busy`, and gives the window's longest stall meanwhile.
long long watch(StallTimer& stall, const std::function<void()>& start,
                const std::function<bool()>& busy) {
    stall.start();
    start();
    bench::wait_in_event_loop([&] { return !busy(); });
    QCoreApplication::processEvents();
    return stall.stop();
}

struct Window {
    std::unique_ptr<App> app;
    SilentDialogs* dialogs = nullptr;
    Window() {
        auto d = std::make_unique<SilentDialogs>();
        dialogs = d.get();
        app = std::make_unique<App>(std::move(d));
        app->seams().destroy_window = [] {};
        app->show();
        QCoreApplication::processEvents();
    }
};

fs::path files_dir() {
    const auto dir = fs::current_path() / "bench-large-files";
    fs::create_directories(dir);
    return dir;
}

// A project of `list` with every value of the three modes collected in each of `regions`, its
// rows in the order runs write them: region by region, mode by mode through the list. Made
// once in files_dir() and kept (`ready` marks a file made whole).
fs::path collected_project(const std::string& name, const std::string& ready,
                           const std::vector<std::string>& list,
                           const std::vector<long long>& regions, const char* settings) {
    const auto file = files_dir() / name;
    const auto done = files_dir() / ready;
    if (fs::exists(file) && fs::exists(done)) return file;
    fs::remove(file);
    ProjectDB db(file);
    db.replace_keywords(list);
    DbConnection con = db.connect();
    con.transaction(true, [&] {
        DbStatement insert = con.prepare(
            "INSERT INTO results (keyword, mode, region_id, period, query, value, status, "
            "error, endpoint, collected_at, run_id) VALUES (?, ?, ?, 'year', ?, ?, 'ok', "
            "'', 'https://direct.example/forecast', '2026-03-14T10:42:11+03:00', "
            "'20260314104211-5f1c2d')");
        long long n = 0;
        for (const long long region : regions)
            for (const Mode mode : MODES3)
                for (const auto& keyword : list) {
                    insert.bind(1, keyword).bind(2, mode_name(mode)).bind(3, region);
                    insert.bind(4, make_mode_query(keyword, mode)).bind(5, 1000 + ++n % 977);
                    insert.run();
                    insert.reset();
                }
    });
    db.set_meta("settings", Json::parse(settings));
    std::ofstream(done) << "ready\n";
    return file;
}

// The million-keyword project with every value of the three modes collected (region 29630).
const fs::path& large_project() {
    static const fs::path path =
        collected_project("миллион.tfproj", "миллион.by-mode.ready", keywords(), {29630},
                          R"({"region_id": 29630, "period": "year",
            "period_label": "Год", "modes": ["base", "phrase", "exact"], "batch_size": 100,
            "adaptive_batch": true, "batch_candidates": [100, 150, 200],
            "forecast_text_limit": 3900, "batch_delay": 0.0, "challenge_cooldown": 0.0})");
    return path;
}

void BM_MakeJobs(benchmark::State& state) {
    const auto& list = keywords();
    for (auto _ : state) {
        auto jobs = make_jobs(list, MODES3);
        benchmark::DoNotOptimize(jobs.begin());
        state.PauseTiming();
        jobs = {};
        release_freed_memory();
        state.ResumeTiming();
    }
    state.counters["jobs"] = 3e6;
}
BENCHMARK(BM_MakeJobs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DedupePhrases(benchmark::State& state) {
    // 1,000,000 phrases: 800,000 distinct and 200,000 repeats of them, mixed in.
    std::vector<std::string> phrases(keywords().begin(), keywords().begin() + 800'000);
    std::mt19937 rng(11);
    for (int i = 0; i < 200'000; ++i) phrases.push_back(phrases[rng() % 800'000]);
    std::shuffle(phrases.begin(), phrases.end(), rng);
    for (auto _ : state) {
        auto result = dedupe_phrases(phrases);
        if (result.duplicates != 200'000) state.SkipWithError("wrong duplicate count");
        benchmark::DoNotOptimize(result.phrases.data());
        state.PauseTiming();
        result = {};
        release_freed_memory();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DedupePhrases)->Unit(benchmark::kMillisecond)->Iterations(3);

// The list's index of rows by keyword, as opening and pasting make it.
void BM_IndexKeywords(benchmark::State& state) {
    const auto& list = keywords();
    for (auto _ : state) {
        KeywordIndex index(list);
        benchmark::DoNotOptimize(index.find(list.back()));
    }
}
BENCHMARK(BM_IndexKeywords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CutIntoBatches(benchmark::State& state) {
    const auto jobs = make_jobs(keywords(), MODES3);
    std::size_t batches = 0;
    for (auto _ : state) {
        batches = 0;
        for (std::size_t start = 0; start < jobs.size();) {
            const auto batch = take_jobs_with_text_limit(jobs, start, 200, MAX_FORECAST_TEXT_CHARS);
            start += batch.jobs.size();
            ++batches;
            benchmark::DoNotOptimize(batch.jobs.data());
        }
    }
    state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_CutIntoBatches)->Unit(benchmark::kMillisecond)->Iterations(3);

// A paste of a million phrases: de-duplication against the list, the project-less list and
// index made on the loader; the window swaps them in, the table takes the rows in one insertion.
void BM_AddRowsToTable(benchmark::State& state) {
    StallTimer stall;
    long long worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Window w;
        state.ResumeTiming();
        worst =
            std::max(worst, watch(
                                stall,
                                [&] {
                                    w.app->add_keywords_in_background(
                                        [] { return keywords(); }, [](const App::AddOutcome&) {});
                                },
                                [&] { return w.app->loading(); }));
        state.PauseTiming();
        if (w.app->project_session().keywords().size() != KEYWORDS)
            state.SkipWithError("phrases lost");
        w.app.reset();
        release_freed_memory();
        state.ResumeTiming();
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
}
BENCHMARK(BM_AddRowsToTable)->Unit(benchmark::kMillisecond)->Iterations(3);

// Opens the project through the window: the loader reads it while a timer watches the window.
long long open_large(Window& w, StallTimer& stall) {
    w.dialogs->open_file = QString::fromStdString(large_project().string());
    return watch(
        stall, [&] { w.app->open_project(); }, [&] { return w.app->loading(); });
}

void BM_OpenProject(benchmark::State& state) {
    large_project();
    StallTimer stall;
    long long worst = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Window w;
        state.ResumeTiming();
        worst = std::max(worst, open_large(w, stall));
        state.PauseTiming();
        if (w.app->project_session().keywords().size() != KEYWORDS ||
            w.app->project_session().results().size() != 3 * KEYWORDS)
            state.SkipWithError("project not read whole");
        peak = std::max(peak, peak_mib());
        w.app.reset();
        release_freed_memory();
        state.ResumeTiming();
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
    state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->Iterations(2);

// The window with the project open, shared by the benchmarks below.
Window& open_window() {
    static Window* w = [] {
        auto* window = new Window;
        StallTimer stall;
        open_large(*window, stall);
        return window;
    }();
    return *w;
}

void BM_RefreshAllRows(benchmark::State& state) {
    Window& w = open_window();
    long long stall = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        w.app->refresh_all_rows();
        QCoreApplication::processEvents();  // the view repaints what it shows
        stall = std::max(stall, t.elapsed());
    }
    state.counters["stall_ms"] = static_cast<double>(stall);
}
BENCHMARK(BM_RefreshAllRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// Runs `read` (which gives the project's results) once an iteration, checking and freeing
// what it read outside the timing.
template <typename Read>
void time_results_reading(benchmark::State& state, Read&& read) {
    for (auto _ : state) {
        ResultMap results = read();
        if (results.size() != 3 * KEYWORDS) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(results.size());
        state.PauseTiming();
        results = {};
        release_freed_memory();
        state.ResumeTiming();
    }
}

void BM_LoadResults3M(benchmark::State& state) {
    ProjectDB db(large_project());
    time_results_reading(state, [&] { return db.load_results(29630, "year"); });
}
BENCHMARK(BM_LoadResults3M)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same read shared by two threads, the helper joining after `state.range(0)` ms (as the
// opening's second thread does once the keywords are in).
void BM_LoadResults3MShared(benchmark::State& state) {
    ProjectDB db(large_project());
    time_results_reading(state, [&] {
        ResultsReader reader(db, 29630, "year");
        std::jthread helper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
            reader.help();
        });
        ResultMap results = reader.build();
        helper.join();
        return results;
    });
}
BENCHMARK(BM_LoadResults3MShared)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);

// What the window does for each value the run stores: the record, its row, the counts.
void BM_OneResultDuringRun(benchmark::State& state) {
    Window& w = open_window();
    w.app->run_session().set_running(true);
    ResultRecord r;
    r.status = ResultStatus::Ok;
    r.collected_at = "2026-03-14T10:42:11+03:00";
    std::size_t i = 0;
    for (auto _ : state) {
        r.value = static_cast<long long>(i);
        w.app->set_result_ui(keywords()[i * 7919 % KEYWORDS], Mode::Exact, r);
        ++i;
    }
    QCoreApplication::processEvents();
    w.app->run_session().set_running(false);
}
BENCHMARK(BM_OneResultDuringRun)->Unit(benchmark::kMicrosecond);

// What starting a run over a fresh million-keyword list does on the GUI thread: plan the run
// (jobs, the records to skip) and hand its target to the worker's settings.
void BM_RunStartPlan(benchmark::State& state) {
    const ResultMap nothing_collected;
    Json settings = Json::object();
    for (auto _ : state) {
        const RunPlan plan = plan_run("pending", keywords(), MODES3, nothing_collected);
        // As the window does it: a target of every job goes as no list.
        RunSettings run =
            RunSettings::from_json(make_worker_settings(settings, "RID", "pending", {}));
        if (plan.target.size() != plan.jobs->size()) {
            for (const Job& job : plan.target) run.target_job_keys.push_back(job.key());
        }
        if (plan.target.size() != 3 * KEYWORDS) state.SkipWithError("wrong target");
        benchmark::DoNotOptimize(run);
        state.PauseTiming();
        release_freed_memory();
        state.ResumeTiming();
    }
    state.counters["peak_mib"] = peak_mib();
}
BENCHMARK(BM_RunStartPlan)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same when the window has the list's jobs already (made for the run buttons' counts when
// the list was opened or last changed), as at every start but the first after a change.
void BM_RunStartPlanKnownJobs(benchmark::State& state) {
    const ResultMap nothing_collected;
    const auto jobs = std::make_shared<const JobList>(make_jobs(keywords(), MODES3));
    for (auto _ : state) {
        const RunPlan plan = plan_run("pending", jobs, nothing_collected);
        if (plan.target.size() != 3 * KEYWORDS) state.SkipWithError("wrong target");
        benchmark::DoNotOptimize(plan);
        state.PauseTiming();
        release_freed_memory();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RunStartPlanKnownJobs)->Unit(benchmark::kMillisecond)->Iterations(1);

// The run buttons' counts after the results changed (at a run's end): every job of the three
// modes looked up once.
void BM_RunButtonCounts(benchmark::State& state) {
    Window& w = open_window();
    const auto jobs =
        std::make_shared<const JobList>(make_jobs(w.app->project_session().keywords(), MODES3));
    for (auto _ : state) {
        const long long pending = count_pending_jobs(*jobs, w.app->project_session().results());
        if (pending != 0) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_RunButtonCounts)->Unit(benchmark::kMillisecond)->Iterations(3);

// Pressing Start with the million-keyword project open, its values all collected: the window
// reloads nothing, plans the run over 3M jobs on the planner's thread and says there is nothing
// left. The planning is the same work as for a list with values to collect (whose run would
// need a browser); the timer shows what the window feels of it.
void BM_StartPressedOverMillion(benchmark::State& state) {
    Window& w = open_window();
    StallTimer stall;
    long long worst = 0;
    for (auto _ : state) {
        worst = std::max(
            worst, watch(
                       stall, [&] { w.app->start_parsing(); }, [&] { return w.app->loading(); }));
        if (w.app->running()) state.SkipWithError("a run started over a collected project");
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
}
BENCHMARK(BM_StartPressedOverMillion)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ExportXlsx(benchmark::State& state) {
    Window& w = open_window();
    const auto target = files_dir() / "выгрузка.xlsx";
    w.dialogs->save_file = QString::fromStdString(target.string());
    StallTimer stall;
    long long worst = 0;
    for (auto _ : state) {
        worst = std::max(
            worst, watch(
                       stall, [&] { w.app->export_xlsx(); }, [&] { return w.app->export_busy(); }));
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
    state.counters["peak_mib"] = peak_mib();
    std::error_code ec;
    state.counters["file_mib"] = static_cast<double>(fs::file_size(target, ec)) / 1048576.0;
}
BENCHMARK(BM_ExportXlsx)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- several regions: 100,000 keywords in three regions and three modes (900,000 values), to
// be planned and opened within the million-keyword project's figures above.

constexpr std::size_t REGION_KEYWORDS = 100'000;
const std::vector<long long> REGIONS = {213, 2, 225};

const std::vector<std::string>& region_keywords() {
    static const std::vector<std::string> list(keywords().begin(),
                                               keywords().begin() + REGION_KEYWORDS);
    return list;
}

// Every value of the three modes in the three regions collected.
const fs::path& regions_project() {
    static const fs::path path =
        collected_project("регионы.tfproj", "регионы.ready", region_keywords(), REGIONS,
                          R"({"region_id": 213, "regions": [213, 2, 225],
            "period": "year", "period_label": "Год", "modes": ["base", "phrase", "exact"],
            "batch_size": 100, "adaptive_batch": true, "batch_candidates": [100, 150, 200],
            "forecast_text_limit": 3900, "batch_delay": 0.0, "challenge_cooldown": 0.0})");
    return path;
}

// Opening through the window: the list, the first region's results and the run buttons'
// counts over all three regions (the other two read on the planner).
long long open_regions(Window& w, StallTimer& stall) {
    w.dialogs->open_file = QString::fromStdString(regions_project().string());
    return watch(
        stall, [&] { w.app->open_project(); }, [&] { return w.app->loading(); });
}

void BM_RegionsOpenProject(benchmark::State& state) {
    regions_project();
    StallTimer stall;
    long long worst = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Window w;
        state.ResumeTiming();
        worst = std::max(worst, open_regions(w, stall));
        state.PauseTiming();
        if (w.app->project_session().keywords().size() != REGION_KEYWORDS ||
            w.app->project_session().results().size() != 3 * REGION_KEYWORDS ||
            widget<QWidget>(*w.app, "region_chooser_row")->isHidden() ||
            w.app->pending_jobs_count() != 0)
            state.SkipWithError("project not read whole");
        peak = std::max(peak, peak_mib());
        w.app.reset();
        release_freed_memory();
        state.ResumeTiming();
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
    state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_RegionsOpenProject)->Unit(benchmark::kMillisecond)->Iterations(2);

// Planning a first run over the three regions, nothing collected yet: 900,000 targets.
void BM_RegionsRunStartPlan(benchmark::State& state) {
    const ResultMap nothing_collected;
    for (auto _ : state) {
        const auto jobs = std::make_shared<const JobList>(make_jobs(region_keywords(), MODES3));
        const RunPlan plan = plan_run("pending", jobs, REGIONS,
                                      {&nothing_collected, &nothing_collected, &nothing_collected});
        const RegionTargets targets = region_targets(plan);
        if (plan.target.size() != 9 * REGION_KEYWORDS || targets.regions.size() != 3)
            state.SkipWithError("wrong target");
        benchmark::DoNotOptimize(targets);
    }
    state.counters["peak_mib"] = peak_mib();
}
BENCHMARK(BM_RegionsRunStartPlan)->Unit(benchmark::kMillisecond)->Iterations(1);

// Start pressed over the three collected regions: every region's results read and the run
// planned on the planner, then nothing left to collect.
void BM_RegionsStartPressed(benchmark::State& state) {
    Window w;
    StallTimer stall;
    open_regions(w, stall);
    long long worst = 0;
    for (auto _ : state) {
        worst = std::max(
            worst, watch(
                       stall, [&] { w.app->start_parsing(); }, [&] { return w.app->loading(); }));
        if (w.app->running()) state.SkipWithError("a run started over a collected project");
    }
    state.counters["stall_ms"] = static_cast<double>(worst);
}
BENCHMARK(BM_RegionsStartPressed)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PeakMemory(benchmark::State& state) {
    open_window();
    for (auto _ : state) benchmark::DoNotOptimize(peak_mib());
    state.counters["peak_mib"] = peak_mib();
}
BENCHMARK(BM_PeakMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The shared window is left to the process's end, as the collector itself ends.
    std::_Exit(0);
}
