// The driver's process handling with small shell stand-ins: what the driver leaves behind
// goes, and stopping never hangs.
#include "collector/browser/driver_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "collector/browser/playwright.h"
#include "tests/browser/browser_fixture.h"

namespace tallyfern {
namespace {

using namespace std::chrono_literals;

const char* SH = "/bin/sh";

TEST(DriverProcess, EchoesThroughThePipesAndEndsWhenItsInputCloses) {
    DriverProcess process(SH, {"-c", "exec cat"});
    ASSERT_TRUE(process.write_all("ёлка\n", 9));
    std::string got;
    char buf[64];
    while (got.size() < 9) {
        const std::size_t n = process.read_some(buf, sizeof(buf));
        ASSERT_GT(n, 0u);
        got.append(buf, n);
    }
    EXPECT_EQ(got, "ёлка\n");
    const auto start = std::chrono::steady_clock::now();
    process.stop(5000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "cat ends on its own";
    EXPECT_EQ(process.read_some(buf, sizeof(buf)), 0u);
    EXPECT_FALSE(process.write_all("x", 1));
    EXPECT_TRUE(test::nothing_left("", 5000));
}

TEST(DriverProcess, WhatTheDriverLeftInAGroupOfItsOwnIsKilled) {
    // As the browser does: a process group of its own, outliving its parent. The marker
    // argument finds it wherever it was reparented to.
    const std::string marker = "tallyfern-left-behind-" + std::to_string(::getpid());
    // The group's shell writes this file once it runs; before that, the marker may only be
    // seen on a process that is about to exec, whose command line can read empty meanwhile.
    const std::filesystem::path started =
        std::filesystem::temp_directory_path() / (marker + ".started");
    std::filesystem::remove(started);
    {
        DriverProcess process(
            SH, {"-c", "setsid sh -c ': > " + started.string() + "; sleep 30; : " + marker +
                           "' </dev/null >/dev/null & exec cat"});
        ASSERT_FALSE(test::children().empty());
        for (int i = 0; i < 250 && !std::filesystem::exists(started); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(std::filesystem::exists(started));
        ASSERT_FALSE(test::processes_on(marker).empty());
        process.stop(5000ms);
    }
    std::filesystem::remove(started);
    EXPECT_TRUE(test::nothing_left(marker, 5000));
}

TEST(DriverProcess, ACrashedDriverLeavesNothingAndReadsEnd) {
    const std::string marker = "tallyfern-crash-left-" + std::to_string(::getpid());
    DriverProcess process(
        SH, {"-c", "setsid sh -c 'sleep 30; : " + marker + "' </dev/null >/dev/null & kill -9 $$"});
    char buf[16];
    EXPECT_EQ(process.read_some(buf, sizeof(buf)), 0u);
    process.reap_after_exit();
    EXPECT_TRUE(test::nothing_left(marker, 5000));
}

TEST(DriverProcess, AHungDriverIsKilledAndAStuckWriterComesFree) {
    DriverProcess process(SH, {"-c", "trap '' TERM; sleep 30"});  // reads nothing, ignores TERM
    std::thread writer([&] {
        const std::string block(1 << 20, 'x');  // more than a pipe holds
        EXPECT_FALSE(process.write_all(block.data(), block.size()));
    });
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    process.stop(200ms);
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(test::nothing_left("", 5000));
}

TEST(DriverProcess, AWriterToADriverThatReadsNothingCanGiveUp) {
    DriverProcess process(SH, {"-c", "sleep 30"});  // reads nothing
    std::atomic<bool> stop{false};
    std::size_t written = 0;
    std::chrono::steady_clock::time_point returned;
    std::thread writer([&] {
        const std::string block(1 << 20, 'x');  // more than a pipe holds
        EXPECT_FALSE(process.write_all(
            block.data(), block.size(), [&] { return stop.load(); }, &written));
        returned = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    stop = true;
    writer.join();
    EXPECT_LT(returned - asked, 500ms);
    EXPECT_GT(written, 0u) << "the pipe took what it holds";
    EXPECT_LT(written, std::size_t{1} << 20);
    process.stop(200ms);
    EXPECT_TRUE(test::nothing_left("", 5000));
}

}  // namespace
}  // namespace tallyfern

namespace tallyfern {
namespace {

TEST(DriverStart, ADriverThatEndsAtOnceIsReported) {
    char pattern[] = "/tmp/tallyfern-driver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "package");
    std::filesystem::create_symlink("/bin/false", root / "node");
    { std::ofstream(root / "package" / "cli.js") << "\n"; }
    try {
        Playwright client(root);
        ADD_FAILURE() << "the client started";
    } catch (const PageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The Playwright driver ended before answering: " + (root / "node").string());
    }
    EXPECT_TRUE(test::nothing_left("", 5000));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tallyfern
