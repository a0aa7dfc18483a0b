// What the two exports are given, the same from the window and from the commands.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/core/project_db.h"
#include "collector/export/export.h"

namespace tallyfern {

// The ticked mode names of a settings dictionary.
std::vector<std::string> ticked_modes(const Json& settings);

// The operating system in one line: product name, kernel and architecture.
std::string platform_description();

// The diagnostic bundle's input for a project file and the settings in force.
BundleInput bundle_input(std::shared_ptr<const ProjectDB> project,
                         const std::filesystem::path& project_path, const Json& settings);

}  // namespace tallyfern
