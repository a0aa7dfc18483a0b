// The window's side of a collection run: the run host that turns each call of the run into one
// call posted to the GUI thread with copied values. The run itself is the run session's.
#pragma once

#include "collector/engine/engine.h"

namespace tallyfern {

class App;

// Posts every report of the run to the window. Holds no state of the run.
class QtRunHost : public RunHost {
  public:
    explicit QtRunHost(App& app) : app_(app) {}
    void log(const std::string& message, const std::string& level) override;
    void set_status(const std::string& message) override;
    void set_progress(const RunProgress& progress) override;
    void result_stored(const std::string& keyword, Mode mode, const ResultRecord& record) override;
    void keywords_working(const std::vector<std::string>& keywords, Mode mode) override;
    void region_started(long long region, std::size_t number, std::size_t count) override;
    void manual_check_waiting(bool waiting, const std::string& stage, int number) override;
    void manual_check_not_ready(const std::string& detail) override;
    void alert_user() override;
    void run_ended() override;

  private:
    App& app_;
};

}  // namespace tallyfern
