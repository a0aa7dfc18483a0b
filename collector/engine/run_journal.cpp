/*
 * Gathers the run's log lines, diagnostics and metadata in waiting_ and hands them to a RunWriter
 * together with an answer's results. The writer is bound to one region, so changing region commits
 * under the old one and drops it. Without a project the calls do nothing.
 */
#include "collector/engine/run_journal.h"

#include <algorithm>
#include <chrono>

#include "collector/core/timestamps.h"

namespace tallyfern {

RunJournal::RunJournal(std::shared_ptr<ProjectDB> project, long long region_id, std::string period)
    : project_(std::move(project)), region_id_(region_id), period_(std::move(period)) {}

void RunJournal::log(const std::string& level, const std::string& message) {
    if (project_) waiting_.logs.push_back({now_iso(), level, message});
}

void RunJournal::diagnostic(const std::string& kind, const Json& payload) {
    if (project_) waiting_.diagnostics.push_back({now_iso(), kind, payload});
}

void RunJournal::meta(const std::string& key, const Json& value) {
    if (!project_) return;
    std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
    // A key given twice before a commit: the later value is the one the file must keep.
    for (auto& [k, v] : waiting_.meta) {
        if (k == key) {
            v = std::move(text);
            return;
        }
    }
    // Keeps a key in only one of the two lists, so that the last call, meta or forget_meta,
    // decides what the commit does with it.
    std::erase(waiting_.meta_removed, key);
    waiting_.meta.emplace_back(key, std::move(text));
}

void RunJournal::forget_meta(const std::string& key) {
    if (!project_) return;
    std::erase_if(waiting_.meta, [&](const auto& entry) { return entry.first == key; });
    if (std::find(waiting_.meta_removed.begin(), waiting_.meta_removed.end(), key) ==
        waiting_.meta_removed.end())
        waiting_.meta_removed.push_back(key);
}

void RunJournal::commit(const std::vector<ResultRow>& results) {
    if (!project_ || (waiting_.empty() && results.empty())) return;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (!writer_) writer_.emplace(*project_, region_id_, period_);
        writer_->commit(waiting_, results);
    } catch (const std::exception& error) {
        // waiting_ is cleared only after a successful commit, so a retry finds the same rows.
        writer_.reset();
        throw StorageFailure(std::string("Не удалось записать в проект: ") + error.what());
    }
    commit_us_ += std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    ++commits_;
    waiting_ = {};
}

void RunJournal::set_region(long long region_id) {
    // Staying in the same region keeps the open writer. If the commit below throws, region_id_ is
    // unchanged.
    if (region_id == region_id_) return;
    commit();
    writer_.reset();
    region_id_ = region_id;
}

bool RunJournal::try_commit() noexcept {
    try {
        commit();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tallyfern
