// Reading what the window shows of a project (keywords, the results of its region and period,
// the stored log) on a background thread, so a project of a million keywords opens while the
// window stays responsive. Nothing here touches a widget.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/core/keyword_index.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/core/settings.h"
#include "collector/ui/results_model.h"

namespace tallyfern {

struct LoadedProject {
    std::filesystem::path path;
    std::shared_ptr<ProjectDB> db;
    Json settings;  // as stored
    std::vector<std::string> keywords;
    KeywordIndex keyword_index;  // keyword -> row
    // (region, period) of `results`; none when the settings could not be read (no results).
    std::optional<std::pair<long long, std::string>> results_sig;
    ResultMap results;
    QString log_text;  // the stored log as the log view shows it
    std::optional<ProjectState> state;
    std::vector<Mode> count_modes;
    RunCounts counts;
};

// Stage texts and the share done (0..100) as the reading goes on.
using LoadProgress = std::function<void(const std::string& stage, double percent)>;

// Reads the project; `window` gives the parameters when the stored settings cannot be read.
// Gives nothing when `stop` was requested; throws what ProjectDB throws.
std::optional<LoadedProject> load_project(const std::filesystem::path& path,
                                          const SettingsInput& window, std::stop_token stop,
                                          const LoadProgress& progress);

// The stored log lines as the log view shows them: "[HH:mm:ss] LEVEL: message".
QString format_log_rows(const std::vector<LogRow>& rows);

}  // namespace tallyfern
