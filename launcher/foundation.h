// What every launcher module shares: the error value, the bootstrap log, message boxes,
// hidden child processes, file queries and the work folder with its paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tallyfern_version.h"

namespace tallyfern::launcher {

inline constexpr std::string_view VERSION = TALLYFERN_VERSION;
inline constexpr std::string_view BOX_TITLE = TALLYFERN_TITLE;
inline constexpr std::string_view WORK_FOLDER_NAME = "Tallyfern";
inline constexpr std::string_view USER_AGENT = "Tallyfern-KAVO-Collector/" TALLYFERN_VERSION;
// The collector program's file name in the work folder, without the ".exe".
inline constexpr std::string_view COLLECTOR_PROGRAM_NAME = "collector_v" TALLYFERN_VERSION_COMPACT;

#ifdef _WIN32
inline constexpr char PATH_SEPARATOR = '\\';
inline constexpr std::string_view EXE_SUFFIX = ".exe";
inline constexpr std::string_view PLATFORM_ID = "windows_x64";
#else
inline constexpr char PATH_SEPARATOR = '/';
inline constexpr std::string_view EXE_SUFFIX = "";
inline constexpr std::string_view PLATFORM_ID = "linux_x64";
#endif

// ---------------------------------------------------------------------------------------------
// Error values. An empty Error means success. Wrapping ("%w") keeps the cause reachable;
// the text is always the whole chain, so one box can show everything down to a child's output.

class Error {
  public:
    Error() = default;
    explicit Error(std::string text);

    explicit operator bool() const { return state_ != nullptr; }
    bool failed() const { return state_ != nullptr; }
    // The full text ("" for success).
    const std::string& text() const;
    // The error this one wraps, or an empty Error.
    Error cause() const;

    // Used by errorf for "%w".
    static Error wrapping(std::string text, Error cause);

  private:
    struct State;
    std::shared_ptr<const State> state_;
};

// One value for the small formatter below.
class FormatArg {
  public:
    FormatArg(const char* s) : value_(std::string(s ? s : "")) {}
    FormatArg(std::string_view s) : value_(std::string(s)) {}
    FormatArg(const std::string& s) : value_(s) {}
    FormatArg(const Error& e) : value_(e) {}
    template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
    FormatArg(I i) : value_(static_cast<long long>(i)) {}

    const std::variant<std::string, long long, Error>& value() const { return value_; }

  private:
    std::variant<std::string, long long, Error> value_;
};

// Go-style formatting: %s (text), %d (integer), %v (an error's text, or any value), %w (as %v,
// and the error becomes the cause), %x with optional zero flag and width ("%04x"), %%.
// A missing argument prints "%!v(MISSING)"-style text rather than failing.
std::string formatText(std::string_view format, std::initializer_list<FormatArg> args);

// Formats an error; the first %w argument becomes its cause.
Error errorList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
    return errorList(format, {FormatArg(args)...});
}

template <class... A>
std::string textf(std::string_view format, const A&... args) {
    return formatText(format, {FormatArg(args)...});
}

// A value or an error.
template <class T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return value_; }
    T& value() { return value_; }
    const Error& error() const { return error_; }

  private:
    T value_{};
    Error error_;
};

// ---------------------------------------------------------------------------------------------
// Bootstrap log. Empty path: lines are dropped. Each line is one open-append-write-close with
// the local time in front; an unwritable log never fails a step.

void setLogPath(std::string path);
const std::string& logPath();
void appendLogLine(const std::string& message);

template <class... A>
void appendLog(std::string_view format, const A&... args) {
    appendLogLine(formatText(format, {FormatArg(args)...}));
}

// ---------------------------------------------------------------------------------------------
// Message boxes: style 64 (information) for first-run notices, 16 (error) for error boxes.
// TALLYFERN_MESSAGE_LOG, when set, receives each box as one JSON line instead of showing it.

inline constexpr unsigned MB_STYLE_INFO = 64;
inline constexpr unsigned MB_STYLE_ERROR = 16;

void messageBox(std::string_view title, std::string_view text, unsigned style);
// For a command: boxes become lines on standard error (Platform::writeError).
void setMessagesToStandardError(bool on);

// The JSON line written to TALLYFERN_MESSAGE_LOG (without the line break).
std::string messageJsonLine(std::string_view title, std::string_view text, unsigned style);

// ---------------------------------------------------------------------------------------------
// Hidden child processes: hidden window, null input, output and errors joined in one pipe,
// awaited without a time limit.

// Logs RUN/OUTPUT/ERROR lines; gives the command error text on failure.
Error runHidden(const std::string& command, const std::vector<std::string>& args);
// Logs nothing; gives the trimmed output or the command error text.
Result<std::string> outputHidden(const std::string& command, const std::vector<std::string>& args);
// As outputHidden, for a child that prints a value (a path, a report line): the last non-empty
// line of its standard output, trimmed, so that warnings on standard error never become part of
// the value. The command error text (with everything it wrote) on failure.
Result<std::string> valueHidden(const std::string& command, const std::vector<std::string>& args);

// The last line of a text that is not only white space, trimmed ("" when there is none).
std::string lastNonEmptyLine(std::string_view text);

// White space trimmed at both ends (ASCII white space, as the captured output is bytes).
std::string trimSpace(std::string_view text);
std::string joinArgs(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------------
// File system. Paths are UTF-8 text with the platform's separator.

// True for something that can be queried (links followed) and is not a folder.
bool exists(const std::string& path);
// True for a folder that can be queried.
bool dirExists(const std::string& path);
Result<std::uint64_t> fileSize(const std::string& path);
// Creates a folder with its parents (0755); an existing folder is fine.
Error makeDirs(const std::string& path);
// Deletes a path with everything below it; a missing path is fine.
Error removeAll(const std::string& path);
// Deletes one file; a missing file is fine.
Error removeFile(const std::string& path);
// Renames, replacing a file already at the target.
Error renamePath(const std::string& from, const std::string& to);
// Creates or truncates a file and writes the whole content at once.
Error writeFileAll(const std::string& path, std::string_view content, unsigned mode = 0644);
Result<std::string> readFileAll(const std::string& path);

std::string joinPath(std::string_view a, std::string_view b);
template <class... More>
std::string joinPath(std::string_view a, std::string_view b, const More&... more) {
    return joinPath(joinPath(a, b), more...);
}
// The folder part of a path (text before the last separator; "/" and "\" both count).
std::string parentPath(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Work folder and its paths.

// Windows rule: LOCALAPPDATA if not empty, else USERPROFILE\AppData\Local, else ".".
std::string windowsLocalAppData(std::string_view localAppData, std::string_view userProfile);
// POSIX rule (shared with the collector): XDG_DATA_HOME if not empty, else HOME/.local/share,
// else ".".
std::string posixDataHome(std::string_view xdgDataHome, std::string_view home);

// The per-user folder that holds the work folder on this platform.
std::string localAppData();
// localAppData() joined with "Tallyfern".
std::string workFolder();

std::string logFileFor(const std::string& work);       // W/logs/bootstrap.log
std::string bootstrapFolder(const std::string& work);  // W/bootstrap
std::string runtimeFolder(const std::string& work);    // W/runtime
std::string venvFolder(const std::string& work);       // W/.venv
std::string venvPython(const std::string& work);       // W/.venv/Scripts/python.exe or bin/python
std::string collectorProgramPath(const std::string& work);  // W/collector_v<version>(.exe)

// Value of an outside host setting: the environment variable if set and not empty, else the
// default, without a trailing slash.
std::string hostSetting(const char* variable, std::string_view fallback);

}  // namespace tallyfern::launcher
