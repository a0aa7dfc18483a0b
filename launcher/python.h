// Base Python: finding a usable interpreter, or installing the official one privately, with the
// Windows Package Manager as the fallback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/download.h"
#include "launcher/foundation.h"

namespace tallyfern::launcher {

inline constexpr const char* PYTHON_NOTICE =
    "Первый запуск: рабочий Python не найден. Tallyfern загрузит официальный Python 3.12.10 с "
    "python.org и установит его только в свою рабочую папку. Права администратора не требуются.";

// Which rules apply: Windows (fixed per-user installations, py.exe, python.exe, the official
// installer, winget) or POSIX (the private Python, then python3.12 and python3 on the PATH).
// Both sets are plain logic over the platform layer, so both are tested everywhere.
struct PythonRules {
    bool windows = false;
    // What the installer file must be; the official installer's values unless a test says
    // otherwise.
    std::uint64_t installerSize = PYTHON_INSTALLER_SIZE;
    std::string installerMd5 = PYTHON_INSTALLER_MD5;
};
PythonRules nativePythonRules();

// The private runtime folder and its interpreter (runtime/Python312, python.exe or bin/python3).
std::string privatePythonFolder();
std::string privatePythonPath(const PythonRules& rules = nativePythonRules());
// The cached installer in the bootstrap folder.
std::string cachedInstallerPath();

// The fixed candidate paths, in search order (the private Python first).
std::vector<std::string> fixedPythonCandidates(const PythonRules& rules = nativePythonRules());

// The installer's arguments in order, for the private Python folder.
std::vector<std::string> installerArguments(const std::string& targetDir);
// winget's arguments in order.
std::vector<std::string> wingetArguments();

// The usability probe: the file exists, prints an existing sys.executable, answers --version.
bool isUsablePython(const std::string& path);
// The first usable candidate, or "Python не найден".
Result<std::string> findBasePython(const PythonRules& rules = nativePythonRules());
// The private installation: cached or downloaded installer, silent run, fifteen checks.
Result<std::string> installPrivatePython(const PythonRules& rules = nativePythonRules());
// A base Python from the candidates, the private installation or winget.
Result<std::string> ensurePython(const PythonRules& rules = nativePythonRules());

}  // namespace tallyfern::launcher
