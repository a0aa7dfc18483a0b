/*
 * Recognises a failure by searching its error text for known phrases and answers with a fixed
 * Russian sentence. The lookup, user_failure_of, returns the first entry of SIGNS found in the
 * text, so both the wording and the order of that table decide the result. The two functions that
 * build the shown text rest on this lookup and differ in whether the original is kept.
 */
#include "collector/core/user_failure.h"

#include <array>
#include <utility>

namespace tallyfern {

namespace {

// Bytes outside A-Z pass unchanged, so UTF-8 Cyrillic around an English cause is left intact and
// the result does not depend on the locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the text is folded to lower case. A needle with a capital letter would never match, so new
// entries in SIGNS must be written in lower case.
bool contains_ascii_nocase(std::string_view text, std::string_view lower_needle) {
    if (lower_needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < lower_needle.size() && ascii_lower(text[i + k]) == lower_needle[k]) ++k;
        if (k == lower_needle.size()) return true;
    }
    return false;
}

// The texts by which Playwright, our driver client, SQLite and the systems' file calls name
// these failures (lower case). Read-only before "no permission": a read-only file system is
// also refused with EACCES-like texts further down the chain.
const std::array<std::pair<UserFailure, std::string_view>, 25> SIGNS{{
    {UserFailure::DriverGone, "playwright driver ended"},
    {UserFailure::DriverGone, "playwright driver not found"},
    {UserFailure::DriverGone, "cannot start the driver"},
    {UserFailure::BrowserGone, "target page, context or browser has been closed"},
    {UserFailure::BrowserGone, "browser has been closed"},
    {UserFailure::BrowserGone, "browser closed"},
    {UserFailure::BrowserGone, "browser has disconnected"},
    {UserFailure::BrowserGone, "target closed"},
    {UserFailure::BrowserGone, "target crashed"},
    {UserFailure::BrowserGone, "page crashed"},
    {UserFailure::DiskFull, "database or disk is full"},
    {UserFailure::DiskFull, "no space left on device"},
    {UserFailure::DiskFull, "not enough space on the disk"},
    {UserFailure::DiskFull, "disk quota exceeded"},
    {UserFailure::FileLocked, "database is locked"},
    {UserFailure::FileLocked, "database table is locked"},
    {UserFailure::FileLocked, "being used by another process"},
    {UserFailure::FileLocked, "has locked a portion of the file"},
    {UserFailure::ReadOnly, "readonly database"},
    {UserFailure::ReadOnly, "read-only file system"},
    {UserFailure::NoPermission, "permission denied"},
    {UserFailure::NoPermission, "access is denied"},
    {UserFailure::NoPermission, "operation not permitted"},
    {UserFailure::NoPermission, "unable to open database file"},
    {UserFailure::NoPermission, "not a directory"},
}};

}  // namespace

std::optional<UserFailure> user_failure_of(std::string_view original) {
    // The table's order wins, not the position in the text: a message with "permission denied"
    // first and "read-only file system" after it still gives ReadOnly.
    for (const auto& [failure, sign] : SIGNS) {
        if (contains_ascii_nocase(original, sign)) return failure;
    }
    return std::nullopt;
}

std::string user_failure_sentence(UserFailure failure) {
    switch (failure) {
        case UserFailure::BrowserGone:
            return "Браузер Chromium закрылся или аварийно завершил работу. Запустите сбор снова "
                   "(«Продолжить незавершённое»); если браузер закрывается опять, перезапустите "
                   "программу.";
        case UserFailure::DriverGone:
            return "Служебная программа, которая управляет браузером, завершилась или не найдена. "
                   "Перезапустите программу через загрузчик: он проверит и восстановит свои "
                   "файлы.";
        case UserFailure::DiskFull:
            return "На диске закончилось место, файл не удалось записать. Освободите место на "
                   "диске и повторите действие.";
        case UserFailure::FileLocked:
            return "Файл проекта занят другой программой или другим окном сборщика. Закройте его "
                   "там и повторите действие.";
        case UserFailure::ReadOnly:
            return "Файл или папка доступны только для чтения. Снимите отметку «Только чтение» в "
                   "свойствах файла или сохраните проект в другую папку, например в «Документы».";
        case UserFailure::NoPermission:
            return "Нет доступа к файлу или папке: не хватает прав или папки больше нет. "
                   "Сохраните проект в папку, где у вас есть права на запись, например в "
                   "«Документы».";
    }
    // Reached only by a value outside the cases above. A new enumerator needs its own case, or the
    // user gets an empty sentence.
    return {};
}

std::string user_failure_text(std::string_view original) {
    if (const auto failure = user_failure_of(original)) return user_failure_sentence(*failure);
    // Without a newline find returns npos and substr takes the whole text. "Timeout \r\nCall log"
    // becomes "Timeout": the loop below strips the carriage return and then the space.
    std::string_view line = original.substr(0, original.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return std::string(line);
}

std::string shown_failure(std::string_view original) {
    const auto failure = user_failure_of(original);
    // An unrecognised text comes back whole, with its further lines, whereas user_failure_text
    // cuts it to the first.
    if (!failure) return std::string(original);
    return user_failure_sentence(*failure) + "\n\nПодробности: " + std::string(original);
}

}  // namespace tallyfern
