// The retrying download procedure and its installer instance. The browser archive instance
// builds on downloadProcedure with its own lines and validation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

struct DownloadPlan {
    std::vector<std::string> addresses;  // tried in order
    int attempts = 0;                    // per address
    std::string destination;             // D; the temporary is D + ".part"
    int timeoutSeconds = 0;              // per whole exchange
    // A body past this many bytes stops the copy with an error (0: no limit); a copy failure,
    // so the next attempt follows at once.
    std::uint64_t maxBytes = 0;
    const char* attemptLine = "";     // "%d/%d: %s": attempt, attempts, address
    const char* errorLine = "";       // "%v": no response
    const char* noAttemptError = "";  // empty list or attempts below 1
    // Checks the finished temporary file (bytes copied given); on failure it logs its own
    // validation line and gives the error. The temporary is then deleted.
    std::function<Error(const std::string& temporary, std::uint64_t bytes)> validate;
    // Logs the success line once the temporary has become the destination.
    std::function<void(const std::string& destination, std::uint64_t bytes)> onSuccess;
};

// Runs the procedure through platform().http() and platform().sleep(): ".part" temporary,
// pauses of 2 x i seconds after failed requests (also after the last), validation, rename.
Error downloadProcedure(const DownloadPlan& plan);

// ---- the installer instance ------------------------------------------------------------------

inline constexpr const char* PYTHON_INSTALLER_NAME = "python-3.12.10-amd64.exe";
inline constexpr const char* PYTHON_INSTALLER_PATH = "/ftp/python/3.12.10/python-3.12.10-amd64.exe";
inline constexpr std::uint64_t PYTHON_INSTALLER_SIZE = 26964224;
inline constexpr const char* PYTHON_INSTALLER_MD5 = "5eddb0b6f12c852725de071ae681dde4";
inline constexpr int PYTHON_DOWNLOAD_TIMEOUT = 300;
inline constexpr const char* PYTHON_SITE_NAME = "python.org";

// https://www.python.org unless TALLYFERN_PYTHON_DOWNLOAD_ORIGIN says otherwise.
std::string pythonDownloadOrigin();
std::string pythonInstallerUrl();

// Size and MD5 of an installer file against the expected values.
Error verifyInstallerFile(const std::string& path, std::uint64_t size, std::string_view md5);
// verifyInstallerFile with the official installer's size and digest.
Error verifyPythonInstaller(const std::string& path);

// The installer instance: one address, the given attempts, verification as validation.
Error downloadWithRetries(const std::string& url, const std::string& destination, int attempts);
// The same against other expected values (the official ones above are the default).
Error downloadInstallerWithRetries(const std::string& url, const std::string& destination,
                                   int attempts, std::uint64_t size, std::string_view md5);

}  // namespace tallyfern::launcher
