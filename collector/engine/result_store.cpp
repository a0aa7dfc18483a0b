/*
 * Runs one background thread that takes queued writes in push order and performs them against the
 * database, so callers go on as soon as an item is queued. One mutex guards the queue, the flags,
 * the failure text and the time total, and is released while an item is being written. wake_
 * signals work or shutdown to the thread; idle_ signals to drain that the work is finished or has
 * failed.
 */
#include "collector/engine/result_store.h"

#include <chrono>

namespace tallyfern {

ResultStore::ResultStore(const ProjectDB& project, long long region_id, std::string period,
                         RunHost& host)
    : host_(host) {
    // Both project and host are held by reference for as long as the thread lives, so they must
    // outlive this object.
    thread_ = std::thread([this, &project, region_id, period = std::move(period)] {
        loop(project, region_id, period);
    });
}

ResultStore::~ResultStore() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ResultStore::push(const std::string& keyword, Mode mode, ResultRecord record) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({keyword, mode, std::move(record), {}});
    }
    wake_.notify_one();
}

void ResultStore::push_task(std::function<void(const ProjectDB&)> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({{}, {}, {}, std::move(task)});
    }
    wake_.notify_one();
}

void ResultStore::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return (queue_.empty() && !busy_) || failure_; });
}

std::optional<std::string> ResultStore::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

double ResultStore::busy_seconds() const {
    std::lock_guard lock(mutex_);
    return busy_seconds_;
}

void ResultStore::loop(const ProjectDB& project, long long region_id, const std::string& period) {
    std::optional<ResultWriter> writer;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
        // Closing ends the loop only once the queue is empty or a write has failed, so items
        // pushed before destruction are still written.
        if (queue_.empty() || failure_) {
            if (closing_) break;
            // After a failure nothing more is written; the run reads the failure and ends.
            queue_.clear();
            idle_.notify_all();
            continue;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop; otherwise drain could see an empty queue while this
        // item is still being written.
        busy_ = true;
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> error;
        try {
            if (item.task) {
                item.task(project);
            } else {
                if (!writer) writer.emplace(project, region_id, period);
                writer->write(item.keyword, std::string(mode_name(item.mode)), item.record);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Only a committed value reaches the window.
        if (!error && !item.task) host_.result_stored(item.keyword, item.mode, item.record);
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        lock.lock();
        busy_seconds_ += spent;
        busy_ = false;
        if (error && !failure_) failure_ = *error;
        if (queue_.empty() || failure_) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace tallyfern
