// The run's writer thread: values are committed one by one, each in its own transaction, while
// the worker already asks for the next batch; the window hears of a value (RunHost::
// result_stored, from this thread) only once it is committed. Owned by the run, which drains
// and joins it before any way out of the run writes its state.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collector/engine/engine.h"

namespace tallyfern {

class ResultStore {
  public:
    ResultStore(const ProjectDB& project, long long region_id, std::string period, RunHost& host);
    // Drains what is queued and joins the thread.
    ~ResultStore();
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    void push(const std::string& keyword, Mode mode, ResultRecord record);
    // Another write of the run (metadata, diagnostics), in order with the values, so that the
    // run's own writes never wait for the writer's lock. Its exception is a failure as well.
    void push_task(std::function<void(const ProjectDB&)> task);
    // Waits until everything queued is committed (or the writer has failed).
    void drain();
    // The first failure of the writer, if any; later values are not written after one.
    std::optional<std::string> failure() const;

    // Time the writer spent committing and reporting, in seconds (for the run benchmark).
    double busy_seconds() const;

  private:
    struct Item {
        std::string keyword;
        Mode mode = Mode::Phrase;
        ResultRecord record;
        std::function<void(const ProjectDB&)> task;  // set: this instead of a value
    };
    void loop(const ProjectDB& project, long long region_id, const std::string& period);

    RunHost& host_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::optional<std::string> failure_;
    double busy_seconds_ = 0;
    std::thread thread_;
};

}  // namespace tallyfern
