// A project as the window and the commands use it: reading it (keywords, the results of its
// region and period, the stored log, the counts; on a background thread in the window, so a
// project of a million keywords opens while the window stays responsive), adding phrases to
// it, recovering a run that was broken off and storing its state. No widgets.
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
#include "collector/core/project_state.h"
#include "collector/core/settings.h"
#include "collector/session/counts.h"
#include "collector/session/project_lock.h"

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
    // The one-writer lock, when whoever reads it takes one.
    ProjectLock lock;
};

// Stage texts and the share done (0..100) as the reading goes on.
using LoadProgress = std::function<void(const std::string& stage, double percent)>;

// Reads the project; `window` gives the parameters when the stored settings cannot be read.
// Gives nothing when `stop` was requested; throws what ProjectDB throws.
std::optional<LoadedProject> load_project(const std::filesystem::path& path,
                                          const SettingsInput& window, std::stop_token stop,
                                          const LoadProgress& progress);

// The settings' (region, period), or none when they cannot be read.
std::optional<std::pair<long long, std::string>> results_signature(const SettingsInput& input);

// Phrases not yet in the list, in their order, each once; and how many were left out.
struct FreshPhrases {
    std::vector<std::string> phrases;
    std::size_t skipped = 0;  // repeats within the phrases or already listed
};
FreshPhrases fresh_phrases(const std::vector<std::string>& phrases, const KeywordIndex& listed);

// Phrases added to a list: the new list, its index and counts are made whole, so a caller with
// a window swaps them in at once.
struct MergedPhrases {
    std::size_t read = 0;     // phrases read (duplicates kept)
    std::size_t added = 0;    // new in the list
    std::size_t skipped = 0;  // repeats within the phrases or already listed
    std::string not_stored;   // the project's write error; the list has them anyway
    // With added > 0: the whole new list, its index and its counts in count_modes.
    std::vector<std::string> keywords;
    KeywordIndex keyword_index;
    std::vector<Mode> count_modes;
    RunCounts counts;
};
// Any thread; the list, its index and the results are only read. `db` (may be null) gets the
// new phrases.
MergedPhrases merge_phrases(const std::vector<std::string>& phrases,
                            const std::vector<std::string>& keywords, const KeywordIndex& listed,
                            const ResultMap& results, const ProjectDB* db,
                            const std::vector<Mode>& count_modes);

// The log lines of adding phrases, as the window and the commands show them.
std::string added_phrases_line(std::size_t added, std::size_t skipped);
std::string no_new_phrases_line(std::size_t skipped);

// A run broken off (the program or the system closed mid-run) leaves a state inside a run; the
// project is then finished (nothing left to collect) or put into the recovered pause, its
// stored values kept. Gives the state set, if any. Throws what ProjectDB throws.
std::optional<ProjectState> recover_interrupted_run(const ProjectDB& db,
                                                    std::optional<ProjectState> state,
                                                    bool nothing_pending);
inline constexpr const char* RECOVERED_RUN_LINE =
    "Обнаружен незавершённый предыдущий запуск. Проект переведён в восстановленную паузу; "
    "успешные результаты сохранены.";
inline constexpr const char* RECOVERED_COMPLETE_LINE =
    "Предыдущий запуск был прерван после сохранения всех значений. Проект отмечен как "
    "завершённый.";

// The list, the settings and the program's version go into the project; the state stays, even
// one this version does not know (idle when there is none). Throws what ProjectDB throws.
void persist_state_into(const ProjectDB& db, const std::vector<std::string>& keywords,
                        const Json& settings);

// The stored log lines as the log view shows them: "[HH:mm:ss] LEVEL: message".
QString format_log_rows(const std::vector<LogRow>& rows);

}  // namespace tallyfern
