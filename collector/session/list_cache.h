// The jobs of a keyword list and its run counts, kept until the list, its results or the modes
// change: counting and planning a run over a million keywords would otherwise make three million
// jobs each time. The jobs point into the list, so every change of the list drops them first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/core/jobs.h"
#include "collector/core/phrases.h"
#include "collector/session/counts.h"

namespace tallyfern {

class ListCache {
  public:
    // The list or its results changed: counts made before are stale.
    void changed() { ++generation_; }
    // The list itself changed: its jobs go (call before the list is changed or freed).
    void list_changed() { jobs_.reset(); }
    unsigned long long generation() const { return generation_; }

    // The counts, if they hold for the list and results as they are and these modes.
    std::optional<RunCounts> counts(const std::vector<Mode>& modes) const;
    // Counts made for the list as it was at `generation` (they hold if nothing changed since).
    void set_counts(unsigned long long generation, std::vector<Mode> modes, RunCounts counts);
    void set_counts(std::vector<Mode> modes, RunCounts counts) {
        set_counts(generation_, std::move(modes), counts);
    }

    // The kept jobs if they are of these modes, else none; any thread may use what it returns.
    std::shared_ptr<const JobList> known_jobs(const std::vector<Mode>& modes) const;
    // The list's jobs of these modes, made and kept when they are not known.
    std::shared_ptr<const JobList> jobs(const std::vector<std::string>& keywords,
                                        const std::vector<Mode>& modes);
    void set_jobs(std::vector<Mode> modes, std::shared_ptr<const JobList> jobs);
    // `known` if there are any, else the list's jobs made afresh (for a thread of its own).
    static std::shared_ptr<const JobList> jobs_of(std::shared_ptr<const JobList> known,
                                                  const std::vector<std::string>& keywords,
                                                  const std::vector<Mode>& modes);

  private:
    struct Counts {
        unsigned long long generation;
        std::vector<Mode> modes;
        RunCounts counts;
    };
    struct Jobs {
        std::vector<Mode> modes;
        std::shared_ptr<const JobList> jobs;
    };
    unsigned long long generation_ = 0;
    std::optional<Counts> counts_;
    std::optional<Jobs> jobs_;
};

}  // namespace tallyfern
