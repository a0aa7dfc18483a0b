// The dedicated runtime: a virtual environment in the work folder with the pinned packages,
// checked at every start and rebuilt when unhealthy.
#pragma once

#include <string>
#include <vector>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

inline constexpr const char* PLAYWRIGHT_VERSION = "1.62.0";

// The Python program of the runtime health check, passed after "-c". It prints one line:
// Playwright's version, the driver's node path and node's version.
std::string healthCheckProgram();

// pip's installation arguments in order.
std::vector<std::string> pipInstallArguments();

// What a passed health check reported.
struct RuntimeHealth {
    std::string line;          // the whole output line
    std::string nodePath;      // the driver's node program
    std::string driverFolder;  // the folder that holds it
};

// Splits the health check's line "<version> <node path> <node version>"; the node path may
// itself contain spaces.
RuntimeHealth parseHealthLine(const std::string& line);

Result<RuntimeHealth> runtimeHealthy(const std::string& python);
Error ensurePip(const std::string& python);
Error installRuntimeDeps(const std::string& python);

struct DedicatedRuntime {
    std::string python;        // the environment's interpreter
    std::string driverFolder;  // Playwright's driver folder inside it
};

// Uses a healthy environment, or deletes an unhealthy one and creates it anew.
Result<DedicatedRuntime> ensureDedicatedRuntime(const std::string& work);

}  // namespace tallyfern::launcher
