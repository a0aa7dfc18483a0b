#include "collector/core/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tallyfern::test {
namespace {

TEST(BackgroundTaskTest, OneWorkAtATimeAndTheOwnerCancelsAndJoins) {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
    {
        BackgroundTask task;
        ASSERT_TRUE(task.start([&](std::stop_token stop) -> BackgroundTask::Completion {
            started = true;
            while (!stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cancelled = true;
            return {};
        }));
        EXPECT_TRUE(task.busy());
        EXPECT_FALSE(task.start([](std::stop_token) -> BackgroundTask::Completion {
            ADD_FAILURE() << "second work ran";
            return {};
        }));
        while (!started) std::this_thread::yield();
    }
    EXPECT_TRUE(cancelled);

    BackgroundTask task;
    int runs = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(task.start([&](std::stop_token) -> BackgroundTask::Completion {
            ++runs;
            return {};
        }));
        task.wait();
        EXPECT_FALSE(task.busy());
    }
    EXPECT_EQ(runs, 3);
}

// The owner hears of the end through a posted completion; by the time it runs, the task takes
// new work (a start refused there would leave its owner waiting for work that never began).
TEST(BackgroundTaskTest, TheCompletionRunsWithTheTaskFreeAgain) {
    std::mutex mutex;
    std::condition_variable posted_cv;
    std::deque<BackgroundTask::Completion> posted;
    int ran = 0;
    // The owner's thread picks the completion up before the worker thread goes on (the post
    // returns only once it has run): the narrowest gap there is.
    BackgroundTask task([&](BackgroundTask::Completion done) {
        std::unique_lock lock(mutex);
        posted.push_back(std::move(done));
        posted_cv.notify_all();
        const int before = ran;
        posted_cv.wait(lock, [&] { return ran > before; });
    });
    const auto run_next_posted = [&] {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            posted_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); }));
        auto done = std::move(posted.front());
        posted.pop_front();
        lock.unlock();
        done();
        lock.lock();
        ++ran;
        posted_cv.notify_all();
    };

    bool busy_at_post = true;
    ASSERT_TRUE(task.start([&](std::stop_token) -> BackgroundTask::Completion {
        return [&] { busy_at_post = task.busy(); };
    }));
    run_next_posted();
    EXPECT_FALSE(busy_at_post);
    bool second_ran = false;
    ASSERT_TRUE(task.start(
        [&](std::stop_token) -> BackgroundTask::Completion { return [&] { second_ran = true; }; }));
    run_next_posted();
    EXPECT_TRUE(second_ran);

    // Without a post the completion runs on the task's own thread; a throwing one is dropped.
    BackgroundTask plain;
    std::atomic<int> done{0};
    ASSERT_TRUE(plain.start(
        [&](std::stop_token) -> BackgroundTask::Completion { return [&] { ++done; }; }));
    plain.wait();
    ASSERT_TRUE(
        plain.start([](std::stop_token) -> BackgroundTask::Completion { return [] { throw 1; }; }));
    plain.wait();
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace tallyfern::test
