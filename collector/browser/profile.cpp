/*
 * Builds the launch options for the collector's browsers and takes a started browser to its first
 * page. The three option functions share one base made from the profile folder and the managed
 * browser path, then set only what differs: visibility, window size and downloads. Once a context
 * is running, open_run_page takes its working page and sends it to the target through
 * open_first_page, which turns driver errors into a yes or no and retries interrupted navigations
 * under one deadline.
 */
#include "collector/browser/profile.h"

#include <chrono>
#include <stdexcept>

#include "collector/browser/session.h"
#include "collector/core/config.h"
#include "collector/core/path_text.h"

namespace tallyfern {

std::filesystem::path PROFILE_DIR() {
    return profile_dir();
}

std::string PROFILE_PATH_DISPLAY() {
    return path_utf8(profile_dir());
}

const std::string& MANAGED_CHROMIUM_EXE() {
    return managed_chromium_exe();
}

ChromiumLaunchKwargs chromium_launch_kwargs(const std::string& managed_exe) {
    if (managed_exe.empty()) return {};
    // With the error_code overload a path that cannot be queried counts as no regular file, so it
    // ends in the runtime_error below and not in a filesystem_error.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path_from_utf8(managed_exe), ec)) {
        throw std::runtime_error("Tallyfern Chromium executable not found: " + managed_exe);
    }
    return {managed_exe, {"--mute-audio"}};
}

namespace {

// Headless mode, viewport, downloads and the launch time limit keep the defaults of LaunchOptions
// here. The missing-file exception of chromium_launch_kwargs passes through to whoever asks for
// options.
LaunchOptions profile_options(const std::filesystem::path& profile_dir,
                              const std::string& managed_exe) {
    ChromiumLaunchKwargs kwargs = chromium_launch_kwargs(managed_exe);
    LaunchOptions options;
    options.user_data_dir = profile_dir;
    options.executable_path = std::move(kwargs.executable_path);
    options.args = std::move(kwargs.args);
    return options;
}

}  // namespace

LaunchOptions run_launch_options(const std::filesystem::path& profile_dir,
                                 const std::string& managed_exe) {
    LaunchOptions options = profile_options(profile_dir, managed_exe);
    options.headless = false;
    options.viewport = Viewport{1320, 850};
    options.accept_downloads = true;
    return options;
}

LaunchOptions account_launch_options(const std::filesystem::path& profile_dir,
                                     const std::string& managed_exe) {
    LaunchOptions options = profile_options(profile_dir, managed_exe);
    options.headless = false;
    options.viewport = Viewport{1200, 820};
    return options;
}

LaunchOptions logout_launch_options(const std::filesystem::path& profile_dir,
                                    const std::string& managed_exe) {
    LaunchOptions options = profile_options(profile_dir, managed_exe);
    options.headless = true;
    return options;
}

std::shared_ptr<PlaywrightPage> working_page(BrowserContext& context) {
    auto pages = context.pages();
    if (!pages.empty()) return pages.front();
    return context.new_page();
}

bool open_first_page(Page& page, const std::string& url) {
    // The error page of a failed navigation commits a moment after the failure and makes the
    // driver report the next navigation as interrupted, although that one goes on. A
    // navigation interrupted by one to the same address is on its way; any other is tried
    // again (three tries at most), all of them within one time limit.
    static const std::string INTERRUPTED = "is interrupted by another navigation to \"";
    // The deadline is fixed before the loop, so retries share it: if the first try is interrupted
    // after 50 s, the second gets about 70 s of the 120 s.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(FIRST_PAGE_TIMEOUT_MS));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Playwright takes a time limit of 0 as no limit at all, so a used-up deadline has to end
        // here and must not reach goto_.
        if (left.count() <= 0) return false;
        try {
            page.goto_(url, "domcontentloaded", static_cast<double>(left.count()));
            return true;
        } catch (const PageCancelled&) {
            throw;  // a stop, not a failed navigation
        } catch (const PageError& e) {
            const std::string message = e.what();
            const auto at = message.find(INTERRUPTED);
            if (at == std::string::npos) return false;
            const auto begin = at + INTERRUPTED.size();
            // The closing quote is compared too, so the whole address has to match: a navigation
            // to ".../a" is not taken for one to ".../ab".
            if (message.compare(begin, url.size() + 1, url + "\"") == 0) return true;
        }
    }
    return false;
}

std::shared_ptr<PlaywrightPage> open_run_page(BrowserContext& context,
                                              const std::string& target_url) {
    auto page = working_page(context);
    open_first_page(*page, target_url);
    return page;
}

}  // namespace tallyfern
