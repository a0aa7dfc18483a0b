/*
 * Hands the run's reports to App by two routes: some call an App method directly on the reporting
 * thread, the others pass App::ui a closure. A closure owns copies of its arguments but holds App
 * by pointer, so App must outlive it.
 */
#include "collector/ui/run_host.h"

#include "collector/ui/app.h"

namespace tallyfern {

void QtRunHost::log(const std::string& message, const std::string& level) {
    app_.show_log(message, level);
}

void QtRunHost::set_status(const std::string& message) {
    app_.set_status(message);
}

void QtRunHost::set_progress(const RunProgress& progress) {
    app_.set_progress(progress);
}

void QtRunHost::result_stored(const std::string& keyword, Mode mode, const ResultRecord& record) {
    // A local pointer is captured instead of this, so the closure does not depend on the host's
    // lifetime.
    App* app = &app_;
    app_.ui([app, keyword, mode, record] { app->set_result_ui(keyword, mode, record); });
}

void QtRunHost::keywords_working(const std::vector<std::string>& keywords, Mode mode) {
    App* app = &app_;
    app_.ui([app, keywords, mode] { app->mark_working_ui(keywords, mode); });
}

// The region's number and the count are dropped; only its id goes on.
void QtRunHost::region_started(long long region, std::size_t, std::size_t) {
    App* app = &app_;
    app_.ui([app, region] { app->region_started_ui(region); });
}

void QtRunHost::manual_check_waiting(bool waiting, const std::string& stage, int number) {
    app_.set_manual_challenge_waiting(waiting, stage, number);
}

void QtRunHost::manual_check_not_ready(const std::string& detail) {
    App* app = &app_;
    app_.ui([app, detail] { app->manual_check_not_ready(detail); });
}

void QtRunHost::alert_user() {
    app_.notify_manual_challenge();
}

void QtRunHost::run_ended() {
    App* app = &app_;
    app_.ui([app] { app->run_finished(); });
}

}  // namespace tallyfern
