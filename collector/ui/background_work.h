// Every thread the window starts has its owner here: the run's worker (through the run session),
// the project loader, the planner, the export, the thread that frees replaced lists, the remote
// check-ins and the account tool. end() stops them all at once and then joins them in a fixed
// order, so closing the window leaves no thread behind and main() can return.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "collector/core/background_task.h"
#include "collector/remote/check_in.h"
#include "collector/session/run_session.h"
#include "collector/ui/run_host.h"

namespace tallyfern {

class App;

class BackgroundWork {
  public:
    // post: how a finished job's completion reaches the window's thread.
    BackgroundWork(App& app, const BackgroundTask::Post& post);
    // end(), for a window destroyed without closing (tests).
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    RunSession& run() { return run_; }
    const RunSession& run() const { return run_; }
    BackgroundTask& loader() { return loader_; }    // opening a project, adding a long list
    BackgroundTask& planner() { return planner_; }  // planning and counting a large list
    BackgroundTask& exporter() { return exporter_; }
    BackgroundTask& retired() { return retired_; }  // frees a replaced list off the window
    RemoteCheckThreads& checks() { return checks_; }

    // Runs an account tool on its thread; the previous one has reported its end by then.
    void start_account_tool(std::function<void()> body);
    // Raised by end(): the account browser closes when it sees it.
    bool account_tool_closing() const { return account_closing_; }

    // Raises every stop at once (the run's stop and its browser calls, the export, the loader,
    // the planner, the check-ins, the account browser), then joins in this order: the run (it
    // records its stop in the project), the export (its temporary file is removed), the
    // loader, the planner, the check-ins, the account tool, the freeing thread. Each join
    // waits only for its own thread to notice; the stops run down side by side. May be called
    // again (what started since is ended too).
    void end();

  private:
    QtRunHost run_host_;
    RunSession run_;
    BackgroundTask loader_;
    BackgroundTask planner_;
    BackgroundTask exporter_;
    BackgroundTask retired_;
    RemoteCheckThreads checks_;
    std::mutex account_mutex_;
    std::thread account_;
    std::atomic<bool> account_closing_{false};
};

}  // namespace tallyfern
