// The window's side of a collection run: the run host that turns each call of the run into one
// call posted to the GUI thread with copied values, over the shared run thread (session's
// RunThread, which owns and joins the worker).
#pragma once

#include <memory>
#include <thread>

#include "collector/engine/engine.h"
#include "collector/session/run_session.h"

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

class RunController {
  public:
    explicit RunController(App& app);
    // Ends a run that is still going (see shutdown).
    ~RunController();
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    // Starts the worker thread for one run. The previous run's thread must be finished.
    void start(RunSettings settings, std::shared_ptr<const std::vector<std::string>> keywords,
               std::shared_ptr<ProjectDB> project);
    // Whether a worker thread exists that has not been joined.
    bool active() const { return thread_.active(); }
    // The run said it ended: its thread is about to return.
    void finished();
    // Window closing: raise the stop, abandon every waiting browser call, wait for the worker.
    void shutdown();
    // shutdown() in two steps, so other work can be stopped between them.
    void request_end();
    void join();

  private:
    App& app_;
    QtRunHost host_;
    RunThread thread_;
};

}  // namespace tallyfern
