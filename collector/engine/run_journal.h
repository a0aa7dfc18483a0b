// The run's one path to the project file, used only on the run worker thread. Log lines
// (which the run commits before it shows them), diagnostics and metadata wait in memory and go
// into the file with the next commit: an answer's values, a state, or the pause before any wait
// of the run. A commit is one
// transaction, so an answer's values are in the file together or not at all, and nothing the
// run writes can overtake anything it wrote before.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/core/project_db.h"

namespace tallyfern {

// The project file refused a commit of the run (a full disk, a damaged or locked file). Never
// the stop: the run ends in "error" with this message.
class StorageFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RunJournal {
  public:
    // Without a project nothing is stored, and every commit succeeds.
    RunJournal(std::shared_ptr<ProjectDB> project, long long region_id, std::string period);

    void log(const std::string& level, const std::string& message);
    void diagnostic(const std::string& kind, const Json& payload);
    // Texts are stored as they are, any other value as its JSON text.
    void meta(const std::string& key, const Json& value);
    // Takes the key out of the file's metadata.
    void forget_meta(const std::string& key);

    // The waiting rows and these results, in one transaction. Throws StorageFailure; the rows
    // then keep waiting, and none of the results is in the file.
    void commit(const std::vector<ResultRow>& results = {});
    // The way out of a run: commits what waits and says whether the file took it. Never throws.
    bool try_commit() noexcept;
    // The results of later commits are this region's (a run over several goes one at a time).
    // Another region commits what waits first, so nothing waiting is taken for it. Throws
    // StorageFailure.
    void set_region(long long region_id);
    // Forgets what waits (the file refused it; the run's last rows are tried alone).
    void discard() { waiting_ = {}; }

    // For the run benchmark: commits made and the time they took, in microseconds.
    long long commits() const { return commits_; }
    long long commit_us() const { return commit_us_; }

  private:
    std::shared_ptr<ProjectDB> project_;
    long long region_id_;
    std::string period_;
    // Opened at the first commit; dropped after a failure, so the next commit opens the file
    // afresh.
    std::optional<RunWriter> writer_;
    RunWrites waiting_;
    long long commits_ = 0;
    long long commit_us_ = 0;
};

}  // namespace tallyfern
