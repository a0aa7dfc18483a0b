/*
 * Builds the platform id: get_platform_id asks the operating system for its names, and
 * platform_id_for maps them by text alone.
 */
#include "collector/core/identity.h"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace tallyfern {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string platform_id_for(std::string_view system, std::string_view machine) {
    const std::string sys = lower(system);
    const std::string mach = lower(machine);
    const bool arm = mach == "arm64" || mach == "aarch64";
    // A machine that is not ARM64 counts as x64 here, even an empty name. Other systems keep
    // theirs: "Linux" with "x86_64" gives "linux_x86_64".
    if (sys == "windows") return arm ? "windows_arm64" : "windows_x64";
    if (sys == "darwin" || sys == "macos") return arm ? "macos_arm64" : "macos_x64";
    return (sys.empty() ? "unknown" : sys) + "_" + (mach.empty() ? "unknown" : mach);
}

std::string get_platform_id() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    const bool arm = info.wProcessorArchitecture == 12;  // PROCESSOR_ARCHITECTURE_ARM64
    return platform_id_for("Windows", arm ? "ARM64" : "AMD64");
#else
    struct utsname names {};
    // Two empty names give "unknown_unknown", so a failed uname still yields an id.
    if (uname(&names) != 0) return platform_id_for("", "");
    return platform_id_for(names.sysname, names.machine);
#endif
}

}  // namespace tallyfern
