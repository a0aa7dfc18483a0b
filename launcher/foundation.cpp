#include "launcher/foundation.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/utf8.h"
#include "launcher/fs_path.h"
#include "launcher/platform.h"
#include "launcher/platform/files.h"

namespace tallyfern::launcher {

namespace fs = std::filesystem;

// ---- errors and formatting -------------------------------------------------------------------

struct Error::State {
    // For a wrapped error this already includes the cause's text, so printing one error shows the
    // whole chain.
    std::string text;
    // Error can be a member of its own State because it holds only a pointer to it. The state is
    // const once shared, so copies of an Error can point to the same one.
    Error cause;
};

// Failure is decided by the state's presence, not by its text: an Error built from "" still counts
// as failed.
Error::Error(std::string text) : state_(std::make_shared<State>(State{std::move(text), {}})) {}

Error Error::cause() const {
    return state_ ? state_->cause : Error();
}

const std::string& Error::text() const {
    // Gives the success case something lasting to refer to. In the other case the reference lives
    // only as long as some Error still shares the state.
    static const std::string empty;
    return state_ ? state_->text : empty;
}

// Does not combine the texts; the caller passes one that already contains the cause's, as
// errorList does.
Error Error::wrapping(std::string text, Error cause) {
    Error e;
    e.state_ = std::make_shared<State>(State{std::move(text), std::move(cause)});
    return e;
}

namespace {

std::string plain(const FormatArg& arg) {
    const auto& v = arg.value();
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<long long>(&v)) return std::to_string(*i);
    return std::get<Error>(v).text();
}

// Walks the format once, taking one argument per verb. The verb is not checked against the
// argument's type: %d with a string prints the string, and surplus arguments are ignored. wrapped
// may be null, in which case %w only prints.
std::string formatImpl(std::string_view format, std::initializer_list<FormatArg> args,
                       Error* wrapped) {
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A lone percent sign at the very end is ordinary text, so "50%" comes out unchanged. The
        // check also guarantees that format[i] below exists after the increment.
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        ++i;
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        bool zero = false;
        // A leading zero selects the fill character and is not part of the width. For "%04x" with
        // 10, zero becomes true, width becomes 4, the piece is "a" and the output is "000a".
        if (format[i] == '0') {
            zero = true;
            ++i;
        }
        std::size_t width = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
            width = width * 10 + static_cast<std::size_t>(format[i++] - '0');
        // The format ended inside a specification such as "%04"; the fragment is dropped.
        if (i >= format.size()) break;
        char verb = format[i];
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& arg = *next++;
        std::string piece;
        if (verb == 'x') {
            if (auto n = std::get_if<long long>(&arg.value())) {
                char buf[32];
                // The cast prints a negative number as its 64-bit two's complement: -1 gives
                // sixteen f digits.
                std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*n));
                piece = buf;
            } else {
                piece = plain(arg);
            }
        } else {
            piece = plain(arg);
            // Only the first %w argument that holds a real error becomes the cause; an empty Error
            // leaves the place open for a later one.
            if (verb == 'w' && wrapped && !*wrapped) {
                if (auto e = std::get_if<Error>(&arg.value())) *wrapped = *e;
            }
        }
        // Width counts bytes, not characters, so a Cyrillic letter in UTF-8 uses up two. Longer
        // pieces are never cut.
        if (piece.size() < width) piece.insert(0, width - piece.size(), zero ? '0' : ' ');
        out += piece;
    }
    return out;
}

}  // namespace

std::string formatText(std::string_view format, std::initializer_list<FormatArg> args) {
    return formatImpl(format, args, nullptr);
}

Error errorList(std::string_view format, std::initializer_list<FormatArg> args) {
    Error cause;
    std::string text = formatImpl(format, args, &cause);
    // Without a failed %w argument the result is a plain Error, which is still a failure.
    return cause ? Error::wrapping(std::move(text), cause) : Error(std::move(text));
}

// ---- file system -----------------------------------------------------------------------------

