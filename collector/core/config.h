// Where the collector keeps its files and the per-user configuration file.
//
// Every read-modify-write of the configuration goes through update_config, which holds one
// process-wide lock across load, change and save, so concurrent cycles from the main thread,
// the check-in thread and the run worker never lose each other's keys.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "collector/core/json_text.h"

namespace tallyfern {

inline constexpr const char* APP_FOLDER_NAME = "Tallyfern";
inline constexpr const char* CONFIG_FILE_NAME = "tallyfern_config_v11.json";
inline constexpr const char* LEGACY_CONFIG_FILE_NAME = "tallyfern_config_v10.json";
inline constexpr const char* REMOTE_CACHE_FILE_NAME = "remote_control_cache.json";
// Names the collector's source of forecasts in exports.
inline constexpr const char* SOURCE = "yandex_direct_web";

// Work folder. Read from the environment at every call (LOCALAPPDATA on Windows,
// XDG_DATA_HOME or ~/.local/share elsewhere, ~/Library/Application Support on macOS).
std::filesystem::path get_app_dir();
// Creates the work folder, "projects" and "browser-profile" where missing; throws
// std::filesystem::filesystem_error when that is impossible.
void ensure_app_dirs();

std::filesystem::path profile_dir();   // PROFILE_DIR
std::string profile_path_display();    // PROFILE_PATH_DISPLAY: the profile folder as text
std::filesystem::path projects_dir();  // PROJECTS_DIR
std::filesystem::path config_file();   // CONFIG_FILE
std::filesystem::path legacy_config_file();
std::filesystem::path remote_cache_file();

// TALLYFERN_CHROMIUM_EXE, read once and trimmed; empty when not set.
const std::string& managed_chromium_exe();

// The configuration object: current file, else legacy file (then copied to the current one),
// else empty. Unreadable or invalid files are skipped; a JSON value that is not an object
// counts as an empty configuration. Never throws.
Json load_config();
// Writes the whole object to the ".tmp" sibling, then renames it over the configuration file.
// Throws std::runtime_error on failure.
void save_config(const Json& config);
// Writes a small JSON file the collector's way: UTF-8, two-space indentation, written to the
// sibling with the extension ".tmp" and then moved over `target` in one step, so a reader sees
// the old or the new file, never a partial one. Creates the folder when missing. Throws
// std::runtime_error (std::filesystem::filesystem_error for the move) on failure.
void write_json_file(const std::filesystem::path& target, const Json& value);
// Load, change, save under the process-wide configuration lock. Exceptions from `change` or
// from saving reach the caller (nothing is saved when `change` throws or changes nothing).
void update_config(const std::function<void(Json&)>& change);

// The anonymous installation id (canonical lower-case UUID v4), made and stored on first use.
std::string get_installation_id();

// A fresh random (version 4) UUID in its canonical lower-case text form.
std::string random_uuid4();

}  // namespace tallyfern
