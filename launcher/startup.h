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

// Runs the collector with a command's arguments in the foreground: the launcher's working
// folder, standard streams and console, the launcher's environment plus the entries. Gives the
// collector's exit code.
Result<int> handOffCommand(const std::string& program, const std::string& chromePath,
                           const std::string& driverFolder, const std::vector<std::string>& args);

// The collector's code for a launcher that could not prepare or start it ("failure").
inline constexpr int COMMAND_FAILED = 1;

// The whole sequence. Without arguments the collector's window is started and the answer is
// always 0; with arguments (a command) the boxes become lines on standard error, the collector
// runs the command in the foreground and its exit code is the answer.
int launcherMain(std::string_view program, const std::vector<std::string>& args = {});

}  // namespace tallyfern::launcher
