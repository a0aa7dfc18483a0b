/*
 * Keeps a virtual environment with pinned Python packages in working order and reports where
 * Playwright's driver lies. ensureDedicatedRuntime first tries the existing environment through
 * runtimeHealthy; if that fails, it removes the folder, gets a base interpreter from ensurePython,
 * creates the environment, installs the packages and checks again. The check is a Python program
 * run inside the environment, and parseHealthLine turns its one-line report into the driver folder
 * that callers receive.
 */
#include "launcher/runtime.h"

#include "launcher/platform.h"
#include "launcher/python.h"

namespace tallyfern::launcher {

namespace {
#ifdef _WIN32
constexpr const char* NODE_NAME = "node.exe";
#else
constexpr const char* NODE_NAME = "node";
#endif
}  // namespace

// Each problem raises an exception, so Python exits with a failure status before the final print.
// The version and node's file name are pasted into single-quoted Python literals, so neither may
// contain a quote or a backslash. openpyxl only has to import; its version is not compared.
std::string healthCheckProgram() {
    std::string node = NODE_NAME;
    return "import os, subprocess\n"
           "import openpyxl, playwright\n"
           "from importlib.metadata import version\n"
           "v = version('playwright')\n"
           "if v != '" +
           std::string(PLAYWRIGHT_VERSION) +
           "':\n"
           "    raise RuntimeError('playwright version=' + v)\n"
           "node = os.path.join(os.path.dirname(os.path.realpath(playwright.__file__)), "
           "'driver', '" +
           node +
           "')\n"
           "if not os.path.isfile(node):\n"
           "    raise RuntimeError('missing Playwright " +
           node +
           ": ' + node)\n"
           "r = subprocess.run([node, '--version'], capture_output=True, text=True, "
           "timeout=15)\n"
           "if r.returncode != 0:\n"
           "    raise RuntimeError('" +
           node +
           " failed: ' + (r.stderr or r.stdout))\n"
           "print(v, node, r.stdout.strip())\n";
}

// The playwright pin must equal PLAYWRIGHT_VERSION. If only one of them changes, the health check
// rejects every fresh installation. "--force-reinstall" replaces packages that are already
// present, including those left by a failed first attempt.
std::vector<std::string> pipInstallArguments() {
    return {"-m",
            "pip",
            "install",
            "--disable-pip-version-check",
            "--no-cache-dir",
            "--retries",
            "3",
            "--timeout",
            "60",
            "--force-reinstall",
            "playwright==1.62.0",
            "openpyxl==3.1.5"};
}

RuntimeHealth parseHealthLine(const std::string& line) {
    RuntimeHealth health;
    health.line = line;
    // The outer two spaces delimit the path, so inner ones survive. In "1.62.0 /a b/node v22.0.0"
    // they are at 6 and 16, and substr(7, 9) gives "/a b/node". With fewer than two spaces the
    // path and the folder stay empty.
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first != std::string::npos && last != std::string::npos && last > first)
        health.nodePath = line.substr(first + 1, last - first - 1);
    if (!health.nodePath.empty()) health.driverFolder = parentPath(health.nodePath);
    return health;
}

Result<RuntimeHealth> runtimeHealthy(const std::string& python) {
    if (!isUsablePython(python)) return Error("python.exe не запускается");
    // The report is the last line of standard output; warnings go to standard error.
    Result<std::string> report = valueHidden(python, {"-c", healthCheckProgram()});
    if (!report) return report.error();
    RuntimeHealth health = parseHealthLine(report.value());
    // The collector is handed this folder; one that is not there would only fail later, inside
    // the collector, with no word about the runtime.
    if (!dirExists(health.driverFolder))
        return errorf("папка драйвера Playwright не найдена: %s (проверка сообщила: %s)",
                      health.driverFolder, report.value());
    appendLog("runtime health OK: %s", report.value());
    return health;
}

Error ensurePip(const std::string& python) {
    // A working pip is left as it is. Otherwise ensurepip, part of Python's standard library,
    // installs the copy bundled with the interpreter.
    if (outputHidden(python, {"-m", "pip", "--version"})) return Error();
    appendLog("pip missing/broken, running ensurepip");
    return runHidden(python, {"-m", "ensurepip", "--upgrade"});
}

Error installRuntimeDeps(const std::string& python) {
    if (Error e = ensurePip(python)) return e;
    // Negated, because an empty Error means success: the first clean run ends the function.
    if (!runHidden(python, pipInstallArguments())) return Error();
    appendLog(
        "dependency install first attempt failed; refreshing pip via ensurepip and retrying once");
    (void)runHidden(python, {"-m", "ensurepip", "--upgrade"});
    // The ensurepip result above is ignored, since this second run alone decides what the caller
    // gets.
    return runHidden(python, pipInstallArguments());
}

Result<DedicatedRuntime> ensureDedicatedRuntime(const std::string& work) {
    const std::string venv = venvFolder(work);
    const std::string python = venvPython(work);
    if (exists(python)) {
        Result<RuntimeHealth> health = runtimeHealthy(python);
        // A healthy environment ends the work here, with no search for a base Python and no
        // installation.
        if (health) return DedicatedRuntime{python, health.value().driverFolder};
        appendLog("existing .venv is unhealthy and will be rebuilt: %v", health.error());
        // Failing to delete is fatal, as the new environment would otherwise be built over the
        // damaged one.
        if (Error e = removeAll(venv))
            return errorf("не удалось удалить повреждённое рабочее окружение %s: %w", venv, e);
    }

    Result<std::string> base = ensurePython();
    if (!base) return base.error();
    appendLog("creating isolated .venv from %s", base.value());

    // A failed attempt may leave a partial folder, so it is cleared before the single retry. Only
    // the second error is reported.
    if (Error e = runHidden(base.value(), {"-m", "venv", venv})) {
        (void)removeAll(venv);
        if (Error again = runHidden(base.value(), {"-m", "venv", venv}))
            return errorf("не удалось создать чистое рабочее окружение: %w", again);
    }
    if (!isUsablePython(python))
        return Error("созданное рабочее окружение не содержит рабочий python.exe");
    if (Error e = installRuntimeDeps(python))
        return errorf("не удалось установить компоненты в чистое окружение: %w", e);
    // This is more than a final test: the driver folder in the result comes from its report.
    Result<RuntimeHealth> health = runtimeHealthy(python);
    if (!health) return errorf("новое окружение не прошло проверку Playwright: %w", health.error());
    return DedicatedRuntime{python, health.value().driverFolder};
}

}  // namespace tallyfern::launcher
