/*
 * Finds a working base Python interpreter, or makes one available, and hands back its path.
 * ensurePython runs the attempts in order: findBasePython searches known places and the PATH,
 * installPrivatePython puts the official build in the launcher's own folder, and winget comes
 * last, followed by a new search. The same PythonRules value travels through these steps and picks
 * the Windows or POSIX branch. A path is returned only after isUsablePython has run that
 * interpreter.
 */
#include "launcher/python.h"

#include "launcher/download.h"
#include "launcher/platform.h"

namespace tallyfern::launcher {

namespace {
const std::vector<std::string> PRINT_EXECUTABLE = {"-c", "import sys; print(sys.executable)"};
constexpr int POST_INSTALL_CHECKS = 15;
constexpr int WINGET_SEARCHES = 10;
}  // namespace

PythonRules nativePythonRules() {
    PythonRules rules;
#ifdef _WIN32
    rules.windows = true;
#endif
    return rules;
}

std::string privatePythonFolder() {
    return joinPath(runtimeFolder(workFolder()), "Python312");
}

std::string privatePythonPath(const PythonRules& rules) {
    if (rules.windows) return joinPath(privatePythonFolder(), "python.exe");
    return joinPath(privatePythonFolder(), "bin", "python3");
}

std::string cachedInstallerPath() {
    return joinPath(bootstrapFolder(workFolder()), PYTHON_INSTALLER_NAME);
}

// The order is a preference, since findBasePython stops at the first usable entry. Windows gets
// four paths, with 3.12 before 3.13 and 3.11; elsewhere the private interpreter is the only one.
std::vector<std::string> fixedPythonCandidates(const PythonRules& rules) {
    std::vector<std::string> out = {privatePythonPath(rules)};
    if (rules.windows) {
        std::string programs = joinPath(localAppData(), "Programs", "Python");
        for (const char* version : {"Python312", "Python313", "Python311"})
            out.push_back(joinPath(programs, version, "python.exe"));
    }
    return out;
}

// Zeros for PrependPath, AppendPath, AssociateFiles and Shortcuts keep this copy from becoming the
// user's default Python. Include_pip and Include_tcltk must stay 1, because installPrivatePython
// afterwards imports both pip and tkinter and fails without them.
std::vector<std::string> installerArguments(const std::string& targetDir) {
    return {"/quiet",          "InstallAllUsers=0", "TargetDir=" + targetDir,
            "PrependPath=0",   "AppendPath=0",      "AssociateFiles=0",
            "Shortcuts=0",     "Include_doc=0",     "Include_debug=0",
            "Include_dev=1",   "Include_exe=1",     "Include_launcher=0",
            "Include_lib=1",   "Include_pip=1",     "Include_symbols=0",
            "Include_tcltk=1", "Include_test=0",    "Include_tools=1"};
}

// The process runs hidden, so nobody could answer a prompt; the two accept flags agree to the
// terms in advance. "-e" demands an exact match of the package id.
std::vector<std::string> wingetArguments() {
    return {"install",
            "-e",
            "--id",
            "Python.Python.3.12",
            "--silent",
            "--accept-package-agreements",
            "--accept-source-agreements"};
}

bool isUsablePython(const std::string& path) {
    if (path.empty() || !exists(path)) return false;
    // A file that exists may still not start, so the interpreter is run and must name an
    // executable that is itself on disk.
    Result<std::string> executable = valueHidden(path, PRINT_EXECUTABLE);
    if (!executable || executable.value().empty() || !exists(executable.value())) return false;
    return outputHidden(path, {"--version"}).ok();
}

Result<std::string> findBasePython(const PythonRules& rules) {
    for (const auto& candidate : fixedPythonCandidates(rules)) {
        if (isUsablePython(candidate)) {
            appendLog("usable base Python: %s", candidate);
            return candidate;
        }
    }
    if (rules.windows) {
        std::string py = platform().findOnPath("py.exe");
        if (!py.empty()) {
            for (const char* selector : {"-3.12", "-3"}) {
                std::vector<std::string> args = {selector};
                // The selector has to come before "-c", as py.exe reads it to choose a version:
                // {"-3.12", "-c", "import sys; print(sys.executable)"}.
                args.insert(args.end(), PRINT_EXECUTABLE.begin(), PRINT_EXECUTABLE.end());
                Result<std::string> selected = valueHidden(py, args);
                // What is returned is the interpreter that py.exe reported, not py.exe itself, so
                // later calls need no selector.
                if (selected && isUsablePython(selected.value())) return selected.value();
            }
        }
        std::string python = platform().findOnPath("python.exe");
        if (!python.empty() && isUsablePython(python)) return python;
    } else {
        for (const char* name : {"python3.12", "python3"}) {
            std::string python = platform().findOnPath(name);
            if (!python.empty() && isUsablePython(python)) return python;
        }
    }
    return Error("Python не найден");
}

Result<std::string> installPrivatePython(const PythonRules& rules) {
    const std::string python = privatePythonPath(rules);
    // An earlier private installation is reused before the platform check, so this also works
    // where no installer exists.
    if (isUsablePython(python)) return python;
    if (!rules.windows)
        return Error(
            "официальный установщик Python 3.12.10 есть только для Windows; установите "
            "Python 3.12 (python3.12 или python3 в PATH)");

    const std::string installer = cachedInstallerPath();
    if (exists(installer)) {
        if (Error invalid =
                verifyInstallerFile(installer, rules.installerSize, rules.installerMd5)) {
            appendLog("cached installer invalid: %v", invalid);
            (void)removeFile(installer);
        }
    }
    if (!exists(installer)) {
        messageBox(BOX_TITLE, PYTHON_NOTICE, MB_STYLE_INFO);
        if (Error failed = downloadInstallerWithRetries(pythonInstallerUrl(), installer, 3,
                                                        rules.installerSize, rules.installerMd5))
            return errorf("не удалось скачать официальный Python с %s: %w", PYTHON_SITE_NAME,
                          failed);
    }

    const std::string folder = privatePythonFolder();
    // A folder whose interpreter does not work is cleared first, so that the installer does not
    // meet leftovers. A failed removal is not fatal here; the checks after the installation
    // decide.
    if (dirExists(folder) && !isUsablePython(python)) (void)removeAll(folder);

    // An Error tests true when it holds a failure, whereas a Result tests true when it holds a
    // value.
    if (Error failed = runHidden(installer, installerArguments(folder)))
        return errorf("официальный установщик Python завершился с ошибкой: %w", failed);

    // The installer may return before the interpreter answers; give it up to fifteen seconds.
    for (int check = 0; check < POST_INSTALL_CHECKS; ++check) {
        // This asks for more than isUsablePython does: tkinter and pip must import too, or the
        // loop waits a second and tries again.
        if (isUsablePython(python) &&
            outputHidden(python, {"-c", "import tkinter, pip; print('ok')"}).ok())
            return python;
        platform().sleep(1);
    }
    return Error("Python был установлен, но рабочий интерпретатор не прошёл проверку");
}

Result<std::string> ensurePython(const PythonRules& rules) {
    if (Result<std::string> found = findBasePython(rules)) return found;
    Result<std::string> installed = installPrivatePython(rules);
    if (installed) return installed;
    // Kept because the final message reports this cause next to the winget one.
    const Error primary = installed.error();
    appendLog("direct Python bootstrap failed: %v", primary);

    // This text stands when winget is not found or the rules are not Windows; otherwise the winget
    // branch replaces it with the actual failure.
    Error fallback("Windows Package Manager недоступен");
    std::string winget = rules.windows ? platform().findOnPath("winget.exe") : "";
    if (!winget.empty()) {
        appendLog("fallback to winget");
        if (Error failed = runHidden(winget, wingetArguments())) {
            fallback = failed;
        } else {
            // A zero exit from winget gives no path, so the whole search is repeated, up to ten
            // times with a second between rounds.
            for (int search = 0; search < WINGET_SEARCHES; ++search) {
                if (Result<std::string> found = findBasePython(rules)) return found;
                platform().sleep(1);
            }
            fallback = Error("winget завершился успешно, но Python не найден");
        }
    }
    appendLog("winget fallback failed: %v", fallback);
    return errorf(
        "не удалось автоматически подготовить Python.\n\nОсновной способ (официальный %s): "
        "%v\n\nРезервный способ (Windows Package Manager): %v\n\nДиагностика сохранена:\n%s",
        PYTHON_SITE_NAME, primary, fallback, logPath());
}

}  // namespace tallyfern::launcher
