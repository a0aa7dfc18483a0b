// Requests to Direct per 1,000 values, by scenario of the stand-in (tallyfern-standin's server,
// in this process): whole runs through the real window and Debian's Chromium, three modes, both
// pauses 0. A CAPTCHA is passed as a person would: its button pressed in the run's browser, then
// the window's confirmation. Every figure is counted by the stand-in, so the same program
// measures any version of the collector. The digest names what ended in the file (keyword, mode,
// status, value), so two versions can be compared value for value.
//
//   xvfb-run -a bench_requests [values=999] [seconds per scenario=240] [scenario name ...]
// Needs TALLYFERN_PLAYWRIGHT_DRIVER (the driver folder) and Debian's chromium. Build it in the
// release preset for figures.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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

struct Scenario {
    const char* name;
    standin::Options options;
};

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    // Each scenario starts from freshly defaulted options and changes only its own fields, so
    // nothing set for one carries over to the next.
    auto add = [&list](const char* name, auto change) {
        standin::Options o;
        change(o);
        list.push_back({name, o});
    };
    add("plain", [](standin::Options&) {});
    add("drops", [](standin::Options& o) { o.rate_missing_once = 0.05; });
    add("drops+validation", [](standin::Options& o) {
        o.rate_missing_once = 0.05;
        o.rate_validation = 1.0;
    });
    add("dead-handlers", [](standin::Options& o) { o.dead_handlers = 2; });
    add("captcha-every-5", [](standin::Options& o) { o.captcha_every = 5; });
    add("shape-renamed-key", [](standin::Options& o) { o.answer_shape = "renamed-key"; });
    add("shape-no-key2phrase", [](standin::Options& o) { o.answer_shape = "no-key2phrase"; });
    add("shape-changes-at-4", [](standin::Options& o) {
        o.answer_shape = "renamed-key";
        o.shape_from_post = 4;
    });
    return list;
}

// FNV-1a over the sorted results.
std::string digest(const ResultMap& stored) {
    std::vector<std::string> rows;
    for (const auto& [key, record] : stored.records()) {
        rows.push_back(key.first + "\t" + key.second + "\t" +
                       std::string(status_name(record.status)) + "\t" +
                       (record.value ? std::to_string(*record.value) : std::string("-")));
    }
    // Sorting makes the digest independent of the order in which the records are iterated. A
    // record without a value was written as "-", which keeps it distinct from a stored 0.
    std::sort(rows.begin(), rows.end());
    unsigned long long h = 1469598103934665603ULL;
    // The newline ends each row inside the hash too, so the boundaries between rows count and not
    // just their joined text.
    for (const auto& row : rows)
        for (unsigned char c : row + "\n") h = (h ^ c) * 1099511628211ULL;
    // Sixteen hex digits for a 64-bit value plus the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", h);
    return text;
}

// ok and errors count the records found in the project afterwards, not requests; requests are in
// counts. cut_short is set only when the time limit made the bench stop the run.
struct Outcome {
    std::size_t ok = 0, errors = 0;
    std::string state, digest;
    bool cut_short = false;
    double seconds = 0;
    standin::Standin::Counts counts;
};

