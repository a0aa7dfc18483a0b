/*
 * Keeps one set of counts and one set of jobs, each stored with the modes it was made for. Counts
 * also carry a generation number, so a change makes them stale without erasing them; jobs stay
 * valid until they are reset or replaced.
 */
#include "collector/session/list_cache.h"

namespace tallyfern {

std::optional<RunCounts> ListCache::counts(const std::vector<Mode>& modes) const {
    // Counts stored at generation 4 are refused once generation_ is 5. Modes compare in order, so
    // {A, B} does not match {B, A}.
    if (counts_ && counts_->generation == generation_ && counts_->modes == modes)
        return counts_->counts;
    return std::nullopt;
}

void ListCache::set_counts(unsigned long long generation, std::vector<Mode> modes,
                           RunCounts counts) {
    counts_ = Counts{generation, std::move(modes), counts};
}

std::shared_ptr<const JobList> ListCache::known_jobs(const std::vector<Mode>& modes) const {
    return jobs_ && jobs_->modes == modes ? jobs_->jobs : nullptr;
}

std::shared_ptr<const JobList> ListCache::jobs(const std::vector<std::string>& keywords,
                                               const std::vector<Mode>& modes) {
    // Other modes replace the kept set; a caller still holding the old pointer keeps that JobList
    // alive.
    if (!known_jobs(modes))
        jobs_ = Jobs{modes, std::make_shared<const JobList>(make_jobs(keywords, modes))};
    return jobs_->jobs;
}

void ListCache::set_jobs(std::vector<Mode> modes, std::shared_ptr<const JobList> jobs) {
    jobs_ = Jobs{std::move(modes), std::move(jobs)};
}

std::shared_ptr<const JobList> ListCache::jobs_of(std::shared_ptr<const JobList> known,
                                                  const std::vector<std::string>& keywords,
                                                  const std::vector<Mode>& modes) {
    return known ? std::move(known) : std::make_shared<const JobList>(make_jobs(keywords, modes));
}

}  // namespace tallyfern
