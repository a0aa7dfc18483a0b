// One piece of background work at a time on a thread of its own (the window's project loader,
// its planner, its export): the destructor asks the work to stop and joins it, so nothing
// outlives what it reports to.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tallyfern {

class BackgroundTask {
  public:
    // What the work leaves for its owner's thread (empty: nothing).
    using Completion = std::function<void()>;
    // Hands a completion to the owner's thread (the window's ui()).
    using Post = std::function<void(Completion)>;

    // Without `post` a completion runs on the task's thread.
    explicit BackgroundTask(Post post = nullptr) : post_(std::move(post)) {}
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool busy() const { return busy_; }
    // False (and nothing started) while earlier work still runs: the caller must undo what it
    // prepared for the work. `work` reports its own failures; anything escaping it is dropped.
    // The task is free again before its completion is posted, so the completion (or anything
    // after it) may start the next work.
    [[nodiscard]] bool start(std::function<Completion(std::stop_token)> work);
    // Asks the current work to stop; it still has to be joined.
    void request_stop();
    // Blocks until the current work (if any) has ended.
    void wait();

  private:
    Post post_;
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::jthread thread_;
};

}  // namespace tallyfern
