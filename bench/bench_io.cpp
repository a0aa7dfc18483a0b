// Reading large phrase files: 200,000 rows of TXT, CSV (two columns, header) and XLSX (shared
// strings, header, two columns). Reports the process's peak resident memory as well.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "collector/io/phrase_files.h"

namespace {

constexpr int ROWS = 200000;

// The number makes each phrase unique, so the expected count holds even if the reader drops
// repeats.
std::string phrase(int i) {
    return "купить слона модель " + std::to_string(i) + " недорого";
}

// Creates the folder once, on the first call. The process id keeps two runs at the same time
// apart.
std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("tallyfern-bench-io-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// Writes the file on the first call and afterwards only returns its path. The stream closes when
// the lambda returns, so the contents are complete before anything reads them.
const std::filesystem::path& txt_file() {
    static const std::filesystem::path path = [] {
        auto p = bench_dir() / "phrases.txt";
        std::ofstream out(p, std::ios::binary);
        for (int i = 0; i < ROWS; ++i) out << phrase(i) << "\r\n";
        return p;
    }();
    return path;
}

const std::filesystem::path& csv_file() {
    static const std::filesystem::path path = [] {
        auto p = bench_dir() / "phrases.csv";
        std::ofstream out(p, std::ios::binary);
        out << "Фраза;Частота\r\n";
        // Phrases are quoted and numbers are not, so the reader has to handle both forms of field.
        for (int i = 0; i < ROWS; ++i) out << '"' << phrase(i) << "\";" << i << "\r\n";
        return p;
    }();
    return path;
}

// The phrase column comes second here, after the numbers, unlike in the CSV file, so taking the
// first column would give the wrong data.
const std::filesystem::path& xlsx_file() {
    static const std::filesystem::path path = [] {
        auto p = bench_dir() / "phrases.xlsx";
        lxw_workbook* wb = workbook_new(p.c_str());
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        worksheet_write_string(ws, 0, 0, "Частота", nullptr);
        worksheet_write_string(ws, 0, 1, "Запрос", nullptr);
        for (int i = 0; i < ROWS; ++i) {
            // Row 0 holds the header, so item i goes to row i + 1.
            worksheet_write_number(ws, i + 1, 0, i, nullptr);
            worksheet_write_string(ws, i + 1, 1, phrase(i).c_str(), nullptr);
        }
        // The file is written only on closing. If that fails, the exception leaves the static
        // unset and a later call would try again.
        if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook_close");
        return p;
    }();
    return path;
}

// Shared body of the three benchmarks. The path argument is evaluated before the call, so making
// the file is never timed; freeing the phrases is.
void read_file(benchmark::State& state, const std::filesystem::path& path) {
    std::size_t count = 0;
    for (auto _ : state) {
        const auto phrases = tallyfern::read_phrases_file(path);
        count = phrases.size();
        benchmark::DoNotOptimize(phrases.data());
    }
    // The header must not be counted: the CSV has 200,001 lines but 200,000 phrases.
    if (count != ROWS) state.SkipWithError("wrong number of phrases");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROWS);
    state.counters["file_MiB"] =
        static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. It covers the whole process and never falls, so a later
    // benchmark also shows the peaks of earlier ones and of making the files; run one alone for
    // its own figure.
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadTxt200k(benchmark::State& state) {
    read_file(state, txt_file());
}
void BM_ReadCsv200k(benchmark::State& state) {
    read_file(state, csv_file());
}
void BM_ReadXlsx200k(benchmark::State& state) {
    read_file(state, xlsx_file());
}

BENCHMARK(BM_ReadTxt200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCsv200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXlsx200k)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of using the library's macro so that the folder can be deleted after the
// last benchmark; a failed deletion is ignored.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
    return 0;
}
