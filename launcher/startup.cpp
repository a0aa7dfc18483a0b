#include "launcher/startup.h"

#include <cstring>
#include <exception>

#include "launcher/chromium.h"
#include "launcher/platform.h"
#include "launcher/platform/files.h"
#include "launcher/runtime.h"

namespace tallyfern::launcher {

namespace {

// True when the file holds exactly these bytes; read in pieces, as the program is large.
bool sameContent(const std::string& path, std::string_view content) {
    Result<std::uint64_t> size = fileSize(path);
    // A missing or unreadable file counts as different, which makes the caller write it. Comparing
    // sizes first avoids reading a file that cannot match.
    if (!size || size.value() != content.size()) return false;
    std::FILE* f = files::openForReading(path);
    if (!f) return false;
    char buf[65536];
    std::size_t offset = 0;
    bool same = true;
    while (same) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        // The bound is tested before memcmp, so a file that grew after its size was taken cannot
        // cause a read past content. For 100000 bytes the pieces are 65536 and 34464, and the next
        // read returns 0 and ends the loop.
        same = offset + n <= content.size() && std::memcmp(buf, content.data() + offset, n) == 0;
        offset += n;
    }
    // A read error or a file that ended early also leaves the loop with same still true; these two
    // tests turn both into a mismatch.
    same = same && !std::ferror(f) && offset == content.size();
    std::fclose(f);
    return same;
}

}  // namespace

Error writeCollectorProgram(const std::string& path, std::string_view program) {
    // A program retired at an earlier start goes once nothing runs it any more.
    const std::string retired = path + ".old";
    // Removal can fail while the old program is still running. That is ignored, and the next start
    // tries again.
    if (exists(retired)) (void)removeFile(retired);
    if (sameContent(path, program)) return Error();
    // A sibling in the same folder keeps the rename within one file system, and an interrupted
    // write leaves the real program untouched.
    const std::string temporary = path + ".tmp";
    // An executable program: it needs the execute bits where the file system has them.
    if (Error e = writeFileAll(temporary, program, 0755)) {
        (void)removeFile(temporary);
        return e;
    }
    Error renamed = renamePath(temporary, path);
    if (renamed) {
        // Windows refuses to replace a program that is running, but lets it be renamed away.
        if (!renamePath(path, retired)) renamed = renamePath(temporary, path);
    }
    if (renamed) {
        (void)removeFile(temporary);
        return renamed;
    }
    return Error();
}

std::vector<std::string> handOffEntries(const std::string& chromePath,
                                        const std::string& driverFolder) {
    return {"TALLYFERN_VERSION=" + std::string(VERSION),
            "TALLYFERN_PLATFORM=" + std::string(PLATFORM_ID),
            "TALLYFERN_CHROMIUM_EXE=" + chromePath, "TALLYFERN_PLAYWRIGHT_DRIVER=" + driverFolder};
}

Error handOff(const std::string& work, const std::string& program, const std::string& chromePath,
              const std::string& driverFolder) {
#ifdef _WIN32
    // Windows treats environment variable names as equal regardless of case, while POSIX systems
    // tell them apart. The merge has to follow the platform to recognise an entry that is already
    // set.
    const bool ignoreCase = true;
#else
    const bool ignoreCase = false;
#endif
    std::vector<std::string> environment = mergeEnvironment(
        platform().environment(), handOffEntries(chromePath, driverFolder), ignoreCase);
    return platform().startDetached(program, {}, work, environment);
}

Result<int> handOffCommand(const std::string& program, const std::string& chromePath,
                           const std::string& driverFolder, const std::vector<std::string>& args) {
#ifdef _WIN32
    const bool ignoreCase = true;
#else
    const bool ignoreCase = false;
#endif
    std::vector<std::string> environment = mergeEnvironment(
        platform().environment(), handOffEntries(chromePath, driverFolder), ignoreCase);
    return platform().runAttached(program, args, environment);
}

namespace {

// Prepares everything and starts the collector: its window (no arguments, answer 0) or a
// command (its exit code).
int sequence(std::string_view program, const std::vector<std::string>& args) {
    const bool command = !args.empty();
    const std::string work = workFolder();
    setLogPath(logFileFor(work));
    appendLog("=== start Tallyfern KAVO Collector %s ===", VERSION);

    if (Error e = makeDirs(work)) {
        messageBox(BOX_TITLE, "Не удалось создать рабочую папку:\n" + e.text(), MB_STYLE_ERROR);
        return COMMAND_FAILED;
    }
    const std::string collector = collectorProgramPath(work);
    if (Error e = writeCollectorProgram(collector, program)) {
        messageBox(BOX_TITLE, "Не удалось записать модуль программы:\n" + e.text(), MB_STYLE_ERROR);
        return COMMAND_FAILED;
    }
    Result<DedicatedRuntime> runtime = ensureDedicatedRuntime(work);
    if (!runtime) {
        messageBox(BOX_TITLE,
                   "Не удалось подготовить рабочее окружение Tallyfern.\n\nДиагностика:\n" +
                       logPath() + "\n\n" + runtime.error().text(),
                   MB_STYLE_ERROR);
        return COMMAND_FAILED;
    }
    Result<std::string> chrome = ensureManagedChromium(work);
    if (!chrome) {
        messageBox(BOX_TITLE,
                   "Не удалось подготовить собственный Chromium.\n\n" TALLYFERN_STAGE
                   " v" TALLYFERN_VERSION
                   " больше не "
                   "использует `python -m playwright install chromium`: браузер загружается и "
                   "распаковывается самим launcher.\n\nДиагностика:\n" +
                       logPath() + "\n\n" + chrome.error().text(),
                   MB_STYLE_ERROR);
        return COMMAND_FAILED;
    }
    if (command) {
        Result<int> code =
            handOffCommand(collector, chrome.value(), runtime.value().driverFolder, args);
        if (!code) {
            messageBox(BOX_TITLE,
                       "Не удалось запустить программу:\n" + code.error().text() +
                           "\n\nДиагностика:\n" + logPath(),
                       MB_STYLE_ERROR);
            return COMMAND_FAILED;
        }
        appendLog("collector command ended: %s", code.value());
        return code.value();
    }
    if (Error e = handOff(work, collector, chrome.value(), runtime.value().driverFolder)) {
        messageBox(
            BOX_TITLE,
            "Не удалось запустить программу:\n" + e.text() + "\n\nДиагностика:\n" + logPath(),
            MB_STYLE_ERROR);
        return 0;
    }
    appendLog("collector launched: %s", collector);
    return 0;
}

}  // namespace

int launcherMain(std::string_view program, const std::vector<std::string>& args) {
    setMessagesToStandardError(!args.empty());
    try {
        const int code = sequence(program, args);
        return args.empty() ? 0 : code;
    } catch (const std::exception& e) {
        // Nothing should throw here; if something does, the user still gets one box.
        messageBox(BOX_TITLE, std::string("Внутренняя ошибка launcher:\n") + e.what(),
                   MB_STYLE_ERROR);
    }
    return args.empty() ? 0 : COMMAND_FAILED;
}

}  // namespace tallyfern::launcher
