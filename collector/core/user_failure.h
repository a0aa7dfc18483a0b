// What the failures users meet mean, in Russian: the browser or its driver gone, a full disk,
// a file that is locked, read-only or not ours to write. The original text (English, from
// Playwright, SQLite or the system) stays where diagnostics go; the user reads the sentence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyfern {

enum class UserFailure { BrowserGone, DriverGone, DiskFull, FileLocked, ReadOnly, NoPermission };

// Which of those failures an error text reports, wherever in the text its cause is named
// ("Не удалось сохранить значение в проекте: database or disk is full" is a full disk).
std::optional<UserFailure> user_failure_of(std::string_view original);

// What happened and what to do, one or two Russian sentences.
std::string user_failure_sentence(UserFailure failure);

// The sentence for a failure users meet, else the original's first line.
std::string user_failure_text(std::string_view original);

// A failure as a box or a log line shows it: for a failure users meet the sentence with the
// original under it ("Подробности: ...") for whoever looks into it; any other text as it is.
std::string shown_failure(std::string_view original);

}  // namespace tallyfern
