// The three account tools: open the profile's browser to check or change the account, log out
// by clearing every cookie of the profile, reset the profile folder. The window owns the dialog,
// its texts, the confirmations, the boxes' titles and the common start (flag set, button
// disabled, start status, thread started); the tool bodies below run on the tool's thread and
// talk back only through AccountToolHost, which the window implements by posting to its loop.
// Nothing outside the profile folder is ever touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tallyfern {

// What a tool's thread may do to the window. Each call is posted to the GUI loop; boxes have
// the main window as parent.
class AccountToolHost {
  public:
    virtual ~AccountToolHost() = default;
    // Same shape as the window's own log: the message, then "INFO" or "ERROR".
    virtual void log(const std::string& message, const std::string& level) = 0;
    virtual void set_status(const std::string& text) = 0;
    // Outcome boxes; the window titles them after the tool it started.
    virtual void show_info(const std::string& text) = 0;
    virtual void show_error(const std::string& text) = 0;
    // The common end: clears account_browser_active and enables account_btn unless a run is
    // active at that moment. Called exactly once, last, however the tool ended.
    virtual void tool_finished() = 0;
};

struct AccountToolOptions {
    std::filesystem::path profile_dir;  // PROFILE_DIR
    std::string managed_chromium_exe;   // MANAGED_CHROMIUM_EXE ("" = the driver's own browser)
    std::filesystem::path driver_dir;   // the Playwright driver folder
    std::string account_url;            // account_origin() + "/profile"
    std::string fallback_url;           // direct_origin() + "/"
    // Waits (seconds) between looks at the account browser's pages.
    std::function<void(double)> sleep;
    double poll_interval = 0.5;
    // Asked between looks: true ends the account browser's wait (the window is closing), and the
    // tool closes the browser itself.
    std::function<bool()> stop_requested;
};

// Options from the process-wide settings, except the two addresses (the caller fills them from
// the host settings).
AccountToolOptions default_account_tool_options();

// Thread bodies. They never throw; every outcome ends in host.tool_finished().
void account_browser_worker(AccountToolHost& host, const AccountToolOptions& options);
void logout_yandex_worker(AccountToolHost& host, const AccountToolOptions& options);
void reset_chromium_profile_worker(AccountToolHost& host, const AccountToolOptions& options);

}  // namespace tallyfern
