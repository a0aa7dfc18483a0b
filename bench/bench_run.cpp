// One run of N values (three modes, both pauses 0) through the real window and Debian's Chromium
// against the stand-in (tallyfern-standin's server, in this process), which takes a fixed time
// per batch as Direct does. Prints the wall time, the time the stand-in spent answering, the
// collector's own time per batch and per value (browser call, parsing, the commit of each
// answer, table), the window's longest stall (a 5 ms timer records how late it fires) and peak
// memory.
//
//   xvfb-run -a bench_run [values=10000] [stand-in ms per batch=300]
// Needs TALLYFERN_PLAYWRIGHT_DRIVER (the driver folder) and Debian's chromium. Build it in the
// release preset for figures.
#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench/event_loop_wait.h"
#include "bench/run_window.h"
#include "bench/silent_dialogs.h"
#include "collector/browser/profile.h"
#include "collector/ui/app.h"
#include "collector/ui/run_host.h"
#include "standin/standin.h"
#include "tests/support/window_parts.h"

using namespace tallyfern;

namespace {

using bench::SilentDialogs;

}  // namespace

int main(int argc, char** argv) {
    const int values = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 300;
    char pattern[] = "/tmp/tallyfern-bench-run-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    std::filesystem::create_directories(root / "Tallyfern" / "projects");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);

    standin::Options options;
    options.batch_delay_ms = delay_ms;
    standin::Standin standin(options);
    setenv("TALLYFERN_DIRECT_ORIGIN", standin.origin().c_str(), 1);
    setenv("TALLYFERN_ACCOUNT_ORIGIN", standin.account_origin().c_str(), 1);
    setenv("TALLYFERN_YANDEX_DOMAIN", "127.0.0.1", 1);
    auto dialogs = std::make_unique<SilentDialogs>();
    dialogs->save_file =
        QString::fromStdString((root / "Tallyfern" / "projects" / "bench.tfproj").string());
    App app(std::move(dialogs));
    app.seams().destroy_window = [] {};
    const auto profile = root / "Tallyfern" / "browser-profile";
    app.run_session().seams().launch_options = [profile] {
        return run_launch_options(profile, "/usr/bin/chromium");
    };
    app.run_session().seams().cost = std::make_shared<RunCost>();
    const std::size_t listed = bench::prepare_three_mode_run(app, values);

    // The window's responsiveness: how late a 5 ms timer fires while the run goes on.
    QElapsedTimer since_tick;
    long long worst_ms = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (since_tick.isValid()) worst_ms = std::max(worst_ms, since_tick.elapsed() - 5);
        since_tick.restart();
    });

    const auto started = std::chrono::steady_clock::now();
    app.start_parsing();
    ticker.start();
    bench::wait_in_event_loop([&] { return !app.running() && !app.run_session().active(); });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ticker.stop();

    const auto stored = app.project()->load_results(29630, "year");
    // The table's share: the same values shown again, timed on the GUI thread, as during a run
    // (where a value refreshes its row only; the counts wait for the end of the run).
    QElapsedTimer table_timer;
    app.run_session().set_running(true);
    table_timer.start();
    for (const auto& [key, record] : stored.records())
        app.set_result_ui(key.first, *mode_from_name(key.second), record);
    const double table_s = static_cast<double>(table_timer.nsecsElapsed()) / 1e9;
    app.run_session().set_running(false);

    const RunCost& c = *app.run_session().seams().cost;
    const double s = 1e-6;
    const double answering = standin.answering_seconds();
    const double batches = std::max<double>(1.0, static_cast<double>(c.batches.load()));
    const double n = std::max<double>(1.0, static_cast<double>(c.values.load()));
    const double browser = c.forecast_call_us * s - answering;
    const double parse = c.parse_us * s;
    const double commit_wait = c.commit_wait_us * s;
    const double commits = std::max<double>(1.0, static_cast<double>(c.commits.load()));
    const double other = c.batch_us * s - c.forecast_call_us * s - parse - commit_wait;
    const double own = c.batch_us * s - answering;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("values stored: %zu of %zu, state %s\n", stored.size(), listed * 3,
                app.project()->get_meta("state", "").c_str());
    std::printf("wall time: %.1f s (%.0f values/s), %lld batches\n", wall, stored.size() / wall,
                c.batches.load());
    std::printf("stand-in answering: %.1f s over %lld posts (%d ms each)\n", answering,
                standin.forecast_posts(), delay_ms);
    std::printf(
        "collector's own time in batches: %.3f s = %.2f%% of the stand-in's answering; "
        "%.1f ms per batch, %.1f us per value\n",
        own, 100.0 * own / answering, 1e3 * own / batches, 1e6 * own / n);
    std::printf("  browser call (driver, page script, transfer): %.1f ms per batch\n",
                1e3 * browser / batches);
    std::printf("  parsing: %.2f ms per batch, %.1f us per value\n", 1e3 * parse / batches,
                1e6 * parse / n);
    std::printf(
        "  storage (the answer's values in one transaction, before the next request): %.2f ms "
        "per batch, %.1f us per value\n",
        1e3 * commit_wait / batches, 1e6 * commit_wait / n);
    std::printf("  every commit of the run: %lld, %.2f ms each on average\n", c.commits.load(),
                1e3 * c.commit_us * s / commits);
    std::printf("  other worker bookkeeping (state, progress, log): %.1f ms per batch\n",
                1e3 * other / batches);
    std::printf("  table (GUI thread, replayed): %.1f us per value\n", 1e6 * table_s / n);
    std::printf("longest window stall: %lld ms\n", worst_ms);
    std::printf("peak memory (this process: window, engine, stand-in): %.1f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
