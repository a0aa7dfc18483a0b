// The collector's own Chromium profile and how every browser of the collector is launched:
// the run's browser, the account browser and the hidden log-out browser, all persistent
// contexts on the profile folder, with the managed browser when the launcher provides one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collector/browser/playwright.h"

namespace tallyfern {

// The "browser-profile" folder of the work folder, and its full path as shown to the user.
std::filesystem::path PROFILE_DIR();
std::string PROFILE_PATH_DISPLAY();
// TALLYFERN_CHROMIUM_EXE, trimmed, read once; "" when unset.
const std::string& MANAGED_CHROMIUM_EXE();

// What the launch options add for the managed browser: its path and "--mute-audio". Without a
// managed path there is nothing (the driver's own Chromium, sound as it is).
struct ChromiumLaunchKwargs {
    std::string executable_path;
    std::vector<std::string> args;
};
// Throws std::runtime_error "Tallyfern Chromium executable not found: {p}" when the managed
// path names no existing file.
ChromiumLaunchKwargs chromium_launch_kwargs(
    const std::string& managed_exe = MANAGED_CHROMIUM_EXE());

// The three launch profiles on `profile_dir`.
LaunchOptions run_launch_options(const std::filesystem::path& profile_dir,
                                 const std::string& managed_exe = MANAGED_CHROMIUM_EXE());
LaunchOptions account_launch_options(const std::filesystem::path& profile_dir,
                                     const std::string& managed_exe = MANAGED_CHROMIUM_EXE());
LaunchOptions logout_launch_options(const std::filesystem::path& profile_dir,
                                    const std::string& managed_exe = MANAGED_CHROMIUM_EXE());

// The page a visible profile works in: the context's first open page, else a new one.
std::shared_ptr<PlaywrightPage> working_page(BrowserContext& context);

// Navigation time limit of the run's and the account browser's first page.
inline constexpr double FIRST_PAGE_TIMEOUT_MS = 120000;

// Navigates to the first page of a visible profile, waiting for the document's content, at
// most FIRST_PAGE_TIMEOUT_MS in all. Answers whether the page got there or is on its way (a
// navigation that the late error page of a failed one interrupted). Never throws for a failed
// navigation; a cancelled session's PageCancelled goes through.
bool open_first_page(Page& page, const std::string& url);

// The run's first page: the working page sent to `target_url`; a failed navigation is ignored
// (the run looks at whatever the page shows).
std::shared_ptr<PlaywrightPage> open_run_page(BrowserContext& context,
                                              const std::string& target_url);

}  // namespace tallyfern
