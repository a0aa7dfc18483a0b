/*
 * Checks how a raw error text becomes what the user reads. user_failure_of sorts a text into a
 * UserFailure or none, and user_failure_sentence holds the Russian sentence for each failure.
 * user_failure_text joins the two: it gives the sentence for a recognised text and otherwise the
 * first line of the text itself.
 */
#include "collector/core/user_failure.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace tallyfern {
namespace {

// The texts come from where users meet them: SQLite's and the C library's own messages (asked
// of the libraries, so a changed wording shows here), Playwright's and our driver client's,
// Windows' system messages, and the chains our code puts in front of them.
TEST(UserFailure, TextsUsersMeetMapToTheirFailure) {
    using F = UserFailure;
    // Kept as a std::string because strerror may reuse its buffer on the next call, and because
    // the table joins it to a literal, which two plain char pointers do not allow.
    const std::string strerror_enospc = std::strerror(ENOSPC);
    const struct {
        std::string text;
        std::optional<F> failure;
    } cases[] = {
        {"Target page, context or browser has been closed", F::BrowserGone},
        {"Browser closed: chrome exited with code 1", F::BrowserGone},
        {"browserType.launchPersistentContext: Target page, context or browser has been "
         "closed\nBrowser logs:\n[pid=1] <process did exit: exitCode=null, signal=SIGKILL>",
         F::BrowserGone},
        {"page.evaluate: Target crashed ", F::BrowserGone},
        {"The Playwright driver ended before answering: /opt/node", F::DriverGone},
        {"Playwright driver not found: C:\\Users\\Иван\\driver", F::DriverGone},
        {"cannot start the driver: No such file or directory", F::DriverGone},
        {sqlite3_errstr(SQLITE_FULL), F::DiskFull},
        {"Не удалось сохранить значение в проекте: database or disk is full", F::DiskFull},
        {"Не удалось записать архив: Write error: " + strerror_enospc, F::DiskFull},
        {"There is not enough space on the disk.", F::DiskFull},
        {std::strerror(EDQUOT), F::DiskFull},
        {sqlite3_errstr(SQLITE_BUSY), F::FileLocked},
        {sqlite3_errstr(SQLITE_LOCKED), F::FileLocked},
        {"The process cannot access the file because it is being used by another process.",
         F::FileLocked},
        {sqlite3_errstr(SQLITE_READONLY), F::ReadOnly},
        {std::string("filesystem error: cannot copy file: ") + std::strerror(EROFS), F::ReadOnly},
        {sqlite3_errstr(SQLITE_PERM), F::NoPermission},
        {sqlite3_errstr(SQLITE_CANTOPEN), F::NoPermission},
        {std::strerror(EACCES), F::NoPermission},
        {std::strerror(EPERM), F::NoPermission},
        {"Access is denied.", F::NoPermission},
        {std::string("filesystem error: cannot create directories: ") + std::strerror(ENOTDIR),
         F::NoPermission},
        // Failures of the forecast itself keep their own texts.
        {"Timeout 30000ms exceeded.", std::nullopt},
        {"Нет ответа за 60 с", std::nullopt},
        {"No element matches text=Показать", std::nullopt},
        {"HTTP 429", std::nullopt},
        {"", std::nullopt},
    };
    // Many of the texts carry a prefix or further lines around the cause, so recognition has to
    // work on a part of the text: "database or disk is full" counts as DiskFull both alone and
    // behind a Russian introduction.
    for (const auto& c : cases) {
        EXPECT_EQ(user_failure_of(c.text), c.failure) << c.text;
        // Texts without a failure have no sentence to compare with; the last test covers what is
        // shown for them.
        if (c.failure) {
            EXPECT_EQ(user_failure_text(c.text), user_failure_sentence(*c.failure));
        }
    }
}

TEST(UserFailure, EveryFailureHasItsOwnRussianSentence) {
    std::set<std::string> seen;
    // The list is written by hand, so a new failure is covered here only once it is added.
    for (const UserFailure f :
         {UserFailure::BrowserGone, UserFailure::DriverGone, UserFailure::DiskFull,
          UserFailure::FileLocked, UserFailure::ReadOnly, UserFailure::NoPermission}) {
        // The byte 0xD0 searched for below begins the UTF-8 form of the Russian capitals А to Я
        // and of the small letters а to п, so a Russian sentence starting with a capital contains
        // it.
        const std::string sentence = user_failure_sentence(f);
        // insert reports false when the sentence is already in the set, which means two failures
        // share one text.
        EXPECT_TRUE(seen.insert(sentence).second) << sentence;
        // Cyrillic, and none of the original's English or the program's internal names.
        EXPECT_NE(sentence.find("\xD0"), std::string::npos) << sentence;
        // The search is case-sensitive and finds a word anywhere in the sentence, even inside a
        // longer one.
        for (const char* internal : {"::", "Error", "database", "Target", "driver"})
            EXPECT_EQ(sentence.find(internal), std::string::npos) << sentence;
    }
}

// The text is cut at the first line break, and the space and carriage return left before it are
// dropped too. A text of one line comes back unchanged.
TEST(UserFailure, OtherTextsShowTheirFirstLine) {
    EXPECT_EQ(user_failure_text("Неожиданный ответ Direct \r\n  at eval (x.js:1)"),
              "Неожиданный ответ Direct");
    EXPECT_EQ(user_failure_text("Нет ответа за 60 с"), "Нет ответа за 60 с");
}

}  // namespace
}  // namespace tallyfern
