#include "collector/core/background_task.h"

namespace tallyfern {

BackgroundTask::~BackgroundTask() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool BackgroundTask::start(std::function<Completion(std::stop_token)> work) {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    // The previous work has finished; only its thread is left to collect.
    if (thread_.joinable()) thread_.join();
    busy_ = true;
    thread_ = std::jthread([this, work = std::move(work)](std::stop_token stop) {
        Completion done;
        try {
            done = work(stop);
        } catch (...) {
            // The work reports its own failures; nothing may escape a thread.
        }
        // Free before the owner hears of the end: whatever it does then may start new work.
        busy_ = false;
        if (!done) return;
        if (post_) {
            post_(std::move(done));
            return;
        }
        try {
            done();
        } catch (...) {
        }
    });
    return true;
}

void BackgroundTask::request_stop() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.request_stop();
}

void BackgroundTask::wait() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
}

}  // namespace tallyfern
