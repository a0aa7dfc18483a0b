/*
 * Reads a project into memory, changes its keyword list and results there, and writes them back.
 * load_project fills a LoadedProject without touching a session, and take_loaded then swaps it
 * into a ProjectSession. In the session each change of the list goes between cache_.list_changed()
 * and cache_.changed(), so run_counts does not answer with counts of a former list. The calls that
 * change both places change memory first and the file second, and return the file's error as text.
 * The handle has its own mutex; path_, the list and the results have none.
 */
#include "collector/session/project_session.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QStringList>
#include <exception>
#include <thread>

#include "collector/core/identity.h"
#include "collector/session/regions.h"

namespace tallyfern {

// Any exception while the settings are worked out or converted gives none, which load_project
// takes as "read no results".
std::optional<std::pair<long long, std::string>> results_signature(const SettingsInput& input) {
    try {
        const Json current = current_settings(input, false);
        return std::pair<long long, std::string>(current["region_id"].get<long long>(),
                                                 current["period"].get<std::string>());
    } catch (const std::exception&) {
        // Parameters that cannot be read show no results, as the window does.
        return std::nullopt;
    }
}

// Works in two passes: repeats within the phrases go first, then those already in `listed`. The
// order of the remaining phrases is kept.
FreshPhrases fresh_phrases(const std::vector<std::string>& phrases, const KeywordIndex& listed) {
    DedupeResult unique = dedupe_phrases(phrases);
    FreshPhrases out;
    out.phrases.reserve(unique.phrases.size());
    for (auto& p : unique.phrases)
        if (!listed.contains(p)) out.phrases.push_back(std::move(p));
    // The strings were moved out, but unique.phrases still has its size, so the difference is what
    // `listed` already had. With a, a, b read and b listed: 1 duplicate + (2 - 1) = 2 skipped, 1
    // added.
    out.skipped = unique.duplicates + (unique.phrases.size() - out.phrases.size());
    return out;
}

MergedPhrases merge_phrases(const std::vector<std::string>& phrases,
                            const std::vector<std::string>& keywords, const KeywordIndex& listed,
                            const ResultMap& results, const ProjectDB* db,
                            const std::vector<Mode>& count_modes) {
    MergedPhrases out;
    out.read = phrases.size();
    FreshPhrases fresh = fresh_phrases(phrases, listed);
    out.added = fresh.phrases.size();
    out.skipped = fresh.skipped;
    // The list, index and counts are still empty here, so a caller must look at `added` before
    // swapping them in.
    if (fresh.phrases.empty()) return out;
    if (db) {
        try {
            // This has to come before the loop below, which moves the strings out of
            // fresh.phrases.
            db->add_keywords(fresh.phrases);
        } catch (const std::exception& e) {
            // The list keeps them; the next save writes it whole.
            out.not_stored = e.what();
        }
    }
    out.keywords.reserve(keywords.size() + fresh.phrases.size());
    out.keywords = keywords;
    out.keyword_index = listed;
    out.keyword_index.reserve(keywords.size() + fresh.phrases.size(), 0);
    for (auto& kw : fresh.phrases) {
        // The row is the list's size before the push: with 5 keywords listed, the first new one
        // gets row 5. Swapping the two lines would shift each new row by one.
        out.keyword_index.add(kw, static_cast<int>(out.keywords.size()));
        out.keywords.push_back(std::move(kw));
    }
    out.count_modes = count_modes;
    const ListJobs jobs(out.keywords, count_modes, !out.keyword_index.has_repeats());
    out.counts = count_run_values(jobs, out.keywords, results, count_modes);
    return out;
}

std::string added_phrases_line(std::size_t added, std::size_t skipped) {
    return fmt::format("Добавлено запросов: {}. Дубликатов пропущено: {}.", added, skipped);
}

std::string no_new_phrases_line(std::size_t skipped) {
    return fmt::format("Новых запросов нет. Дубликатов пропущено: {}.", skipped);
}

// state_on_open makes the decision; only its two answers for a broken-off run are written to the
// file. With any other answer the stored state is left alone and the caller gets none.
std::optional<ProjectState> recover_interrupted_run(const ProjectDB& db,
                                                    std::optional<ProjectState> state,
                                                    bool nothing_pending) {
    const std::optional<ProjectState> now = state_on_open(state, nothing_pending);
    if (now == ProjectState::Complete || now == ProjectState::PausedRecovered) {
        db.set_state(*now);
        return now;
    }
    return std::nullopt;
}

void persist_state_into(const ProjectDB& db, const std::vector<std::string>& keywords,
                        const Json& settings) {
    // These are separate writes in order: an exception from one leaves the later ones undone.
    db.replace_keywords(keywords);
    db.set_meta("settings", settings);
    // The raw text is tested rather than a parsed state, so a state name this program cannot read
    // is not overwritten with Idle.
    if (db.get_meta("state", "").empty()) db.set_state(ProjectState::Idle);
    db.set_meta("collector_version", std::string(APP_VERSION));
}

QString format_log_rows(const std::vector<LogRow>& rows) {
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(rows.size()));
    for (const LogRow& row : rows) {
        const QString stamp = QString::fromStdString(row.created_at);
        QDateTime t = QDateTime::fromString(stamp, Qt::ISODateWithMs);
        // The form with milliseconds is tried first, then the plain one. A stamp that fits neither
        // is shown whole in place of the time, so its row is not lost.
        if (!t.isValid()) t = QDateTime::fromString(stamp, Qt::ISODate);
        const QString time = t.isValid() ? t.time().toString(QStringLiteral("HH:mm:ss")) : stamp;
        // One arg call fills all three places together, so a "%1" inside a message stays as text
        // instead of being replaced.
        lines << QStringLiteral("[%1] %2: %3")
                     .arg(time, QString::fromStdString(row.level),
                          QString::fromStdString(row.message));
    }
    return lines.join(QLatin1Char('\n'));
}