Outcome run_scenario(const Scenario& scenario, int values, int seconds_allowed, int argc,
                     char** argv) {
    (void)argc;
    (void)argv;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tallyfern-bench-requests-XXXXXX";
    if (!mkdtemp(pattern)) std::exit(1);
    const std::filesystem::path root = pattern;
    // These variables belong to the whole process. Each scenario overwrites them, since the folder
    // they named before was deleted when the previous scenario ended.
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    std::filesystem::create_directories(root / "Tallyfern" / "projects");

    standin::Standin standin(scenario.options);
    setenv("TALLYFERN_DIRECT_ORIGIN", standin.origin().c_str(), 1);
    setenv("TALLYFERN_ACCOUNT_ORIGIN", standin.account_origin().c_str(), 1);
    setenv("TALLYFERN_YANDEX_DOMAIN", "127.0.0.1", 1);
    Outcome outcome;
    {
        auto dialogs = std::make_unique<bench::SilentDialogs>();
        // Set before the move below, which leaves this pointer null.
        dialogs->save_file =
            QString::fromStdString((root / "Tallyfern" / "projects" / "bench.tfproj").string());
        App app(std::move(dialogs));
        app.seams().destroy_window = [] {};
        const auto profile = root / "Tallyfern" / "browser-profile";
        app.run_session().seams().launch_options = [profile] {
            return run_launch_options(profile, "/usr/bin/chromium");
        };
        std::mutex session_mutex;
        // A non-owning pointer, used only to press the button in the page. The browser itself is
        // handed to the run by the hook's return value, and a later launch replaces the pointer;
        // both uses take the mutex.
        BrowserSession* session = nullptr;
        app.run_session().seams().open_browser = [&](const LaunchOptions& options) {
            auto s = launch_browser_session(options);
            std::lock_guard lock(session_mutex);
            session = s.get();
            return s;
        };
        (void)bench::prepare_three_mode_run(app, values);

        const auto started = std::chrono::steady_clock::now();
        bool stopping = false;
        bool pressed = false;
        app.start_parsing();
        // Returning false keeps the wait going. It ends only once the run is neither running nor
        // active, so after a stop the run still winds down and the measured seconds can exceed the
        // limit.
        bench::wait_in_event_loop([&] {
            if (!app.running() && !app.run_session().active()) return true;
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The flag makes the stop happen once, although the condition stays true on later
            // polls. With a limit of 240, a poll at 240.3 s stops the run and the following ones
            // skip this branch.
            if (!stopping && elapsed > seconds_allowed) {
                stopping = true;
                outcome.cut_short = true;
                app.stop();
            }
            // isHidden() looks at the panel's own state, whereas isVisible() would also be false
            // whenever a parent is not shown.
            const bool waiting = !widget<QFrame>(app, "challenge_panel")->isHidden() &&
                                 widget<QPushButton>(app, "challenge_btn")->isEnabled();
            if (!waiting) {
                // Once the panel goes away or its button is disabled, the next challenge gets its
                // own click in the browser.
                pressed = false;
                return false;
            }
            // A person passes the check in the browser, then confirms in the window.
            if (!pressed) {
                std::lock_guard lock(session_mutex);
                try {
                    session->page().locator("button:has-text(\"Я не робот\")").click(10000);
                } catch (const std::exception&) {
                    // Not shown (yet); the confirmation below tells the run to look again.
                }
                // Set even when the click threw, so the browser's button is tried once per
                // appearance of the challenge; later polls only repeat the confirmation.
                pressed = true;
            }
            widget<QPushButton>(app, "challenge_btn")->click();
            return false;
        });
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const ResultMap stored = app.project()->load_results(29630, "year");
        // Every status other than Ok counts as an error here.
        for (const auto& [key, record] : stored.records())
            (record.status == ResultStatus::Ok ? outcome.ok : outcome.errors) += 1;
        outcome.state = app.project()->get_meta("state", "");
        outcome.digest = digest(stored);
        outcome.counts = standin.counts();
    }
    // The App is gone by now, as its block has closed. With the error_code overload a failed
    // removal does not throw, so the scenario's figures are still returned.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, and names are read from the third argument on,
    // so both numbers must precede a scenario name.
    const int values = argc > 1 ? std::atoi(argv[1]) : 999;
    const int seconds_allowed = argc > 2 ? std::atoi(argv[2]) : 240;
    std::vector<std::string> only;
    for (int i = 3; i < argc; ++i) only.emplace_back(argv[i]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps a reference to this count, so it must live as long as the application object. The
    // value 1 hides the bench's own arguments from Qt.
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);

    std::printf("%-20s %6s %5s %-26s %6s %6s %6s %6s %7s %8s %9s %7s %s\n", "scenario", "ok", "err",
                "state", "posts", "valid", "pages", "total", "captcha", "req/1000", "capt/1000",
                "seconds", "digest");
    for (const Scenario& scenario : scenarios()) {
        // An empty list selects all scenarios; a name that matches none simply selects nothing.
        if (!only.empty() && std::find(only.begin(), only.end(), scenario.name) == only.end())
            continue;
        const Outcome o = run_scenario(scenario, values, seconds_allowed, argc, argv);
        // Only Ok values form the base, while requests spent on failed ones still count. With 2000
        // ok, per is 0.5 and 120 requests print as 60.0; with none ok, a dash is printed instead.
        const double per = o.ok > 0 ? 1000.0 / static_cast<double>(o.ok) : 0.0;
        auto rate = [&](long long count) {
            char text[32];
            if (o.ok == 0)
                std::snprintf(text, sizeof text, "—");
            else
                std::snprintf(text, sizeof text, "%.1f", static_cast<double>(count) * per);
            return std::string(text);
        };
        std::printf("%-20s %6zu %5zu %-26s %6lld %6lld %6lld %6lld %7lld %8s %9s %7.1f %s%s\n",
                    scenario.name, o.ok, o.errors, o.state.c_str(), o.counts.forecast_posts,
                    o.counts.validation_posts, o.counts.page_loads, o.counts.total(),
                    o.counts.captchas, rate(o.counts.total()).c_str(),
                    rate(o.counts.captchas).c_str(), o.seconds, o.digest.c_str(),
                    o.cut_short ? " (stopped: time limit)" : "");
        // Shows each row as soon as its scenario ends, even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
    }
    return 0;
}
