// A run's browser session against Debian's Chromium: stop and close reach calls that would
// otherwise wait forever, a stalled driver cannot hold the run, and the browser failures a run
// meets leave the page closed and nothing running.
#include "collector/browser/session.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/browser/browser_fixture.h"
#include "tests/browser/x11_windows.h"

namespace tallyfern::test {
namespace {

using Clock = std::chrono::steady_clock;
using BrowserSessions = BrowserTest;

const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p id="text">Прогноз</p></body></html>)";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How a call that was left waiting came back.
struct Outcome {
    std::string kind;  // "cancelled", "error", "timeout", "returned"
    std::string message;
    Clock::time_point at;
};

// Runs `call` on a thread of its own, as the run's worker does.
std::future<Outcome> start_call(std::function<void()> call) {
    return std::async(std::launch::async, [call = std::move(call)] {
        Outcome outcome{"returned", "", {}};
        try {
            call();
        } catch (const PageCancelled& e) {
            outcome = {"cancelled", e.what(), {}};
        } catch (const PageTimeoutError& e) {
            outcome = {"timeout", e.what(), {}};
        } catch (const PageError& e) {
            outcome = {"error", e.what(), {}};
        }
        outcome.at = Clock::now();
        return outcome;
    });
}

// Lets a started call reach the driver before the test acts on it.
void let_it_wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

TEST_F(BrowserSessions, StopAndCloseReachCallsThatWouldWaitForever) {
    LocalSite site(std::map<std::string, std::string>{{"/", PAGE}});
    struct Case {
        const char* name;
        std::function<void(Page&)> call;
        bool close;  // false: cancel() first, close() later
    };
    const Case cases[] = {
        {"a promise that never settles", [](Page& p) { p.evaluate("() => new Promise(() => {})"); },
         false},
        {"a script that never ends", [](Page& p) { p.evaluate("() => { for (;;) {} }"); }, true},
        {"a long wait in the page", [](Page& p) { p.wait_for_timeout(600000); }, false},
        {"a click on nothing with a long limit",
         [](Page& p) { p.locator("#nothing").click(600000); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = launch_browser_session(headless_options());
        Page& page = session->page();
        page.goto_(site.url("/"), "domcontentloaded", 10000);
        ASSERT_EQ(page.locator("#text").inner_text(), "Прогноз");

        auto waiting = start_call([&] { c.call(page); });
        let_it_wait();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the call came back by itself";
        const auto acted = Clock::now();
        if (c.close) {
            session->close();
            EXPECT_LT(seconds_since(acted), 15.0) << "close took too long";
        } else {
            session->cancel();
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const Outcome outcome = waiting.get();
        EXPECT_EQ(outcome.kind, "cancelled") << outcome.message;
        EXPECT_LT(std::chrono::duration<double>(outcome.at - acted).count(), 1.0);

        // Every later call fails at once, whatever it is.
        const auto later = Clock::now();
        EXPECT_THROW(page.content(), PageCancelled);
        EXPECT_THROW(page.evaluate("() => 1"), PageCancelled);
        EXPECT_THROW(page.goto_(site.url("/")), PageCancelled);
        EXPECT_THROW(page.locator("#text").count(), PageCancelled);
        EXPECT_LT(seconds_since(later), 0.5);
        if (!c.close) {
            EXPECT_FALSE(processes_on(profile().string()).empty())
                << "a cancel keeps the browser until close";
            const auto closing = Clock::now();
            session->close();
            EXPECT_LT(seconds_since(closing), 15.0);
        }
        session->close();  // again: nothing happens
        session.reset();
        expect_nothing_left(profile());
    }
}

TEST_F(BrowserSessions, AStalledDriverCannotHoldTheRun) {
    LocalSite site(std::map<std::string, std::string>{{"/", PAGE}});
    auto session = launch_browser_session(headless_options());
    Page& page = session->page();
    page.goto_(site.url("/"), "domcontentloaded", 10000);
    const auto drivers = children_with("run-driver");
    ASSERT_EQ(drivers.size(), 1u);
    ASSERT_EQ(kill(drivers.front(), SIGSTOP), 0);

    // The driver never answers: the call gives up a little after its own limit.
    const auto start = Clock::now();
    try {
        page.locator("#text").click(500);
        ADD_FAILURE() << "a stalled driver answered";
    } catch (const PageTimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("waiting for the Playwright driver (click)"),
                  std::string::npos)
            << e.what();
    }
    const double waited = seconds_since(start);
    EXPECT_GT(waited, 10.0);
    EXPECT_LT(waited, 20.0);

    // A stop reaches a call waiting on it at once, even one whose message does not fit into
    // the pipe the driver no longer reads; closing kills what does not answer.
    auto waiting = start_call([&] { page.evaluate("(x) => x.length", std::string(1 << 20, 'x')); });
    let_it_wait();
    session->cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get().kind, "cancelled");
    const auto closing = Clock::now();
    session->close();
    EXPECT_LT(seconds_since(closing), 25.0);
    expect_nothing_left(profile());
}

TEST_F(BrowserSessions, BrowserFailuresDuringARunCloseThePage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the run's browser is visible: needs a display";
    LocalSite site(std::map<std::string, std::string>{{"/", PAGE}});
    // The browser's own process: the one on the profile that is not a helper.
    auto browser_process = [&] {
        for (int pid : processes_on(profile().string())) {
            const std::string line = command_line_of(pid);
            if (line.find("--user-data-dir=") != std::string::npos &&
                line.find("--type=") == std::string::npos) {
                return pid;
            }
        }
        return 0;
    };
    struct Case {
        const char* name;
        std::function<void()> failure;
    };
    const Case cases[] = {
        {"Chromium killed", [&] { ASSERT_EQ(kill(browser_process(), SIGKILL), 0); }},
        {"the window closed by the user",
         [&] { ASSERT_EQ(close_windows_of(processes_on(profile().string())), 1); }},
        {"a crashed renderer",
         [&] {
             const auto renderers = children_with("--type=renderer");
             ASSERT_FALSE(renderers.empty());
             for (int pid : renderers) kill(pid, SIGKILL);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options = headless_options();
        options.headless = false;
        options.viewport = Viewport{800, 600};
        auto session = launch_browser_session(options);
        Page& page = session->page();
        page.goto_(site.url("/"), "domcontentloaded", 10000);
        ASSERT_FALSE(page.is_closed());

        auto waiting = start_call([&] { page.evaluate("() => new Promise(() => {})"); });
        let_it_wait();
        const auto failed = Clock::now();
        c.failure();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Outcome outcome = waiting.get();
        EXPECT_EQ(outcome.kind, "error") << outcome.message;

        // The page counts as closed and says so at once; this is no stop.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!page.is_closed() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(page.is_closed());
        try {
            page.content();
            ADD_FAILURE() << "a call on the closed page succeeded";
        } catch (const PageCancelled& e) {
            ADD_FAILURE() << "reported as a stop: " << e.what();
        } catch (const PageError& e) {
            EXPECT_EQ(std::string(e.what()), "Target page, context or browser has been closed");
        }
        EXPECT_LT(seconds_since(failed), 10.0);
        const auto closing = Clock::now();
        session->close();
        EXPECT_LT(seconds_since(closing), 15.0);
        session.reset();
        expect_nothing_left(profile());
    }
}

}  // namespace
}  // namespace tallyfern::test
