// The check at every start must cost the same for any size of chrome (it reads headers only),
// and extraction must stream: its memory stays flat however large the entries are.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "launcher/chromium.h"
#include "launcher/zip.h"
#include "launcher_chromium/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace tallyfern::launcher;

std::string scratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "tallyfern-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

long maxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A PE32+ image for AMD64 whose size is a hole after its headers.
void writeProgram(const std::string& path, std::uint64_t size) {
    std::string image(0x400, '\0');
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    image[0] = 'M';
    image[1] = 'Z';
    put(0x3C, 0x80, 4);
    image.replace(0x80, 4, std::string("PE\0\0", 4));
    put(0x84, 0x8664, 2);
    put(0x86, 1, 2);
    put(0x94, 240, 2);
    put(0x98, 0x20b, 2);
    put(0x98 + 108, 16, 4);
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<long>(image.size()));
    fs::resize_file(path, size);
}

void BM_StaticHealthCheck(benchmark::State& state) {
    const std::string dir = scratchFolder();
    const std::string chrome = dir + "/chrome.exe";
    writeProgram(chrome, static_cast<std::uint64_t>(state.range(0)) << 20);
    const ChromiumLayout layout = windowsChromiumLayout();
    for (auto _ : state) {
        Error err = managedChromiumHealthy(chrome, layout);
        if (err) state.SkipWithError(err.text().c_str());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_StaticHealthCheck)->Arg(1)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);

// One archive of four deflated entries totalling the given MiB, extracted whole per iteration.
void BM_ExtractZipSafe(benchmark::State& state) {
    const std::string dir = scratchFolder();
    const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
    tallyfern::launcher::testing::FixtureArchive zip;
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
        text += "resource line " + std::to_string(i) + "\n";
    text.resize(1u << 20);
    // Each entry: 1 MiB of text, then zeros produced as the writer goes, so that building the
    // fixture does not raise the process's peak memory before the measurement.
    for (std::uint64_t i = 0; i < 4; ++i) {
        auto e =
            tallyfern::launcher::testing::fileEntry("chrome-win64/part" + std::to_string(i), text);
        e.zeros = ((mib / 4) << 20) - text.size();
        zip.entries.push_back(std::move(e));
    }
    tallyfern::launcher::testing::writeZipFixture(dir + "/a.zip", zip);
    zip.entries.clear();
    zip.entries.shrink_to_fit();

    const long before = maxRssKiB();
    for (auto _ : state) {
        Error err = extractZipSafe(dir + "/a.zip", dir + "/out");
        if (err) state.SkipWithError(err.text().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
    state.counters["rss_growth_KiB"] = static_cast<double>(maxRssKiB() - before);
    fs::remove_all(dir);
}
BENCHMARK(BM_ExtractZipSafe)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
