// Launch options of the three browser profiles.
#include "collector/browser/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "collector/browser/playwright.h"
#include "collector/browser/session.h"
#include "tests/support/fake_page.h"

namespace tallyfern {
namespace {

// Tests what is decided around a launch without starting a browser: the options for the run,
// account and logout profiles, the folders for the profile and the Playwright driver, and when the
// first navigation is tried again. The fixture gives each launch test a temporary folder holding a
// small file named chrome. The folder tests change environment variables of the whole process and
// put them back at the end. The navigation test scripts its page through on_goto and reads back
// the limit given to each try.
class ChromiumLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tallyfern-launch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The file is created without an execute bit, yet its path is accepted below: the check
        // asks for a file, not for the right to run it.
        std::ofstream(root_ / "chrome") << "#!/bin/sh\n";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(ChromiumLaunch, ManagedBrowserGetsItsPathAndMutedSound) {
    const std::string chrome = (root_ / "chrome").string();
    ChromiumLaunchKwargs with_managed = chromium_launch_kwargs(chrome);
    EXPECT_EQ(with_managed.executable_path, chrome);
    EXPECT_EQ(with_managed.args, std::vector<std::string>{"--mute-audio"});

    // An empty path is no error. It leaves both the path and the mute flag out, so the flag comes
    // only with a managed browser.
    ChromiumLaunchKwargs without = chromium_launch_kwargs("");
    EXPECT_EQ(without.executable_path, "");
    EXPECT_TRUE(without.args.empty());

    for (const auto& missing : {root_ / "absent.exe", root_}) {  // nothing there; a folder
        try {
            chromium_launch_kwargs(missing.string());
            ADD_FAILURE() << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Tallyfern Chromium executable not found: " + missing.string());
        }
    }
}

TEST_F(ChromiumLaunch, ThreeProfiles) {
    const std::string chrome = (root_ / "chrome").string();
    const auto profile = root_ / "browser-profile";

    // The run's window is visible, and of the three profiles it alone accepts downloads.
    LaunchOptions run = run_launch_options(profile, chrome);
    EXPECT_EQ(run.user_data_dir, profile);
    EXPECT_EQ(run.executable_path, chrome);
    EXPECT_EQ(run.args, std::vector<std::string>{"--mute-audio"});
    EXPECT_FALSE(run.headless);
    // Stops the test here when no viewport is set, since the next lines read through the optional.
    ASSERT_TRUE(run.viewport);
    EXPECT_EQ(run.viewport->width, 1320);
    EXPECT_EQ(run.viewport->height, 850);
    EXPECT_TRUE(run.accept_downloads);

    // With no executable given, the arguments stay empty here too, as in the kwargs test above.
    LaunchOptions account = account_launch_options(profile, "");
    EXPECT_EQ(account.user_data_dir, profile);
    EXPECT_EQ(account.executable_path, "");
    EXPECT_TRUE(account.args.empty());
    EXPECT_FALSE(account.headless);
    ASSERT_TRUE(account.viewport);
    EXPECT_EQ(account.viewport->width, 1200);
    EXPECT_EQ(account.viewport->height, 820);
    EXPECT_FALSE(account.accept_downloads);

    LaunchOptions logout = logout_launch_options(profile, chrome);
    EXPECT_EQ(logout.user_data_dir, profile);
    EXPECT_EQ(logout.args, std::vector<std::string>{"--mute-audio"});
    EXPECT_TRUE(logout.headless);
    // The headless logout profile sets no viewport at all, unlike the two visible ones.
    EXPECT_FALSE(logout.viewport);
    EXPECT_FALSE(logout.accept_downloads);

    const std::string missing = (root_ / "gone").string();
    // All three builders check the path while the options are made, so a missing browser shows up
    // before any launch.
    EXPECT_THROW(run_launch_options(profile, missing), std::runtime_error);
    EXPECT_THROW(account_launch_options(profile, missing), std::runtime_error);
    EXPECT_THROW(logout_launch_options(profile, missing), std::runtime_error);
}

TEST_F(ChromiumLaunch, ProfileLivesInTheWorkFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. After that, old
    // only tells whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    EXPECT_EQ(PROFILE_DIR(), root_ / "Tallyfern" / "browser-profile");
    EXPECT_EQ(PROFILE_PATH_DISPLAY(), (root_ / "Tallyfern" / "browser-profile").string());
    // An unset variable must end up unset again and not set to an empty string.
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace tallyfern

namespace tallyfern {
namespace {

TEST(DriverFolder, FromTheEnvironmentElseTheWorkFolderRuntime) {
    char pattern[] = "/tmp/tallyfern-driver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    const char* old_driver = std::getenv("TALLYFERN_PLAYWRIGHT_DRIVER");
    const std::string saved_driver = old_driver ? old_driver : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string saved_data = old_data ? old_data : "";
    setenv("XDG_DATA_HOME", root.c_str(), 1);

    // Spaces and the line break around the value are trimmed, so "  /opt/driver \n" gives
    // /opt/driver.
    setenv("TALLYFERN_PLAYWRIGHT_DRIVER", "  /opt/driver \n", 1);
    EXPECT_EQ(playwright_driver_dir(), "/opt/driver");

    unsetenv("TALLYFERN_PLAYWRIGHT_DRIVER");
    const auto lib = root / "Tallyfern" / ".venv" / "lib";
    EXPECT_EQ(playwright_driver_dir(),
              lib / "python3.12" / "site-packages" / "playwright" / "driver")
        << "the expected place when nothing is installed";
    // The version differs on purpose from the python3.12 of the default, so getting this folder
    // back proves that an existing one was looked for.
    const auto installed = lib / "python3.11" / "site-packages" / "playwright" / "driver";
    std::filesystem::create_directories(installed);
    EXPECT_EQ(playwright_driver_dir(), installed);

    // No else is needed: the variable was unset above and is still unset.
    if (old_driver) setenv("TALLYFERN_PLAYWRIGHT_DRIVER", saved_driver.c_str(), 1);
    if (old_data) {
        setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tallyfern

namespace tallyfern {
namespace {

// A scripted page that also notes the time limit of each navigation.
struct NavigationPage : test::FakePage {
    // Limits in milliseconds, in call order; -1 marks a navigation that was given none.
    std::vector<double> limits;
    void goto_(const std::string& url, const std::string& wait_until = "domcontentloaded",
               std::optional<double> timeout_ms = std::nullopt) override {
        // Noted before the scripted navigation runs, because that one may throw and the try would
        // then be missing from the list.
        limits.push_back(timeout_ms.value_or(-1));
        FakePage::goto_(url, wait_until, timeout_ms);
    }
};

TEST(FirstPage, OneNavigationLimitForAllTries) {
    const std::string url = "http://direct.test/registered/main.pl?cmd=advancedForecast";
    const std::string interrupted_by_other = "Navigation to \"" + url +
                                             "\" is interrupted by another navigation to "
                                             "\"chrome-error://chromewebdata/\"";
    const std::string interrupted_by_same =
        "Navigation to \"" + url + "\" is interrupted by another navigation to \"" + url + "\"";
    struct Case {
        const char* name;
        std::vector<std::string> failures;  // one per navigation, in order; "" lands
        bool lands;
        std::size_t navigations;
    };
    // Only an interruption by another address leads to a new try, three navigations at most. An
    // interruption by the same address counts as landed without a second call, and other errors
    // give up at once. In the last case the fourth entry would land, so a count of 3 shows that it
    // was never reached.
    const Case cases[] = {
        {"lands at once", {""}, true, 1},
        {"refused", {"net::ERR_CONNECTION_REFUSED at " + url}, false, 1},
        {"timed out", {"Timeout 120000ms exceeded."}, false, 1},
        {"on its way after a late error page", {interrupted_by_same}, true, 1},
        {"tried again after another navigation", {interrupted_by_other, ""}, true, 2},
        {"given up after three tries",
         {interrupted_by_other, interrupted_by_other, interrupted_by_other, ""},
         false,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationPage page;
        std::size_t next = 0;
        page.on_goto = [&](const std::string& to, const std::string&) {
            // Each failing try takes a moment, which the next try's limit must show.
            const std::string failure = next < c.failures.size() ? c.failures[next] : "";
            ++next;
            if (failure.empty()) {
                // Only a landing moves the page's address; a failed try leaves it as it was.
                page.current_url = to;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            throw PageError(failure);
        };
        EXPECT_EQ(open_first_page(page, url), c.lands);
        // Must hold before going on, since limits[0] is read next.
        ASSERT_EQ(page.limits.size(), c.navigations);
        EXPECT_LE(page.limits[0], FIRST_PAGE_TIMEOUT_MS);
        // Allows up to 100 ms to pass between the start of the call and its first navigation.
        EXPECT_GT(page.limits[0], FIRST_PAGE_TIMEOUT_MS - 100);
        for (std::size_t i = 1; i < page.limits.size(); ++i) {
            // The tries share one budget, and each failure sleeps for at least 200 ms. The third
            // limit is therefore at least 400 ms below the first; a fresh limit for each try would
            // fail here.
            EXPECT_LE(page.limits[i], page.limits[i - 1] - 200) << "try " << i + 1;
        }
    }

    // A stop during the navigation is no failed navigation: it reaches the caller.
    NavigationPage stopped;
    stopped.on_goto = [](const std::string&, const std::string&) {
        throw PageCancelled("Действие в браузере прервано: сбор остановлен.");
    };
    EXPECT_THROW(open_first_page(stopped, url), PageCancelled);
}

}  // namespace
}  // namespace tallyfern
