// One piece of background work at a time on a thread of its own (the window's project loader,
// its export): the destructor asks the work to stop and joins it, so nothing outlives what it
// reports to.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tallyfern {

class BackgroundTask {
  public:
    BackgroundTask() = default;
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool busy() const { return busy_; }
    // False (and nothing started) while earlier work still runs. `work` reports its own
    // failures; anything escaping it is dropped.
    bool start(std::function<void(std::stop_token)> work);
    // Blocks until the current work (if any) has ended.
    void wait();

  private:
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::jthread thread_;
};

}  // namespace tallyfern
