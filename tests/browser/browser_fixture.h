// What the browser tests share: a private temporary home, a small local web site served as
// UTF-8, and a check that no process the test started lives on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/browser/account_tools.h"
#include "collector/browser/playwright.h"

namespace httplib {
class Server;
}

namespace tallyfern::test {

// A local site on 127.0.0.1 (port chosen by the system). Pages are HTML bodies by path.
class LocalSite {
  public:
    explicit LocalSite(std::map<std::string, std::string> pages);
    ~LocalSite();
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
    int port() const { return port_; }
    std::vector<std::string> requested_paths();

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requested_;
};

// The process table lookups of tests/support, repeated when a process ends while /proc is
// being read (the lookup then throws).
bool nothing_left(const std::string& command_line_text, int timeout_ms);
std::vector<int> processes_on(const std::string& command_line_text);
std::vector<int> children();
// A process's arguments joined by spaces ("" once it has gone).
std::string command_line_of(int pid);
// Processes below this one whose command line holds the text ("run-driver" finds the driver's
// node, "--type=renderer" the browser's renderers).
std::vector<int> children_with(const std::string& command_line_text);

// Records what an account tool tells the window.
struct RecordingHost : AccountToolHost {
    struct Box {
        std::string kind, text;
    };
    std::vector<std::pair<std::string, std::string>> logs;  // level, message
    std::vector<std::string> statuses;
    std::vector<Box> boxes;
    int finished = 0;

    void log(const std::string& message, const std::string& level) override {
        EXPECT_EQ(finished, 0) << "called after the common end";
        logs.emplace_back(level, message);
    }
    void set_status(const std::string& text) override {
        EXPECT_EQ(finished, 0) << "called after the common end";
        statuses.push_back(text);
    }
    void show_info(const std::string& text) override { boxes.push_back({"info", text}); }
    void show_error(const std::string& text) override { boxes.push_back({"error", text}); }
    void tool_finished() override { ++finished; }
};

// Each test: its own temporary folder as HOME and work folder root, and at its end no child
// process and no process on its profile folder.
class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path profile() const { return root_ / "browser-profile"; }
    const std::filesystem::path& root() const { return root_; }
    static std::string chromium();
    LaunchOptions headless_options() const;
    static void expect_nothing_left(const std::filesystem::path& profile);

  private:
    std::filesystem::path root_;
    std::map<std::string, std::string> saved_env_;
};

}  // namespace tallyfern::test
