// The three account tools of the "Аккаунт Яндекса" dialog: open the profile's browser to check
// or change the account, log out by clearing every cookie of the profile, reset the profile
// folder. The window owns the dialog, the confirmations and the common start (flag set, button
// disabled, start status, thread started); the tool bodies below run on the tool's thread and
// talk back only through AccountToolHost, which the window implements by posting to its loop.
// Nothing outside the profile folder is ever touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tallyfern {

// Texts of the dialog and its confirmations.
inline constexpr const char* ACCOUNT_TITLE = "Аккаунт Яндекса";
inline constexpr const char* ACCOUNT_RUN_ACTIVE_TEXT =
    "Сначала остановите текущий сбор. Проект и уже полученные результаты будут сохранены.";
inline constexpr const char* ACCOUNT_TOOL_ACTIVE_TEXT =
    "Окно Chromium для управления аккаунтом уже открыто. Завершите работу в нём и закройте "
    "Chromium.";
inline constexpr const char* ACCOUNT_OPEN_BUTTON = "Открыть / сменить аккаунт";
inline constexpr const char* ACCOUNT_LOGOUT_BUTTON = "Выйти из аккаунта";
inline constexpr const char* ACCOUNT_RESET_BUTTON = "Сбросить профиль Chromium";
inline constexpr const char* ACCOUNT_CLOSE_BUTTON = "Закрыть";
// The dialog's explanation, wrapped at 520 pixels.
std::string account_dialog_text(const std::string& profile_path_display);

inline constexpr const char* LOGOUT_CONFIRM_TITLE = "Выйти из аккаунта Яндекса";
inline constexpr const char* LOGOUT_CONFIRM_TEXT =
    "Будут очищены cookies авторизации в локальном Chromium-профиле Tallyfern.\n\n"
    "Проекты и результаты не удаляются. После этого при следующем открытии Яндекса потребуется "
    "войти снова.\n\nВыйти из аккаунта?";
inline constexpr const char* RESET_CONFIRM_TITLE = "Сбросить профиль Chromium";
std::string reset_confirm_text(const std::string& profile_path_display);

// What the common start shows before the tool's thread starts (the open tool also logs a line).
inline constexpr const char* ACCOUNT_OPEN_START_STATUS =
    "Открываю Chromium для проверки/смены аккаунта Яндекса…";
inline constexpr const char* ACCOUNT_OPEN_START_LOG =
    "Открываю локальный Chromium-профиль для ручной проверки/смены аккаунта Яндекса.";
inline constexpr const char* LOGOUT_START_STATUS = "Завершаю сессию Яндекса…";
inline constexpr const char* RESET_START_STATUS = "Сбрасываю локальный профиль Chromium…";

// What a tool's thread may do to the window. Each call is posted to the GUI loop; boxes have
// the main window as parent.
class AccountToolHost {
  public:
    virtual ~AccountToolHost() = default;
    // level is "INFO" or "ERROR".
    virtual void log(const std::string& level, const std::string& message) = 0;
    virtual void set_status(const std::string& text) = 0;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;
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
