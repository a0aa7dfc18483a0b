// SIGKILL in the middle of a run, at several points, and the driver or Chromium killed under a
// run: the process killed is the collector's window running the collection (crash_run_child).
// Every value the window showed as stored before the kill is in the project with its status,
// the file passes SQLite's integrity check, the state left behind is one the window recovers,
// no driver or browser outlives the run, and a "resume" run asks the stand-in only for what is
// missing (its request log) and completes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "core/temp_dir.h"
#include "standin/standin.h"
#include "support/processes.h"
#include "ui/ui_test_support.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
constexpr int KEYWORDS = 120;  // two modes, batches of 50

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// A child process with its standard output read line by line.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const int rc = spawn_with_env(pid_, args, extra_env, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        read_fd_ = fds[0];
        if (rc != 0) throw std::runtime_error("spawn " + args[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (read_fd_ >= 0) close(read_fd_);
    }
    // The next line, or nullopt at the end of output or when the time is up.
    std::optional<std::string> line(int timeout_ms = 120000) {
        const auto end = Steady::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
            if (left <= 0 || eof_) return std::nullopt;
            pollfd p{read_fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
            } else {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    void kill(int signal) { ::kill(pid_, signal); }
    int wait() {
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    int pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

struct Stored {
    std::string status;
    std::string value;
};

class CrashTest : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path project = tmp.path() / "проект.tfproj";
    std::unique_ptr<Child> standin;
    fs::path request_log;
    std::vector<std::string> standin_env;
    int standins = 0;

    void SetUp() override {
        // The window opened by the test keeps its configuration here too, never in the user's.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("HOME", (tmp.path() / "home").c_str(), 1);
    }

    void start_standin(std::vector<std::string> args) {
        standin.reset();
        request_log = tmp.path() / ("requests" + std::to_string(++standins) + ".jsonl");
        args.insert(args.begin(), {STANDIN_EXE, "--request-log", request_log.string()});
        standin = std::make_unique<Child>(args, std::vector<std::string>{});
        const auto first = standin->line(20000);
        ASSERT_TRUE(first && first->starts_with("ORIGIN ")) << first.value_or("(nothing)");
        const auto fields = split_words(*first);
        standin_env = {"TALLYFERN_DIRECT_ORIGIN=" + fields.at(1),
                       "TALLYFERN_ACCOUNT_ORIGIN=" + fields.at(3),
                       "TALLYFERN_YANDEX_DOMAIN=127.0.0.1"};
    }
    static std::vector<std::string> split_words(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    }
    std::unique_ptr<Child> start_run(const std::string& kind, double delay,
                                     const std::string& regions = "29630") {
        std::vector<std::string> env = standin_env;
        env.push_back("XDG_DATA_HOME=" + data.string());
        const char* chromium = std::getenv("TALLYFERN_TEST_CHROMIUM");
        std::ostringstream delay_text;
        delay_text << delay;
        return std::make_unique<Child>(
            std::vector<std::string>{
                CRASH_CHILD_EXE, project.string(), kind, std::to_string(KEYWORDS), delay_text.str(),
                chromium && *chromium ? chromium : "/usr/bin/chromium", regions},
            env);
    }
    // Reads the run's lines until `kill_now` says so (true) or the run ends (false); values
    // reported as stored are collected.
    bool read_until(Child& run, std::map<std::pair<std::string, std::string>, Stored>& stored,
                    const std::function<bool(const std::string&, std::size_t)>& kill_now,
                    std::string* transcript = nullptr, int line_timeout_ms = 120000) {
        while (const auto line = run.line(line_timeout_ms)) {
            if (transcript) *transcript += *line + "\n";
            if (line->starts_with("STORED\t")) {
                const auto f = split(*line);
                stored[{f.at(1), f.at(2)}] = {f.at(3), f.at(4)};
            }
            if (kill_now(*line, stored.size())) return true;
            if (*line == "ENDED") return false;
        }
        return false;
    }

    std::string integrity() {
        DbConnection con(project, std::chrono::milliseconds(5000), false);
        DbStatement check = con.prepare("PRAGMA integrity_check");
        std::string out;
        while (check.step()) out += check.column_text(0);
        return out;
    }
    void expect_reported_values_kept(
        const std::map<std::pair<std::string, std::string>, Stored>& reported) {
        expect_reported_values_kept_in(reported, 29630);
    }
    void expect_reported_values_kept_in(
        const std::map<std::pair<std::string, std::string>, Stored>& reported, long long region) {
        const ResultMap results = ProjectDB(project).load_results(region, "year");
        for (const auto& [key, want] : reported) {
            const auto it = results.find(key.first, *mode_from_name(key.second));
            ASSERT_TRUE(it.has_value()) << "lost: " << key.first << " " << key.second;
            EXPECT_EQ(status_name(it->status), want.status);
            EXPECT_EQ(it->value ? std::to_string(*it->value) : "", want.value);
        }
    }
    // No driver or browser of the run is left, wherever it was reparented to (the stand-in is
    // this test's own child and stays).
    void expect_no_process_left() {
        const int keep = standin ? standin->pid() : -1;
        auto left = [&] {
            std::vector<int> pids;
            try {
                pids = pids_with_command_line_containing(data.string());
                for (int pid : descendant_pids())
                    if (pid != keep) pids.push_back(pid);
            } catch (const std::exception&) {
                // A process ended while its /proc entry was read: look again.
                pids.push_back(-1);
            }
            return pids;
        };
        const auto end = Steady::now() + std::chrono::seconds(15);
        while (!left().empty() && Steady::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(left().empty()) << "a driver or browser outlived the run";
    }
    // Forecast posts the stand-in answered with figures: their phrases, in order.
    std::vector<std::string> asked_phrases() {
        std::vector<std::string> out;
        std::ifstream in(request_log);
        for (std::string line; std::getline(in, line);) {
            const auto j = nlohmann::json::parse(line);
            if (j.value("kind", "") != "forecast") continue;
            for (const auto& p : j["phrases"]) out.push_back(p.get<std::string>());
        }
        return out;
    }
    // Forecast posts the stand-in answered with figures: (phrase, region) pairs, in order.
    std::vector<std::pair<std::string, long long>> asked_in_regions() {
        std::vector<std::pair<std::string, long long>> out;
        std::ifstream in(request_log);
        for (std::string line; std::getline(in, line);) {
            const auto j = nlohmann::json::parse(line);
            if (j.value("kind", "") != "forecast" || j.value("answer", "") != "forecast") continue;
            for (const auto& p : j["phrases"])
                out.emplace_back(p.get<std::string>(), std::stoll(j["geo"].get<std::string>()));
        }
        return out;
    }
    // Opens the project the way the user does, in the window (which recovers a broken-off run).
    void open_in_window() {
        qapp();
        auto dialogs = std::make_unique<ScriptedDialogs>();
        dialogs->open_files.push_back(QString::fromStdString(project.string()));
        App app(std::move(dialogs));
        app.seams().destroy_window = [] {};
        app.open_project();
        app.wait_for_loading();
    }
    // A "resume" run after the kill: asks only for what is not yet "ok", then everything is.
    void resume_and_complete() {
        std::set<std::string> ok_queries, all_queries;
        const ResultMap before = ProjectDB(project).load_results(29630, "year");
        for (const auto& keyword : ProjectDB(project).load_keywords())
            for (const char* mode : {"exact", "base"}) {
                const std::string query = make_mode_query(keyword, mode);
                all_queries.insert(query);
                if (before.status(keyword, *mode_from_name(mode)) == ResultStatus::Ok)
                    ok_queries.insert(query);
            }
        start_standin({});
        auto run = start_run("resume", 0);
        std::map<std::pair<std::string, std::string>, Stored> stored;
        std::string transcript;
        EXPECT_FALSE(read_until(
            *run, stored, [](auto&, auto) { return false; }, &transcript));
        run->wait();
        std::multiset<std::string> asked;
        for (const auto& phrase : asked_phrases()) {
            EXPECT_FALSE(ok_queries.count(phrase)) << "asked again for a stored value: " << phrase;
            asked.insert(phrase);
        }
        EXPECT_EQ(asked.size(), all_queries.size() - ok_queries.size());
        const ProjectDB db(project);
        EXPECT_EQ(db.get_meta("state", ""), "complete") << transcript;
        const ResultMap after = db.load_results(29630, "year");
        EXPECT_EQ(after.size(), all_queries.size());
        for (const auto& [key, record] : after.records()) {
            EXPECT_EQ(record.status, ResultStatus::Ok) << key.first << " " << key.second;
            EXPECT_EQ(record.value,
                      standin::Standin::shows_for(make_mode_query(key.first, key.second), 29630));
        }
        expect_no_process_left();
    }
};

struct KillPoint {
    const char* name;
    std::vector<std::string> standin_args;
    double batch_delay;
    std::function<bool(const std::string&, std::size_t)> now;
};

TEST_F(CrashTest, CollectorKilledAtEachPointLosesNothingAndResumesWithTheRest) {
    const std::vector<KillPoint> points = {
        // The second batch's post is waiting for its answer.
        {"during a batch",
         {"--batch-delay-ms", "600"},
         0,
         [](const std::string& line, std::size_t stored) {
             return line.starts_with("BATCH") && stored >= 50;
         }},
        // The window is being told of the second answer's values, committed together.
        {"while storing",
         {},
         0,
         [](const std::string& line, std::size_t stored) {
             return line.starts_with("STORED") && stored == 73;
         }},
        // The pause after the first batch (the run's opening lines name the pause too).
        {"during the pause",
         {},
         30,
         [](const std::string& line, std::size_t) {
             return line.starts_with("LOG\t") &&
                    line.find("INFO: Пауза между пачками") != std::string::npos;
         }},
        {"during a hand-off",
         {"--rate-captcha", "1"},
         0,
         [](const std::string& line, std::size_t) { return line == "HANDOFF"; }},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        fs::remove(project);
        start_standin(point.standin_args);
        auto run = start_run("pending", point.batch_delay);
        std::map<std::pair<std::string, std::string>, Stored> reported;
        std::string transcript;
        ASSERT_TRUE(read_until(*run, reported, point.now, &transcript)) << transcript;
        run->kill(SIGKILL);
        run->wait();
        expect_no_process_left();
        // What the window showed between that line and its death counts as reported too (with
        // every process of the run gone, the pipe is at its end).
        read_until(
            *run, reported, [](auto&, auto) { return false; }, &transcript, 5000);
        EXPECT_EQ(integrity(), "ok");
        expect_reported_values_kept(reported);
        const std::string state = ProjectDB(project).get_meta("state", "");
        EXPECT_TRUE(state == "running" || state == "waiting_manual_challenge") << state;
        open_in_window();
        EXPECT_EQ(ProjectDB(project).get_meta("state", ""), "paused_recovered");
        resume_and_complete();
    }
}

// Killed while the second of three regions is collected: the first region is whole, nothing
// reported is lost, and the resumed run asks only for what no region has yet.
TEST_F(CrashTest, KilledInTheSecondRegionResumesWithOnlyWhatIsMissing) {
    const std::vector<long long> regions = {213, 2, 225};
    // Slow answers, so the kill meets the run where the window last saw it.
    start_standin({"--batch-delay-ms", "600"});
    auto run = start_run("pending", 0, "213, 2, 225");
    std::map<std::pair<std::string, std::string>, Stored> reported;
    std::string transcript;
    bool in_second = false;
    ASSERT_TRUE(read_until(
        *run, reported,
        [&](const std::string& line, std::size_t) {
            if (line.find("Регион 2 (2 из 3)") != std::string::npos) in_second = true;
            return in_second && line.find("Пачка завершена") != std::string::npos;
        },
        &transcript))
        << transcript;
    run->kill(SIGKILL);
    run->wait();
    expect_no_process_left();
    EXPECT_EQ(integrity(), "ok");
    // The table showed the first region: every value it reported is in the file.
    EXPECT_EQ(reported.size(), KEYWORDS * 2u);
    expect_reported_values_kept_in(reported, 213);

    std::set<std::pair<std::string, long long>> ok_before, all_jobs;
    for (const long long region : regions) {
        const ResultMap before = ProjectDB(project).load_results(region, "year");
        for (const auto& keyword : ProjectDB(project).load_keywords())
            for (const char* mode : {"exact", "base"}) {
                const std::string query = make_mode_query(keyword, mode);
                all_jobs.insert({query, region});
                if (before.status(keyword, *mode_from_name(mode)) == ResultStatus::Ok)
                    ok_before.insert({query, region});
            }
    }
    std::size_t first = 0, second = 0;
    for (const auto& [query, region] : ok_before) {
        first += region == 213;
        second += region == 2;
    }
    EXPECT_EQ(first, KEYWORDS * 2u);
    EXPECT_GE(second, 50u);
    EXPECT_LT(second, KEYWORDS * 2u);

    open_in_window();
    EXPECT_EQ(ProjectDB(project).get_meta("state", ""), "paused_recovered");
    start_standin({});
    auto again = start_run("resume", 0, "213, 2, 225");
    std::map<std::pair<std::string, std::string>, Stored> later;
    transcript.clear();
    EXPECT_FALSE(read_until(
        *again, later, [](auto&, auto) { return false; }, &transcript));
    again->wait();
    std::set<std::pair<std::string, long long>> asked;
    for (const auto& job : asked_in_regions()) {
        EXPECT_FALSE(ok_before.count(job))
            << "asked again for a stored value: " << job.first << " " << job.second;
        asked.insert(job);
    }
    EXPECT_EQ(asked.size(), all_jobs.size() - ok_before.size());
    const ProjectDB db(project);
    EXPECT_EQ(db.get_meta("state", ""), "complete") << transcript;
    for (const long long region : regions) {
        const ResultMap after = db.load_results(region, "year");
        EXPECT_EQ(after.size(), KEYWORDS * 2u) << region;
        for (const auto& [key, record] : after.records()) {
            EXPECT_EQ(record.status, ResultStatus::Ok) << key.first << " " << key.second;
            EXPECT_EQ(record.value,
                      standin::Standin::shows_for(make_mode_query(key.first, key.second), region));
        }
    }
    expect_no_process_left();
}

TEST_F(CrashTest, DriverOrBrowserKilledMidRunEndsInErrorWithNothingLost) {
    for (const char* victim : {"node", "chromium"}) {
        SCOPED_TRACE(victim);
        fs::remove(project);
        start_standin({"--batch-delay-ms", "300"});
        auto run = start_run("pending", 0);
        std::map<std::pair<std::string, std::string>, Stored> reported;
        std::string transcript;
        ASSERT_TRUE(read_until(
            *run, reported,
            [](const std::string& line, std::size_t stored) {
                return line.starts_with("BATCH") && stored >= 50;
            },
            &transcript))
            << transcript;
        int killed = 0;
        for (int pid : pids_with_command_line_containing(
                 std::string(victim) == "node" ? "run-driver" : data.string())) {
            // Only processes of this run (the driver's command line names no profile).
            if (std::string(victim) == "node") {
                const auto mine = descendant_pids();
                if (std::find(mine.begin(), mine.end(), pid) == mine.end()) continue;
            }
            killed += ::kill(pid, SIGKILL) == 0;
        }
        ASSERT_GT(killed, 0);
        EXPECT_FALSE(read_until(
            *run, reported, [](auto&, auto) { return false; }, &transcript));
        const int status = run->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << transcript;
        EXPECT_NE(transcript.find("КРИТИЧЕСКАЯ ОШИБКА"), std::string::npos) << transcript;
        expect_no_process_left();
        EXPECT_EQ(integrity(), "ok");
        expect_reported_values_kept(reported);
        EXPECT_EQ(ProjectDB(project).get_meta("state", ""), "error");
        resume_and_complete();
    }
}

}  // namespace
}  // namespace tallyfern::test
