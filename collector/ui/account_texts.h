// Texts of the "Аккаунт Яндекса" dialog, its confirmations and the start of its tools.
#pragma once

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

}  // namespace tallyfern
