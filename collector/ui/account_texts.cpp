/*
 * Joins a profile path supplied by the caller into the two dialog texts that have to show it; the
 * wording around it is fixed.
 */
#include "collector/ui/account_texts.h"

namespace tallyfern {

// A full stop follows the path directly, so the path is expected without closing punctuation.
std::string account_dialog_text(const std::string& profile_path_display) {
    return "Tallyfern использует только свой локальный Chromium-профиль: " + profile_path_display +
           ". Старые профили Brindlewick больше не подхватываются.\n\n"
           "Можно вручную открыть Яндекс и сменить аккаунт, выйти из текущей сессии или "
           "полностью сбросить только браузерный профиль. Проект .tfproj и уже собранные "
           "результаты не удаляются.";
}

// Ends with the question that the caller's Yes/No box answers.
std::string reset_confirm_text(const std::string& profile_path_display) {
    return "Будет удалён только локальный браузерный профиль Tallyfern:\n" + profile_path_display +
           "\n\nЭто удалит cookies, локальные данные сайтов и авторизацию Яндекса в тестовом "
           "Chromium. Проекты .tfproj, результаты, XLSX и диагностика не удаляются.\n\n"
           "После сброса Chromium будет создан заново, и в Яндекс потребуется войти снова.\n\n"
           "Сбросить профиль?";
}

}  // namespace tallyfern
