/*
 * Serves fixed pages from a local web server on a thread of its own, gives each browser test a
 * temporary home, and looks up processes so that leftovers are noticed. The server's handlers and
 * the test share the list of requested paths under a mutex. SetUp points the home variables at the
 * new folder before a test can start a browser; TearDown puts them back, waits for the processes
 * to go and only then deletes the folder. The process table lookups run through one retry helper,
 * because a process can end while it is being read.
 */
#include "tests/browser/browser_fixture.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/listening.h"
#include "tests/support/processes.h"

namespace tallyfern::test {

LocalSite::LocalSite(std::map<std::string, std::string> pages)
    : server_(std::make_unique<httplib::Server>()) {
    for (auto& [path, body] : pages) {
        // The handler keeps its own copy of the body, since pages is gone once the constructor
        // returns. Only paths that have a page are recorded: a request for another one, such as an
        // icon, gets a 404 and leaves no entry.
        server_->Get(path, [this, body = body](const httplib::Request& request,
                                               httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                requested_.push_back(request.path);
            }
            response.set_content(body, "text/html; charset=utf-8");
        });
    }
    // Binding happens before the thread starts, so the port is known to url() as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    tallyfern::test::wait_until_listening(*server_);
}

LocalSite::~LocalSite() {
    // stop makes listen_after_bind return; without it the join would wait forever.
    server_->stop();
    thread_.join();
}

std::string LocalSite::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LocalSite::requested_paths() {
    std::lock_guard lock(mutex_);
    return requested_;
}

void BrowserTest::SetUp() {
    char pattern[] = "/tmp/tallyfern-browser-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        // Only variables that were set are saved, which lets TearDown tell an unset one from an
        // empty one.
        if (const char* old = std::getenv(name)) saved_env_[name] = old;
        setenv(name, root_.c_str(), 1);
    }
}

void BrowserTest::TearDown() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        auto it = saved_env_.find(name);
        if (it != saved_env_.end()) {
            setenv(name, it->second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    expect_nothing_left(profile());
    std::error_code ec;
    // The error_code form does not throw, so a file that cannot be deleted does not fail the test.
    std::filesystem::remove_all(root_, ec);
}

std::string BrowserTest::chromium() {
    const char* path = std::getenv("TALLYFERN_TEST_CHROMIUM");
    return path && *path ? path : "/usr/bin/chromium";
}

LaunchOptions BrowserTest::headless_options() const {
    LaunchOptions options;
    options.user_data_dir = profile();
    options.executable_path = chromium();
    options.headless = true;
    return options;
}

void BrowserTest::expect_nothing_left(const std::filesystem::path& profile) {
    EXPECT_TRUE(nothing_left(profile.string(), 10000))
        << "still running: " << children().size() << " child process(es), "
        << processes_on(profile.string()).size() << " process(es) on the profile";
}

namespace {

template <typename F>
auto retried(F lookup) {
    // Attempts 0 to 50 make 51 calls without a pause; the exception of the last one goes to the
    // caller.
    for (int attempt = 0;; ++attempt) {
        try {
            return lookup();
        } catch (const std::exception&) {
            if (attempt == 50) throw;
        }
    }
}

}  // namespace

bool nothing_left(const std::string& command_line_text, int timeout_ms) {
    return retried([&] { return wait_until_no_processes_left(command_line_text, timeout_ms); });
}

std::vector<int> processes_on(const std::string& command_line_text) {
    return retried([&] { return pids_with_command_line_containing(command_line_text); });
}

std::vector<int> children() {
    return retried([] { return descendant_pids(); });
}

std::string command_line_of(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return "";  // the process ended while being read
    }
    // Each argument ends in a NUL byte, so "node\0run-driver\0" becomes "node run-driver " with a
    // space at the end.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::vector<int> children_with(const std::string& command_line_text) {
    std::vector<int> found;
    for (int pid : children()) {
        if (command_line_of(pid).find(command_line_text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

}  // namespace tallyfern::test