std::optional<LoadedProject> load_project(const std::filesystem::path& path,
                                          const SettingsInput& window, std::stop_token stop,
                                          const LoadProgress& progress) {
    LoadedProject out;
    out.path = path;
    progress("Открываю проект…", 0);
    out.db = std::make_shared<ProjectDB>(path);
    out.settings = out.db->get_json_meta("settings", Json::object());
    out.state = out.db->state();
    if (stop.stop_requested()) return std::nullopt;

    // The parameters the window will show: the stored ones, else what it shows now.
    const SettingsInput input = settings_input_from(out.settings).value_or(window);
    // The signature and the modes come from the same `input`, so the results read and the counts
    // made below belong to the same parameters.
    out.results_sig = results_signature(input);
    out.count_modes = modes_from_names(selected_modes(input));

    // The results are read on a second thread while this one reads the rest: the two readings
    // are most of the time and share nothing. Then this one helps with the results' remaining
    // ranges. The jobs are not made here: a start makes them, and the counts need only which
    // keywords make one.
    ListJobs count_jobs;
    // Fills `out` and count_jobs by reference, so both must outlive the reading. False means a
    // stop was requested, and what it fills may then be incomplete; the caller checks `stop`
    // before using any of it.
    const auto read_the_rest = [&](const ExpectKeywords& expect) {
        progress("Читаю запросы проекта…", 5);
        out.keywords = out.db->load_keywords();
        if (stop.stop_requested()) return false;
        out.keyword_index = KeywordIndex(out.keywords);
        // The results are mostly for these keywords, in this order.
        expect(out.keyword_index.texts());
        if (stop.stop_requested()) return false;
        progress("Читаю журнал проекта…", 30);
        out.log_text = format_log_rows(out.db->load_logs(3000));
        if (stop.stop_requested()) return false;
        // Needs both the keywords and the index: the last argument tells whether the list is free
        // of repeats.
        count_jobs = ListJobs(out.keywords, out.count_modes, !out.keyword_index.has_repeats());
        if (stop.stop_requested()) return false;
        progress("Читаю результаты проекта…", 40);
        return true;
    };
    if (out.results_sig) {
        out.results = read_results_alongside(*out.db, out.results_sig->first,
                                             out.results_sig->second, read_the_rest);
    } else {
        // There is no region to read results for, so the keywords and the log are read alone, with
        // an `expect` that does nothing.
        read_the_rest([](const TextPool&) {});
    }
    // A stop during the reading can leave count_jobs empty, and counting with it would give wrong
    // numbers.
    if (stop.stop_requested()) return std::nullopt;
    progress("Считаю незавершённые значения…", 90);
    out.counts = count_run_values(count_jobs, out.keywords, out.results, out.count_modes);
    if (stop.stop_requested()) return std::nullopt;
    // With several regions the run buttons count over all of them, and the opening's
    // recovery needs those counts at once: the other regions are read here, off the window's
    // thread, rather than by the window after it has taken the project in.
    if (out.results_sig) {
        std::vector<long long> regions;
        try {
            regions = parse_regions(input.region_id);
        } catch (const SettingsError&) {
            // The shown region alone: the window counts no others for such a field either.
        }
        for (const long long region : regions) {
            // This region is already in out.counts; counting it again would double its share.
            if (region == out.results_sig->first) continue;
            if (stop.stop_requested()) return std::nullopt;
            ResultMap stored;
            try {
                // Nothing else is left to read beside these results, so the companion step only
                // answers "go on".
                stored = read_results_alongside(*out.db, region, out.results_sig->second,
                                                [] { return true; });
            } catch (const std::exception&) {
                // Results that cannot be read count as none, as for the shown region.
            }
            const RunCounts more =
                count_run_values(count_jobs, out.keywords, stored, out.count_modes);
            // Sums over regions: 4 pending in the shown region and 6 in another give 10. Only the
            // counts are kept; `stored` goes at the end of each round.
            out.counts.pending += more.pending;
            out.counts.errors += more.errors;
        }
    }
    progress("Показываю проект…", 100);
    return out;
}

