// The start-up sequence and the hand-off to the collector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

// The collector program this launcher carries (defined by the launcher executable's build).
std::string_view carriedCollector();

// Writes the program unless the file already holds exactly these bytes; a changed program goes
// through a temporary sibling and a rename, so a running collector never blocks the start.
Error writeCollectorProgram(const std::string& path, std::string_view program);

// The three entries of the hand-off and the driver folder, in this order.
std::vector<std::string> handOffEntries(const std::string& chromePath,
                                        const std::string& driverFolder);

// Starts the collector: working folder W, the launcher's environment plus the entries,
// standard streams on the null device, not awaited.
Error handOff(const std::string& work, const std::string& program, const std::string& chromePath,
              const std::string& driverFolder);

// The whole sequence; always 0.
int launcherMain(std::string_view program);

}  // namespace tallyfern::launcher
