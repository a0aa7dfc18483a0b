// The account browser and the log-out tool against Debian's Chromium.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "collector/browser/profile.h"
#include "tests/browser/browser_fixture.h"
#include "tests/browser/x11_windows.h"

namespace tallyfern::test {
namespace {

using AccountTools = BrowserTest;

// Tells the test server that the page really shows in the window.
const char* DIRECT_START_PAGE = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p>Директ</p><script>fetch('/shown');</script></body></html>)";

const char* PLAIN_PAGE =
    R"(<!doctype html><html><head><meta charset="utf-8"></head><body>страница</body></html>)";

// Fields left unset here keep their defaults. A test that needs its own addresses, sleep or stop
// check sets them on the returned copy.
AccountToolOptions tool_options(const std::filesystem::path& profile, const std::string& chrome) {
    AccountToolOptions options;
    options.profile_dir = profile;
    options.managed_chromium_exe = chrome;
    options.driver_dir = playwright_driver_dir();
    return options;
}

// account_browser_worker blocks until the tool has ended, so the test plays the user from inside
// the sleep callback. The page's own fetch of /shown is the signal that the window really displays
// it.
TEST_F(AccountTools, AccountBrowserEndsWhenItsWindowIsClosed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the account browser is visible: needs a display";
    LocalSite site(
        std::map<std::string, std::string>{{"/", DIRECT_START_PAGE}, {"/shown", PLAIN_PAGE}});
    AccountToolOptions options = tool_options(profile(), chromium());
    options.account_url = "http://127.0.0.1:1/profile";  // unreachable: the Direct page instead
    options.fallback_url = site.url("/");
    std::vector<double> waits;
    int closed = 0;
    bool muted = false;  // the managed browser plays no sound
    // The callback captures locals of the test by reference, so they have to outlive the worker
    // call. It records the seconds asked for but really sleeps 50 ms, which makes a wait of 0.5 s
    // pass in a tenth of the time.
    options.sleep = [&](double seconds) {
        waits.push_back(seconds);
        // The user closes the window once the Direct page shows in it.
        const auto paths = site.requested_paths();
        // closed takes the count returned by close_windows_of. A try that closes nothing leaves it
        // at 0 and the next wait tries again; after a success the block is not entered any more.
        if (!closed && std::find(paths.begin(), paths.end(), "/shown") != paths.end()) {
            for (int pid : processes_on(profile().string())) {
                // The arguments in cmdline are separated by NUL bytes, so each getline yields one
                // whole argument. This has to be read before the window is closed, because the
                // entry goes away with its process.
                std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
                std::string line;
                while (std::getline(file, line, '\0')) muted = muted || line == "--mute-audio";
            }
            closed = close_windows_of(processes_on(profile().string()));
        }
        // 400 waits of 50 ms are about 20 s. The next one throws, so a window that stays open ends
        // in an exception and not in endless polling.
        if (waits.size() > 400) throw std::runtime_error("the window did not close");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    RecordingHost host;
    account_browser_worker(host, options);

    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(muted);
    // The Direct page showed (maybe twice: the account page's failure can make its load
    // look interrupted); nothing else was asked for.
    const auto paths = site.requested_paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/shown"), paths.end());
    for (const auto& path : paths) EXPECT_TRUE(path == "/" || path == "/shown") << path;
    ASSERT_FALSE(waits.empty()) << "the tool waited for the user";
    // These are the seconds the tool asked for, not the 50 ms the callback slept.
    for (double w : waits) EXPECT_EQ(w, 0.5);
    // The whole list is compared, so an extra, missing or reordered status fails too.
    EXPECT_EQ(host.statuses,
              (std::vector<std::string>{
                  "В Chromium можно выйти, войти или выбрать другой аккаунт. После этого закройте "
                  "Chromium.",
                  "Аккаунт Яндекса: изменение завершено. Можно продолжать сбор."}));
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].first, "INFO");
    EXPECT_EQ(host.logs[0].second,
              "Окно аккаунта Яндекса закрыто. Новая сессия будет использована при следующем "
              "запуске сбора.");
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.finished, 1);
    expect_nothing_left(profile());
}

TEST_F(AccountTools, AccountBrowserClosesWhenTheWindowCloses) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the account browser is visible: needs a display";
    LocalSite site(std::map<std::string, std::string>{{"/", PLAIN_PAGE}});
    AccountToolOptions options = tool_options(profile(), chromium());
    options.account_url = site.url("/");
    options.fallback_url = site.url("/");
    // The collector's window closes while the user still has the account browser open.
    options.stop_requested = [] { return true; };
    RecordingHost host;
    account_browser_worker(host, options);
    EXPECT_EQ(host.finished, 1);
    EXPECT_TRUE(host.boxes.empty());
    expect_nothing_left(profile());
}

// Sets a lasting cookie and a local storage entry on two sites, through the profile.
void fill_profile(const std::filesystem::path& profile, const std::string& chrome,
                  const std::vector<std::string>& urls) {
    // The profile is filled and later inspected with the same launch options, so a difference
    // between the two comes from the tool run in between.
    auto context = launch_persistent_context(logout_launch_options(profile, chrome));
    auto page = working_page(*context);
    for (const auto& url : urls) {
        page->goto_(url, "domcontentloaded", 10000);
        // max-age makes the cookie outlive the browser. A plain session cookie could vanish when
        // the context closes, and the check after the log-out would then prove nothing.
        page->evaluate(
            "() => { document.cookie = 'session=secret; max-age=3600; path=/';"
            " localStorage.setItem('keep', 'да'); }");
        // Reading the cookie back shows that the browser accepted it; a refused cookie would also
        // look cleared later.
        ASSERT_EQ(page->evaluate("() => document.cookie"), "session=secret") << url;
    }
    // The browser has to end here, because the log-out tool starts its own one on the same profile
    // folder and Chromium does not share a profile between instances.
    context->close();
}

TEST_F(AccountTools, LogOutClearsEveryCookieAndKeepsLocalStorage) {
    LocalSite site(std::map<std::string, std::string>{{"/", PLAIN_PAGE}});
    const std::string localhost_url = "http://localhost:" + std::to_string(site.port()) + "/";
    const std::vector<std::string> urls = {site.url("/"), localhost_url};
    fill_profile(profile(), chromium(), urls);

    RecordingHost host;
    logout_yandex_worker(host, tool_options(profile(), chromium()));
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(
        host.logs[0],
        (std::pair<std::string, std::string>{
            "INFO", "Cookies авторизации локального Chromium-профиля очищены пользователем."}));
    EXPECT_EQ(host.statuses,
              std::vector<std::string>{
                  "Сессия Яндекса завершена. При следующем сборе потребуется вход."});
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].kind, "info");
    EXPECT_EQ(host.boxes[0].text, "Сессия Яндекса завершена. Проект и результаты сохранены.");
    EXPECT_EQ(host.finished, 1);
    expect_nothing_left(profile());

    // A new browser reads what the tool left on disk. It can start only after the tool's browser
    // has gone, which the check above waits for.
    auto context = launch_persistent_context(logout_launch_options(profile(), chromium()));
    auto page = working_page(*context);
    for (const auto& url : urls) {
        page->goto_(url, "domcontentloaded", 10000);
        EXPECT_EQ(page->evaluate("() => document.cookie"), "") << url;
        // The surviving entry tells a log-out, which removes cookies only, from a reset of the
        // whole profile.
        EXPECT_EQ(page->evaluate("() => localStorage.getItem('keep')"), "да") << url;
    }
    context->close();
}

}  // namespace
}  // namespace tallyfern::test