// ---------------------------------------------------------------- ProjectSession

std::shared_ptr<ProjectDB> ProjectSession::db() const {
    // The caller gets its own shared pointer, so the handle stays alive for it even if close_file
    // or use_file runs meanwhile.
    std::lock_guard lock(db_mutex_);
    return db_;
}

void ProjectSession::use_file(std::filesystem::path path, std::shared_ptr<ProjectDB> db) {
    // path_ is set outside the mutex, which guards db_ alone; that is why path_ belongs to the
    // window's thread.
    path_ = std::move(path);
    std::lock_guard lock(db_mutex_);
    db_ = std::move(db);
}

void ProjectSession::close_file() {
    {
        // The session gives up its handle before the lock, so it no longer works on the file once
        // another writer may take it. A copy got from db() elsewhere still keeps the database
        // object alive.
        std::lock_guard lock(db_mutex_);
        db_.reset();
    }
    lock_.release();
    path_.reset();
}

namespace {

// For two existing files the file system decides, so a link and its target count as the same. When
// either is missing or the check fails, the normalised paths are compared instead, as for a save
// target not yet created.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
        const bool same = std::filesystem::equivalent(a, b, ec);
        if (!ec) return same;
    }
    return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

bool ProjectSession::is_file(const std::filesystem::path& path) const {
    return path_ && same_file(*path_, path);
}

void ProjectSession::save_as(const std::filesystem::path& target, const Json& settings,
                             const char* program) {
    const auto current = db();
    const bool same = is_file(target);
    // Taken before the first write. For the open file itself an empty lock is made and the one
    // already held stays. If a later step throws, this local lock goes and lock_ is unchanged.
    ProjectLock lock = same ? ProjectLock() : ProjectLock::acquire(target, program);
    std::shared_ptr<ProjectDB> next;
    std::error_code ec;
    if (current && path_ && std::filesystem::exists(*path_, ec) && !same) {
        // The old file keeps its state as of now; work goes on in the copy.
        persist_state_into(*current, keywords_, settings);
        // The copy is made after the list and settings were stored, so it contains them too.
        current->backup_to(target);
        next = std::make_shared<ProjectDB>(target);
    } else {
        next = std::make_shared<ProjectDB>(target);
        persist_state_into(*next, keywords_, settings);
    }
    // The session changes only from here on, after the steps that can fail on the database; until
    // then it still works on the former file.
    use_file(target, std::move(next));
    // Comes after use_file, so the former file's handle is let go before its lock is replaced.
    if (!same) lock_ = std::move(lock);
}

void ProjectSession::store(const Json& settings) const {
    if (const auto p = open_db()) persist_state_into(*p, keywords_, settings);
}

// Does not check for repeats: `fresh` must hold only phrases not in the list, each once, as
// fresh_phrases gives them.
void ProjectSession::append(const std::vector<std::string>& fresh) {
    cache_.list_changed();
    index_.reserve(keywords_.size() + fresh.size(), 0);
    keywords_.reserve(keywords_.size() + fresh.size());
    for (const auto& keyword : fresh) {
        index_.add(keyword, static_cast<int>(keywords_.size()));
        keywords_.push_back(keyword);
    }
    cache_.changed();
}

ProjectSession::Added ProjectSession::add_phrases(const std::vector<std::string>& phrases) {
    FreshPhrases unique = fresh_phrases(phrases, index_);
    Added out;
    out.added = unique.phrases.size();
    out.skipped = unique.skipped;
    if (unique.phrases.empty()) return out;
    // append copies the phrases, so they are still there for the file below.
    append(unique.phrases);
    if (const auto p = open_db()) {
        try {
            p->add_keywords(unique.phrases);
        } catch (const std::exception& e) {
            out.not_stored = e.what();
        }
    }
    return out;
}

