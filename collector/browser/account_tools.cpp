#include "collector/browser/account_tools.h"

#include <chrono>
#include <exception>
#include <thread>

#include "collector/browser/playwright.h"
#include "collector/browser/profile.h"
#include "collector/core/config.h"
#include "collector/core/path_text.h"
#include "collector/core/user_failure.h"

namespace tallyfern {

// The two addresses and stop_requested stay empty here. The worker takes an empty stop_requested
// as "never asked to stop", so a caller that wants to end the wait early must set it.
AccountToolOptions default_account_tool_options() {
    AccountToolOptions options;
    options.profile_dir = profile_dir();
    options.managed_chromium_exe = managed_chromium_exe();
    options.driver_dir = playwright_driver_dir();
    options.sleep = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    return options;
}

namespace {

// One wait between two looks at the browser, 0.5 s by default. Options built by hand may have no
// sleep function, and calling an empty std::function would throw, hence the plain sleep.
void pause(const AccountToolOptions& options) {
    if (options.sleep) {
        options.sleep(options.poll_interval);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.poll_interval));
    }
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return shown_failure(e.what());
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// The wait ends when the context has no pages left or when a stop is requested, so a stop can be
// noticed up to one poll interval late.
void account_browser_worker(AccountToolHost& host, const AccountToolOptions& options) {
    try {
        auto context = launch_persistent_context(
            account_launch_options(options.profile_dir, options.managed_chromium_exe),
            options.driver_dir);
        auto page = working_page(*context);
        // The account page may be unreachable; the Direct start page will do, and failing
        // that the window stays on whatever it shows.
        if (!open_first_page(*page, options.account_url)) {
            open_first_page(*page, options.fallback_url);
        }
        host.set_status(
            "В Chromium можно выйти, войти или выбрать другой аккаунт. После этого закройте "
            "Chromium.");
        // The reader thread notes closing pages while we sleep; no time limit, but the window
        // closing ends the wait.
        auto stopping = [&options] { return options.stop_requested && options.stop_requested(); };
        while (!context->pages().empty() && !stopping()) pause(options);
        // The user may already have closed the browser, and then closing it here can fail. That is
        // no failure of the tool, so it must not reach the outer handler and produce an error box.
        try {
            context->close();
        } catch (const std::exception&) {
        }
        host.log(
            "Окно аккаунта Яндекса закрыто. Новая сессия будет использована при следующем "
            "запуске сбора.",
            "INFO");
        host.set_status("Аккаунт Яндекса: изменение завершено. Можно продолжать сбор.");
    } catch (...) {
        const std::string exc = failure_text(std::current_exception());
        host.log("Не удалось открыть Chromium для аккаунта: " + exc, "ERROR");
        host.set_status("Не удалось открыть Chromium для управления аккаунтом.");
        host.show_error("Не удалось открыть Chromium:\n" + exc);
    }
    // The context belongs to the try block, so it has been destroyed by now, before the window is
    // told that the tool has ended.
    host.tool_finished();
}

void logout_yandex_worker(AccountToolHost& host, const AccountToolOptions& options) {
    try {
        auto context = launch_persistent_context(
            logout_launch_options(options.profile_dir, options.managed_chromium_exe),
            options.driver_dir);
        // If this throws, the success messages below are skipped and the outer handler reports the
        // failure. Once it has returned, a failing close() no longer changes the outcome.
        context->clear_cookies();
        try {
            context->close();
        } catch (const std::exception&) {
        }
        host.log("Cookies авторизации локального Chromium-профиля очищены пользователем.", "INFO");
        host.set_status("Сессия Яндекса завершена. При следующем сборе потребуется вход.");
        host.show_info("Сессия Яндекса завершена. Проект и результаты сохранены.");
    } catch (...) {
        const std::string exc = failure_text(std::current_exception());
        host.log("Не удалось завершить сессию Яндекса: " + exc, "ERROR");
        host.set_status("Не удалось завершить сессию Яндекса.");
        host.show_error("Не удалось завершить сессию:\n" + exc);
    }
    host.tool_finished();
}

void reset_chromium_profile_worker(AccountToolHost& host, const AccountToolOptions& options) {
    try {
        // remove_all does not follow symbolic links, so nothing outside the folder goes.
        std::filesystem::remove_all(options.profile_dir);
        std::filesystem::create_directories(options.profile_dir);
        host.log("Локальный Chromium-профиль Tallyfern сброшен: " + path_utf8(options.profile_dir),
                 "INFO");
        host.set_status(
            "Профиль Chromium сброшен. При следующем открытии Яндекса потребуется вход.");
        host.show_info(
            "Локальный Chromium-профиль Tallyfern сброшен.\n\nПроекты и результаты "
            "сохранены. При следующем открытии Яндекса войдите в аккаунт заново.");
    } catch (...) {
        const std::string exc = failure_text(std::current_exception());
        host.log("Не удалось сбросить Chromium-профиль: " + exc, "ERROR");
        host.set_status("Не удалось сбросить профиль Chromium.");
        host.show_error("Не удалось сбросить профиль:\n" + exc);
    }
    host.tool_finished();
}

}  // namespace tallyfern