namespace {

// Paths reach the library only through this non-throwing conversion; a path that is not
// UTF-8 ends in an ordinary error (EILSEQ) of the operation.
bool toFs(const std::string& path, fs::path& out) {
    std::optional<fs::path> converted = fsPathFromUtf8(path);
    if (!converted) {
        errno = EILSEQ;
        return false;
    }
    out = std::move(*converted);
    return true;
}

Error notUtf8(const std::string& op, const std::string& path) {
    return Error(op + " " + notUtf8PathText(path));
}

Error fsError(const std::string& op, const std::string& path, const std::error_code& ec) {
    return Error(op + " " + path + ": " + ec.message());
}

}  // namespace

bool exists(const std::string& path) {
    fs::path p;
    if (path.empty() || !toFs(path, p)) return false;
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A query error counts as "not there", so false does not prove that the path is free.
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool dirExists(const std::string& path) {
    fs::path p;
    if (path.empty() || !toFs(path, p)) return false;
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::is_directory(st);
}

Result<std::uint64_t> fileSize(const std::string& path) {
    fs::path p;
    if (!toFs(path, p)) return notUtf8("stat", path);
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return fsError("stat", path, ec);
    return static_cast<std::uint64_t>(size);
}

Error makeDirs(const std::string& path) {
    // An empty path means there is nothing to create and counts as success.
    if (path.empty()) return Error();
    if (dirExists(path)) return Error();
    fs::path p;
    // The converted path is not used further; the conversion only rejects text that is not UTF-8
    // before the platform call gets the original string.
    if (!toFs(path, p)) return notUtf8("mkdir", path);
    std::string failed = files::makeDirectories(path);
    if (!failed.empty()) return Error("mkdir " + path + ": " + failed);
    return Error();
}

Error removeAll(const std::string& path) {
    fs::path p;
    if (!toFs(path, p)) return notUtf8("remove", path);
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return fsError("remove", path, ec);
    return Error();
}

Error removeFile(const std::string& path) {
    fs::path p;
    if (!toFs(path, p)) return notUtf8("remove", path);
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return fsError("remove", path, ec);
    return Error();
}

Error renamePath(const std::string& from, const std::string& to) {
    fs::path source;
    fs::path target;
    // Both names are checked before anything is touched, so the error names the one that is not
    // UTF-8.
    if (!toFs(from, source)) return notUtf8("rename", from);
    if (!toFs(to, target)) return notUtf8("rename", to);
    std::string failed = files::renameReplacing(from, to);
    if (!failed.empty()) return Error("rename " + from + " " + to + ": " + failed);
    return Error();
}

Error writeFileAll(const std::string& path, std::string_view content, unsigned mode) {
    std::FILE* f = files::openForWriting(path, false, mode);
    if (!f) return Error("open " + path + ": " + std::generic_category().message(errno));
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // Saved at once because fclose may overwrite errno.
    int err = errno;
    // fclose runs in every case, as it is the left operand. Its failure counts too, since buffered
    // bytes may reach the disk only now, but an earlier write error keeps priority.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return Error("write " + path + ": " + std::generic_category().message(err));
    return Error();
}

Result<std::string> readFileAll(const std::string& path) {
    std::FILE* f = files::openForReading(path);
    if (!f) return Error("open " + path + ": " + std::generic_category().message(errno));
    std::string data;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // Data read before the error is discarded, so a caller never gets a shortened file as a
    // success.
    if (failed) return Error("read " + path + ": I/O error");
    return data;
}

std::string joinPath(std::string_view a, std::string_view b) {
    // An empty first part adds no separator, so a relative name does not turn into one starting at
    // the root.
    if (a.empty()) return std::string(b);
    std::string out(a);
    // Either slash counts as already separated, so "a/" and "b" give "a/b" on both platforms. The
    // start of b is not examined.
    if (out.back() != '/' && out.back() != '\\') out += PATH_SEPARATOR;
    out += b;
    return out;
}

std::string parentPath(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    // A bare file name lies in the current folder, and "." lets makeDirs succeed without creating
    // anything.
    if (pos == std::string_view::npos) return ".";
    // Keeps the root: "/x" gives "/", where the general case would give an empty string.
    if (pos == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, pos));
}

// ---- bootstrap log ---------------------------------------------------------------------------

namespace {
std::string& logPathValue() {
    // Created on first use, so logging does not depend on the order in which static objects are
    // set up. No lock guards it, so the path should be set before other threads log.
    static std::string value;
    return value;
}
}  // namespace

void setLogPath(std::string path) {
    logPathValue() = std::move(path);
}
const std::string& logPath() {
    return logPathValue();
}