std::string ProjectSession::delete_keywords(const std::unordered_set<std::string>& keywords) {
    remove(keywords);
    if (const auto p = open_db()) {
        try {
            p->delete_keywords(std::vector<std::string>(keywords.begin(), keywords.end()));
            // After the deletion the remaining list is written whole from memory. If the deletion
            // throws, this is skipped and the error returned, while memory has already lost the
            // keywords.
            p->replace_keywords(keywords_);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    return {};
}

std::string ProjectSession::clear_keywords() {
    clear();
    if (const auto p = open_db()) {
        try {
            p->clear_keywords_and_results();
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    return {};
}

void ProjectSession::swap_list(std::vector<std::string>& keywords, KeywordIndex& index) {
    cache_.list_changed();
    keywords_.swap(keywords);
    index_.swap(index);
    cache_.changed();
}

void ProjectSession::remove(const std::unordered_set<std::string>& keywords) {
    cache_.list_changed();
    std::erase_if(keywords_, [&](const std::string& kw) { return keywords.contains(kw); });
    for (const auto& kw : keywords) results_.erase(kw);
    // Rows after a removed keyword move up (without row 1, row 2 becomes row 1), so the index is
    // built anew rather than patched.
    index_ = KeywordIndex(keywords_);
    cache_.changed();
}

void ProjectSession::clear() {
    cache_.list_changed();
    keywords_.clear();
    results_.clear();
    results_from_.reset();
    index_.clear();
    cache_.changed();
}

void ProjectSession::take_loaded(LoadedProject& loaded) {
    // Path and handle are copied, since loaded.path is needed again below. loaded.lock is not
    // taken here; the caller passes it to hold_lock.
    use_file(loaded.path, loaded.db);
    cache_.list_changed();
    keywords_.swap(loaded.keywords);
    results_.swap(loaded.results);
    index_.swap(loaded.keyword_index);
    sig_ = loaded.results_sig;
    if (loaded.results_sig) {
        results_from_ = loaded.path;
    } else {
        results_from_.reset();
    }
    cache_.changed();
    // The loader's counts hold for the new list and results.
    cache_.set_counts(loaded.count_modes, loaded.counts);
}

// Paths are compared as written, not through same_file: another spelling of the same file only
// costs a new reading. With no file open the answer is false.
bool ProjectSession::holds_file_results(const ResultsSignature& sig) const {
    return results_from_ && results_from_ == path_ && sig_ == sig;
}

bool ProjectSession::show_results_of(ResultsSignature sig) {
    if (const auto p = open_db()) {
        if (holds_file_results(sig)) {
            // Already the file's results, and a million of them take seconds to read again:
            // only the marks of a finished run are taken back.
            if (results_.settle_working() == 0) return false;
        } else {
            // Forgotten before the reading, so a failure leaves empty results that do not pass for
            // the file's, and the next call tries again.
            results_from_.reset();
            try {
                results_ = p->load_results(sig.first, sig.second);
                results_from_ = path_;
            } catch (const std::exception&) {
                results_.clear();
            }
        }
    } else if (!sig_ || *sig_ != sig) {
        results_.clear();
    }
    sig_ = std::move(sig);
    cache_.changed();
    return true;
}

// The caller gets the previous results back in `results`. With from_file the file they were read
// from must still be the open one, since path_ is recorded as their source.
void ProjectSession::take_results(ResultMap& results, bool from_file, ResultsSignature sig) {
    results_.swap(results);
    if (from_file) {
        results_from_ = path_;
    } else {
        results_from_.reset();
    }
    sig_ = std::move(sig);
    cache_.changed();
}

void ProjectSession::set_result(const std::string& keyword, Mode mode, const ResultRecord& record) {
    results_.set(keyword, mode, record);
    cache_.changed();
}

// The cache is not told, so counts already kept stay in use; set_result does tell it.
bool ProjectSession::mark_working(const std::string& keyword, Mode mode) {
    return results_.mark_working(keyword, mode);
}

RunCounts ProjectSession::run_counts(const std::vector<Mode>& modes,
                                     const std::vector<long long>& regions) {
    if (const auto kept = cache_.counts(modes)) return *kept;
    const std::shared_ptr<const JobList> list = jobs(modes);
    const auto p = db();
    // `p` keeps the handle alive while the raw pointer is in use. Before any results were shown, 0
    // is passed as the shown region.
    const RunCounts counts =
        count_listed_regions(*list, modes, regions, sig_ ? sig_->first : 0, results_, p.get());
    cache_.set_counts(modes, counts);
    return counts;
}

}  // namespace tallyfern
