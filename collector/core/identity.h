// Who the collector says it is: version, product name, title and platform id.
#pragma once

#include <string>
#include <string_view>

#include "tallyfern_version.h"

namespace tallyfern {

inline constexpr std::string_view APP_VERSION = TALLYFERN_VERSION;
inline constexpr std::string_view PRODUCT_NAME = TALLYFERN_PRODUCT_NAME;
inline constexpr std::string_view APP_STAGE = TALLYFERN_STAGE;
// "{PRODUCT_NAME} — {APP_STAGE} v{APP_VERSION}"
inline constexpr std::string_view APP_TITLE = TALLYFERN_TITLE;

// Platform id from an operating-system name and a machine name as the system reports them
// ("Windows"/"Darwin"/"Linux", "AMD64"/"arm64"/"x86_64"): "windows_x64", "windows_arm64",
// "macos_x64", "macos_arm64", otherwise "<system>_<machine>" in lower case with an empty
// name replaced by "unknown".
std::string platform_id_for(std::string_view system, std::string_view machine);

// Platform id of the machine we run on.
std::string get_platform_id();

}  // namespace tallyfern