void appendLogLine(const std::string& message) {
    const std::string& path = logPath();
    if (path.empty()) return;
    (void)makeDirs(parentPath(path));
    std::FILE* f = files::openForWriting(path, true, 0644);
    // Covers a failed makeDirs as well, which is why its result can be ignored above.
    if (!f) return;
    // Unbuffered, so the whole line goes out in one write even when it is longer than a
    // stream buffer; lines of two launchers at once then never interleave.
    std::setvbuf(f, nullptr, _IONBF, 0);
    // Timestamp, message and line break are joined first, because the single write described above
    // needs the whole line in one buffer.
    std::string line = platform().localTimestamp() + " " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

// ---- message boxes ---------------------------------------------------------------------------

namespace {
std::string jsonString(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}
}  // namespace

// Adds no quotes around title and text itself, so append_json_string has to supply them together
// with the escaping.
std::string messageJsonLine(std::string_view title, std::string_view text, unsigned style) {
    return "{\"style\":" + std::to_string(style) + ",\"title\":" + jsonString(title) +
           ",\"text\":" + jsonString(text) + "}";
}

namespace {
bool messagesToStandardError = false;
}  // namespace

void setMessagesToStandardError(bool on) {
    messagesToStandardError = on;
}

void messageBox(std::string_view title, std::string_view text, unsigned style) {
    if (messagesToStandardError) {
        // A command started from a script or a scheduler: no box waits for anybody there.
        platform().writeError(std::string(title) + ": " + std::string(text) + "\n");
        return;
    }
    std::string sink = platform().getenv("TALLYFERN_MESSAGE_LOG");
    if (!sink.empty()) {
        // Boxes go to a file so that unattended runs never block on a modal box.
        if (std::FILE* f = files::openForWriting(sink, true, 0644)) {
            std::string line = messageJsonLine(title, text, style) + "\n";
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
        return;
    }
    platform().showMessageBox(std::string(title), std::string(text), style);
}

// ---- hidden child processes ------------------------------------------------------------------

std::string trimSpace(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(ws);
    if (begin == std::string_view::npos) return "";
    auto end = text.find_last_not_of(ws);
    // Both positions are inclusive, hence the + 1: for "  a b\r\n" begin is 2 and end is 4, giving
    // the three characters "a b". The end search cannot fail once a first character was found.
    return std::string(text.substr(begin, end - begin + 1));
}

// For log lines and error texts only. Nothing is quoted, so an argument with spaces cannot be told
// from two; the child itself is started from the vector.
std::string joinArgs(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

namespace {

// Turns an outcome into an Error, empty for exit code 0. A child that never started is handled
// first, as its exit code says nothing. On Windows the unsigned cast makes 0xC0000005 appear as
// 3221225477 instead of a negative number.
Error processCause(const ProcessOutcome& outcome) {
    if (!outcome.started) return Error(outcome.startError);
#ifdef _WIN32
    // Windows exit codes are unsigned 32-bit values (0xC0000005 and the like).
    if (outcome.exitCode != 0)
        return errorf("exit status %d", static_cast<std::uint32_t>(outcome.exitCode));
#else
    if (outcome.exitCode != 0) return errorf("exit status %d", outcome.exitCode);
#endif
    return Error();
}

Error commandError(const std::string& command, const std::vector<std::string>& args,
                   const Error& cause, const std::string& output) {
    // The %w keeps the bare cause reachable through cause(), while the text adds the command line
    // in front and the child's output below.
    return errorf("%s %s: %w\n%s", command, joinArgs(args), cause, output);
}

}  // namespace

Error runHidden(const std::string& command, const std::vector<std::string>& args) {
    // Written before the child starts, so a child that hangs still leaves a trace in the log.
    appendLog("RUN %s %s", command, joinArgs(args));
    ProcessOutcome outcome = platform().runCaptured(command, args, CaptureStreams::Joined);
    if (!outcome.output.empty()) appendLog("OUTPUT %s", trimSpace(outcome.output));
    Error cause = processCause(outcome);
    if (cause) {
        // Logs the cause alone, because the output already has its own line; the returned error
        // carries both, with the output untrimmed.
        appendLog("ERROR %v", cause);
        return commandError(command, args, cause, outcome.output);
    }
    return Error();
}

Result<std::string> outputHidden(const std::string& command, const std::vector<std::string>& args) {
    ProcessOutcome outcome = platform().runCaptured(command, args, CaptureStreams::Joined);
    Error cause = processCause(outcome);
    if (cause) return commandError(command, args, cause, outcome.output);
    return trimSpace(outcome.output);
}

Result<std::string> valueHidden(const std::string& command, const std::vector<std::string>& args) {
    ProcessOutcome outcome = platform().runCaptured(command, args, CaptureStreams::Separate);
    Error cause = processCause(outcome);
    if (cause) return commandError(command, args, cause, outcome.output);
    // A child that succeeds but prints nothing gives an empty string, not an error, so callers
    // that need a value must check for it.
    return lastNonEmptyLine(outcome.standardOutput);
}

// Searches from the end, cutting off one line per round. For "v1\npath\r\n\n" the first two rounds
// see empty lines, and the third sees "path\r" and returns "path".
std::string lastNonEmptyLine(std::string_view text) {
    while (!text.empty()) {
        auto cut = text.find_last_of('\n');
        std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
        std::string trimmed = trimSpace(line);
        if (!trimmed.empty()) return trimmed;
        // No line break left means this was the first line, and it was blank.
        if (cut == std::string_view::npos) break;
        text = text.substr(0, cut);
    }
    return "";
}

// ---- work folder -----------------------------------------------------------------------------

std::string windowsLocalAppData(std::string_view localAppData, std::string_view userProfile) {
    if (!localAppData.empty()) return std::string(localAppData);
    if (!userProfile.empty()) {
        std::string out(userProfile);
        // Uses a literal backslash instead of PATH_SEPARATOR, so the result is the same on any
        // platform. A profile of "D:\" gives "D:\AppData\Local" without a doubled separator.
        if (out.back() != '\\' && out.back() != '/') out += '\\';
        return out + "AppData\\Local";
    }
    return ".";
}

std::string posixDataHome(std::string_view xdgDataHome, std::string_view home) {
    if (!xdgDataHome.empty()) return std::string(xdgDataHome);
    if (!home.empty()) {
        std::string out(home);
        // Only "/" counts here, because a backslash is an ordinary file name character on POSIX
        // systems. A home of "/" gives "/.local/share".
        if (out.back() != '/') out += '/';
        return out + ".local/share";
    }
    return ".";
}

std::string localAppData() {
#ifdef _WIN32
    return windowsLocalAppData(platform().getenv("LOCALAPPDATA"), platform().getenv("USERPROFILE"));
#else
    return posixDataHome(platform().getenv("XDG_DATA_HOME"), platform().getenv("HOME"));
#endif
}

std::string workFolder() {
    // The environment is read again on each call, so the result follows a change of the variables.
    // If none is set, the folder is relative to the current one.
    return joinPath(localAppData(), WORK_FOLDER_NAME);
}

std::string logFileFor(const std::string& work) {
    // Only builds the name; log lines go there once it is passed to setLogPath.
    return joinPath(work, "logs", "bootstrap.log");
}
std::string bootstrapFolder(const std::string& work) {
    return joinPath(work, "bootstrap");
}
std::string runtimeFolder(const std::string& work) {
    return joinPath(work, "runtime");
}
std::string venvFolder(const std::string& work) {
    return joinPath(work, ".venv");
}

// Follows the virtual environment layout of each platform and does not check that the interpreter
// exists.
std::string venvPython(const std::string& work) {
#ifdef _WIN32
    return joinPath(venvFolder(work), "Scripts", "python.exe");
#else
    return joinPath(venvFolder(work), "bin", "python");
#endif
}

std::string collectorProgramPath(const std::string& work) {
    // The version is part of the name, so programs of different versions do not overwrite each
    // other.
    return joinPath(work, std::string(COLLECTOR_PROGRAM_NAME) + std::string(EXE_SUFFIX));
}

std::string hostSetting(const char* variable, std::string_view fallback) {
    std::string value = trimSpace(platform().getenv(variable));
    // The fallback is chosen before the slashes are stripped, so it loses its trailing ones too:
    // "host//" becomes "host" from either source. A value made only of slashes ends up empty
    // rather than as the fallback.
    if (value.empty()) value = std::string(fallback);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace tallyfern::launcher
