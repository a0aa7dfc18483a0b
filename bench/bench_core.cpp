// Core throughput: making and batching jobs for a million keywords, de-duplicating a million
// phrases (beside the reference stack's de-duplication of the same list: bench/reference.py),
// committing results one by one and reading a large project back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <random>
#include <string>
#include <vector>

#include "bench/bench_keywords.h"
#include "bench/reference.h"
#include "collector/core/jobs.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"

namespace tf = tallyfern;

namespace {

using tallyfern::bench::make_keywords;

// Lets the allocator finish tidying up after a big free while the clock is stopped; otherwise
// that work is charged to the next timed allocation.
void release_freed_memory() {
#ifdef __GLIBC__
    // With 0 the allocator keeps no spare room at the top of the heap. Outside glibc this function
    // does nothing, so such freeing work stays wherever that allocator puts it.
    malloc_trim(0);
#endif
}

// Three modes per keyword are what make the fixed figures below come out: a million keywords give
// 3'000'000 jobs, and 200'000 keywords give 600'000 result rows. A change to this list must be
// carried into those literals.
const std::vector<tf::Mode> MODES3 = {tf::Mode::Base, tf::Mode::Phrase, tf::Mode::Exact};

void BM_MakeJobs(benchmark::State& state) {
    const auto keywords = make_keywords(1'000'000);
    for (auto _ : state) {
        auto jobs = tf::make_jobs(keywords, MODES3);
        benchmark::DoNotOptimize(jobs.begin());
        state.PauseTiming();  // freeing the list is not part of making it
        // Emptied by hand while the clock is stopped: left to the end of the loop body, the list
        // would be destroyed after ResumeTiming and its freeing would be timed.
        jobs = {};
        release_freed_memory();
        state.ResumeTiming();
    }
    // A literal rather than a size read from the list, which has been emptied by now: 1'000'000
    // keywords in 3 modes.
    state.counters["jobs"] = 3'000'000;
}
BENCHMARK(BM_MakeJobs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TakeJobsWithTextLimit(benchmark::State& state) {
    const auto keywords = make_keywords(1'000'000);
    const auto jobs = tf::make_jobs(keywords, MODES3);
    std::size_t batches = 0;
    for (auto _ : state) {
        // Starts again in each iteration, so the counter gives the batches of one pass over the
        // list and not the sum of all three passes.
        batches = 0;
        std::size_t start = 0;
        // The next batch begins where the last one ended, so the walk finishes only as long as
        // every batch holds at least one job. If each batch held 200 jobs there would be 15'000 of
        // them; a higher count shows how often batches were cut shorter.
        while (start < jobs.size()) {
            auto batch =
                tf::take_jobs_with_text_limit(jobs, start, 200, tf::MAX_FORECAST_TEXT_CHARS);
            start += batch.jobs.size();
            ++batches;
            benchmark::DoNotOptimize(batch.jobs.data());
        }
    }
    state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_TakeJobsWithTextLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DedupePhrases(benchmark::State& state) {
    // 800 000 distinct phrases plus 200 000 repeats of them, mixed in.
    auto phrases = make_keywords(800'000);
    std::mt19937 rng(11);
    // The index stays below 800'000, so repeats are drawn from the original distinct phrases.
    // Passing an element of the vector to its own push_back is allowed even when the vector has to
    // grow.
    for (int i = 0; i < 200'000; ++i) phrases.push_back(phrases[rng() % 800'000]);
    std::shuffle(phrases.begin(), phrases.end(), rng);
    for (auto _ : state) {
        auto result = tf::dedupe_phrases(phrases);
        // The expected count is exact because each generated phrase ends in its own serial number:
        // only the 200'000 appended copies can repeat another phrase.
        if (result.duplicates != 200'000) state.SkipWithError("wrong duplicate count");
        benchmark::DoNotOptimize(result.phrases.data());
        state.PauseTiming();
        result = {};
        release_freed_memory();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DedupePhrases)->Unit(benchmark::kMillisecond)->Iterations(3);

// The time the library prints for this benchmark covers the reference run and all five of ours
// together. The figures to compare are the counters set at the end of the loop.
void BM_DedupeBesideReference(benchmark::State& state) {
    // The same list as above, handed to the reference as a file of lines.
    auto phrases = make_keywords(800'000);
    // The seed and the order of the steps must match BM_DedupePhrases, or the two benchmarks no
    // longer work on the same list.
    std::mt19937 rng(11);
    for (int i = 0; i < 200'000; ++i) phrases.push_back(phrases[rng() % 800'000]);
    std::shuffle(phrases.begin(), phrases.end(), rng);
    const auto file = std::filesystem::temp_directory_path() / "tfbench-dedupe-phrases.txt";
    {
        // The enclosing block closes the stream, which flushes it, before the reference opens the
        // file. Binary mode keeps each line end a single byte.
        std::ofstream out(file, std::ios::binary);
        for (const auto& p : phrases) out << p << '\n';
    }
    for (auto _ : state) {
        const auto reference =
            tf::bench::run_reference(state, "dedupe " + tf::bench::shell_quoted(file.string()));
        // Leaves the loop instead of the function, so the temporary file is still removed below.
        if (!reference) break;
        if ((*reference)["duplicates"] != 200'000) state.SkipWithError("reference miscounted");
        // A starting value in seconds far above any real run, so the first pass replaces it.
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto result = tf::dedupe_phrases(phrases);
            best = std::min(
                best,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // The check and the freeing come after the clock has been read, so neither counts in
            // the pass just measured or in the next one.
            if (result.duplicates != 200'000) state.SkipWithError("wrong duplicate count");
            result = {};
            release_freed_memory();
        }
        // The reference reports its own time in seconds. If it gave 2.0 and our best pass took
        // 0.25, the counters would read 2000 ms, 250 ms and 8 times faster.
        const double theirs = (*reference)["seconds"].get<double>();
        state.counters["reference_ms"] = theirs * 1000;
        state.counters["ours_ms"] = best * 1000;
        state.counters["times_faster"] = theirs / best;
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_DedupeBesideReference)->Unit(benchmark::kMillisecond)->Iterations(1);

// Project files live beside the working folder, on a real disk, so commits pay for fsync.
std::filesystem::path bench_file(const char* name) {
    const auto dir = std::filesystem::current_path() / "bench-core-files";
    std::filesystem::create_directories(dir);
    const auto file = dir / name;
    // A file left by an interrupted run would bring its old rows along. Removing a file that does
    // not exist is not an error.
    std::filesystem::remove(file);
    return file;
}

void BM_UpsertResultCommitted(benchmark::State& state) {
    const auto file = bench_file("upsert.tfproj");
    tf::ProjectDB db(file);
    long long i = 0;
    for (auto _ : state) {
        // Keywords go round in a cycle of 5000 while the value keeps growing: iteration 5001 uses
        // the keyword ending in 1 again, now with the value 5001. Long runs therefore mostly store
        // over keywords already seen instead of growing the table.
        const std::string keyword = "ключевая фраза " + std::to_string(i % 5000);
        db.upsert_result(keyword, "exact", 213, "year",
                         tf::ResultRecord{"\"!" + keyword + "\"", i, tf::ResultStatus::Ok, "",
                                          "https://direct.example/forecast",
                                          "2025-03-01T14:05:09+03:00", "run"});
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(file);
}
// No fixed iteration count here: the library repeats the commit until about three seconds are
// filled, which evens out the varying cost of disk writes.
BENCHMARK(BM_UpsertResultCommitted)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LoadResults600k(benchmark::State& state) {
    const auto file = bench_file("load.tfproj");
    tf::ProjectDB db(file);
    {
        const auto keywords = make_keywords(200'000);
        tf::DbConnection con = db.connect();
        // One transaction holds all 600'000 inserts; a commit for each row would make the
        // preparation far slower than the reading being measured.
        con.transaction(true, [&] {
            // The region 213 and the period 'year' written here must stay the same as those given
            // to load_results below, or the row count check fails.
            tf::DbStatement insert = con.prepare(
                "INSERT INTO results (keyword, mode, region_id, period, query, value, status, "
                "error, endpoint, collected_at, run_id) VALUES (?, ?, 213, 'year', ?, ?, 'ok', "
                "'', 'https://direct.example/forecast', '2025-03-01T14:05:09+03:00', 'run')");
            long long n = 0;
            for (const auto& keyword : keywords) {
                for (const auto mode : MODES3) {
                    insert.bind(1, keyword)
                        .bind(2, tf::mode_name(mode))
                        .bind(3, tf::make_mode_query(keyword, mode));
                    insert.bind(4, ++n).run();
                    // Readies the same prepared statement for the next row, so the SQL is prepared
                    // once for the whole fill.
                    insert.reset();
                }
            }
        });
    }
    for (auto _ : state) {
        auto results = db.load_results(213, "year");
        // 200'000 keywords times three modes; a short read would otherwise pass for a fast one.
        if (results.size() != 600'000) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(results.size());
        state.PauseTiming();
        results = {};
        release_freed_memory();
        state.ResumeTiming();
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_LoadResults600k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
