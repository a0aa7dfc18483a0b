// A thread-safe flag that one thread sets and another polls or awaits: the stop request and the
// two manual hand-off signals, set on the GUI thread and watched by the run worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallyfern {

class Event {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return flag_;
    }
    // Waits until the event is set or the time is up; answers whether it is set.
    bool wait_for(std::chrono::duration<double> timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return flag_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace tallyfern
