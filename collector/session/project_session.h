// A project as the window and the commands use it: reading it (keywords, the results of its
// region and period, the stored log, the counts; on a background thread in the window, so a
// project of a million keywords opens while the window stays responsive), adding phrases to
// it, recovering a run that was broken off and storing its state. No widgets.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/core/keyword_index.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/core/project_state.h"
#include "collector/core/settings.h"
#include "collector/session/counts.h"
#include "collector/session/list_cache.h"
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

// (region, period): whose results are shown.
using ResultsSignature = std::pair<long long, std::string>;

// The project a window has open and what it shows of it: the file with its lock, the keyword
// list and its index, the results of one region and period, and the jobs and counts kept for
// them. Changed on the window's thread only. Background work (the loader, the planner, the
// export) reads the list and the results while the window holds every change off; the file's
// handle may be taken on any thread.
class ProjectSession {
  public:
    // ---- the file
    // Any thread; null when none is open.
    std::shared_ptr<ProjectDB> db() const;
    const std::optional<std::filesystem::path>& path() const { return path_; }
    bool is_open() const { return db() != nullptr && path_.has_value(); }
    // The file's handle when one is open, else null.
    std::shared_ptr<ProjectDB> open_db() const { return path_ ? db() : nullptr; }
    // Works on this file from now on; the lock held stays unless another is given.
    void use_file(std::filesystem::path path, std::shared_ptr<ProjectDB> db);
    void hold_lock(ProjectLock lock) { lock_ = std::move(lock); }
    // No file any more (the list stays): the handle and the lock go.
    void close_file();
    // Whether `path` names the open file.
    bool is_file(const std::filesystem::path& path) const;
    // Stores the list and `settings` as `target` and works on it from now on: a copy of the open
    // file, which keeps its state as of now, or a new file. `target` is locked for `program`
    // first, so nothing is written into a file another window or command has open. Throws
    // ProjectBusy and what ProjectDB throws; the open file stays as it was then.
    void save_as(const std::filesystem::path& target, const Json& settings, const char* program);
    // Stores the list and `settings` in the open file (nothing without one). Throws what
    // ProjectDB throws.
    void store(const Json& settings) const;

    // ---- the list
    const std::vector<std::string>& keywords() const { return keywords_; }
    const KeywordIndex& index() const { return index_; }
    // Phrases added to the list and to the open file. A file that refuses them leaves them in
    // the list (the next save writes it whole) and gives its error in `not_stored`.
    struct Added {
        std::size_t added = 0;
        std::size_t skipped = 0;  // repeats within the phrases or already listed
        std::string not_stored;
    };
    Added add_phrases(const std::vector<std::string>& phrases);
    // These keywords and their results leave the list and the open file; gives the file's
    // error ("" when it took the change, or there is none).
    std::string delete_keywords(const std::unordered_set<std::string>& keywords);
    // Every keyword and result leaves the list and the open file; gives the file's error.
    std::string clear_keywords();
    // Appends phrases not listed yet (see fresh_phrases).
    void append(const std::vector<std::string>& fresh);
    // Takes a whole new list and its index, made elsewhere; they get the old ones back.
    void swap_list(std::vector<std::string>& keywords, KeywordIndex& index);
    // Removes these keywords and their results; the list is indexed anew.
    void remove(const std::unordered_set<std::string>& keywords);
    // No keywords and no results.
    void clear();
    // Takes what the loader read (swapped: `loaded` keeps the previous list and results, to be
    // freed elsewhere) and the counts made with it.
    void take_loaded(LoadedProject& loaded);

    // ---- the results on display
    const ResultMap& results() const { return results_; }
    // Whose results they are; none before any were shown.
    const std::optional<ResultsSignature>& results_signature() const { return sig_; }
    // Whether they are the open file's results of `sig`, kept in step with it since.
    bool holds_file_results(const ResultsSignature& sig) const;
    // Shows the results of `sig`: the file's (none when they cannot be read), or in memory the
    // ones kept for the same signature. Results already read for it only lose the marks of a
    // finished run. False when nothing changed: the rows and the counts still hold.
    bool show_results_of(ResultsSignature sig);
    // Results of `sig` read elsewhere (the planner); from_file: read from the open file.
    void take_results(ResultMap& results, bool from_file, ResultsSignature sig);
    // A stored value, and the mark of one being asked (false: already marked).
    void set_result(const std::string& keyword, Mode mode, const ResultRecord& record);
    bool mark_working(const std::string& keyword, Mode mode);

    // ---- jobs and counts
    ListCache& cache() { return cache_; }
    const ListCache& cache() const { return cache_; }
    std::shared_ptr<const JobList> jobs(const std::vector<Mode>& modes) {
        return cache_.jobs(keywords_, modes);
    }
    // The unfinished and failed jobs of `modes` over `regions` (the shown one from memory, the
    // others from the file); kept until the list, the results or the modes change.
    RunCounts run_counts(const std::vector<Mode>& modes, const std::vector<long long>& regions);

  private:
    mutable std::mutex db_mutex_;
    std::shared_ptr<ProjectDB> db_;
    std::optional<std::filesystem::path> path_;
    // The one-writer lock of the file; released when the file is closed or replaced.
    ProjectLock lock_;
    std::vector<std::string> keywords_;
    KeywordIndex index_;
    ResultMap results_;
    std::optional<ResultsSignature> sig_;
    // The file whose stored results `results_` holds: read from it and kept in step since, as
    // every stored value and deletion reaches both. None: not known.
    std::optional<std::filesystem::path> results_from_;
    ListCache cache_;
};

}  // namespace tallyfern
