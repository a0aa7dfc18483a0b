// The command line as a script uses it: the real collector program started with a command,
// against the stand-in for Direct and Debian's Chromium (under Xvfb), its output and exit code
// read like a script reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/core/config.h"
#include "collector/core/identity.h"
#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/remote/check_in.h"
#include "collector/remote/legal.h"
#include "collector/session/project_lock.h"
#include "core/temp_dir.h"
#include "export/read_back.h"
#include "standin/standin.h"
#include "support/processes.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// A program with its standard input, output and error on pipes.
class Process {
  public:
    // terminal: standard error is a terminal (a pseudo-terminal this side reads).
    Process(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            bool terminal = false) {
        // In each pair, index 0 is the end that is read and index 1 the end that is written, so
        // the child gets in[0], out[1] and err[1] and this side keeps the other three.
        int in[2], out[2], err[2];
        // Close-on-exec keeps this side's ends out of the child. If the child held a copy of
        // in[1], closing it here would not give the child an end of input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (terminal) {
            // The master side goes into err[0] and the terminal side into err[1], the same roles
            // as a pipe's ends, so the code below need not tell the two cases apart.
            if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
                throw std::runtime_error("openpty");
            // openpty takes no close-on-exec flag, unlike pipe2, so both descriptors get it
            // afterwards.
            fcntl(err[0], F_SETFD, FD_CLOEXEC);
            fcntl(err[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies that dup2 makes in the child do not carry close-on-exec, so exactly these
        // three survive the exec as 0, 1 and 2.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int rc = spawn_with_env(pid_, args, extra_env, &actions);
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends are closed here once it has its own copies. As long as this side held a
        // write end of out or err, reading would not report the end of the output.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("spawn " + args[0]);
    }
    ~Process() {
        // wait() sets pid_ to -1 once it has reaped the child, so a finished process is not
        // signalled again. The test for a positive number matters: kill with -1 addresses every
        // process it is allowed to signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Reaps the killed child, so that it does not stay behind as a zombie that a later
            // search through this process's descendants could find.
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }
    // Expects the whole text to go in with one write and treats a shorter one as a failure. Call
    // it before close_input().
    void write_input(const std::string& text) {
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write");
    }
    // Gives the child its end of input. The -1 keeps the destructor from closing a number that may
    // belong to another file by then.
    void close_input() {
        close(in_);
        in_ = -1;
    }
    // Reads what is there, waiting up to `ms`.
    void pump(int ms) {
        // Streams that have ended are left out. With both gone there is nothing to poll, and the
        // call returns at once instead of waiting `ms`.
        std::vector<pollfd> fds;
        if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
        if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
        if (fds.empty() || poll(fds.data(), fds.size(), ms) <= 0) return;
        for (const auto& p : fds) {
            // A hang-up counts as well as data: the writer may be gone while its last bytes are
            // still in the pipe, and read is what delivers them and then the end.
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char chunk[8192];
            // One read per stream and call, so output longer than 8192 bytes takes several calls.
            // The callers loop for that reason.
            const ssize_t n = read(p.fd, chunk, sizeof chunk);
            std::string& into = p.fd == out_ ? out : err;
            if (n > 0) {
                into.append(chunk, static_cast<std::size_t>(n));
            } else {
                // A pipe ends with a read of 0. A pseudo-terminal on Linux fails with an error
                // once its last user has closed it, so both results are taken as the end of the
                // stream.
                close(p.fd);
                (p.fd == out_ ? out_ : err_) = -1;
            }
        }
    }
    // Reads until standard error holds `text`; false when the time is up or the output ended.
    bool wait_for_err(const std::string& text, int timeout_ms = 120000) {
        const auto end = Steady::now() + std::chrono::milliseconds(timeout_ms);
        // Searches everything received since the start, so a text that arrived before the call is
        // found at once. The search comes before the check for ended streams, so a text in the
        // very last chunk still counts.
        while (err.find(text) == std::string::npos) {
            if (Steady::now() > end || (out_ < 0 && err_ < 0)) return false;
            pump(100);
        }
        return true;
    }
    // The same for standard output. Both streams are pumped here too, so a child that writes much
    // to standard error does not block on a full pipe while this waits.
    bool wait_for_out(const std::string& text, int timeout_ms) {
        const auto end = Steady::now() + std::chrono::milliseconds(timeout_ms);
        while (out.find(text) == std::string::npos) {
            if (Steady::now() > end || (out_ < 0 && err_ < 0)) return false;
            pump(100);
        }
        return true;
    }
    // The exit code; -1 when the time ran out (the process goes on). What it wrote is read
    // until it ends, and then what is left in the pipes (a process it left behind holding them
    // does not keep this waiting).
    int wait(int timeout_ms = 300000) {
        const auto end = Steady::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        for (;;) {
            // Reading goes on while waiting for the end: a child blocked on a full pipe would not
            // exit, and waiting for it without reading would run into the time limit.
            pump(100);
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            // pid_ stays set here, so the caller can go on with the process: signal it, or call
            // wait() again.
            if (Steady::now() > end) return -1;
        }
        pid_ = -1;
        // Two seconds is the limit for the rest. Normally both streams end sooner, when the last
        // holder of the write ends is gone.
        const auto drain_end = Steady::now() + std::chrono::seconds(2);
        while ((out_ >= 0 || err_ >= 0) && Steady::now() < drain_end) pump(100);
        // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Valid until wait() has returned an exit code. After that pid_ is -1, which kill does not
    // take as one process.
    void signal(int sig) { ::kill(pid_, sig); }
    int pid() const { return pid_; }

    // All that was read so far, growing with every pump. Nothing is removed from it, so positions
    // and earlier texts stay valid for later searches.
    std::string out;
    std::string err;

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// What is left of a command that has ended: its exit code as wait() gives it (-1 for a timeout)
// and its complete output.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

class CommandLineTest : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    // The Cyrillic name sends a non-ASCII path through every command that gets the project.
    fs::path project = tmp.path() / "проект.tfproj";
    std::unique_ptr<Process> standin;
    std::string chromium;
    std::vector<std::string> env;

    void SetUp() override {
        // This process's own configuration calls (settling the notice) go to the same place.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("HOME", (tmp.path() / "home").c_str(), 1);
        const char* test_chromium = std::getenv("TALLYFERN_TEST_CHROMIUM");
        // A variable that is set but empty counts as not set.
        chromium = test_chromium && *test_chromium ? test_chromium : "/usr/bin/chromium";
        env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + (tmp.path() / "home").string(),
               "TALLYFERN_CHROMIUM_EXE=" + chromium,
               "TALLYFERN_REMOTE_CONTROL_URL=http://127.0.0.1:9/check"};
    }

    // A fresh cached manifest (no check-in goes out) and, unless told, an accepted notice.
    void settle_remote_control(const Json& manifest = Json{{"product", "kavo_collector"}},
                               bool accept_notice = true) {
        // The directories have to exist before the cache and the configuration are written into
        // them.
        ensure_app_dirs();
        // Seconds since the epoch, stored as the time of the check-in, which is what makes the
        // cached manifest fresh.
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        save_remote_cache(remote_cache_file(), manifest, now, APP_VERSION, get_platform_id());
        // False leaves the configuration as it is; it does not withdraw an acceptance stored
        // earlier.
        if (accept_notice)
            update_config([](Json& config) {
                config[LEGAL_NOTICE_VERSION_KEY] = LOCAL_LEGAL_NOTICE_VERSION;
            });
    }

    void start_standin(std::vector<std::string> args) {
        args.insert(args.begin(), STANDIN_EXE);
        standin = std::make_unique<Process>(args, std::vector<std::string>{});
        ASSERT_TRUE(standin->wait_for_out("ORIGIN ", 20000));
        std::istringstream first(standin->out);
        std::string word, origin, account;
        // The line alternates labels and addresses, so `word` takes the first and third word and
        // is thrown away, while the second and fourth are kept.
        first >> word >> origin >> word >> account;
        env.push_back("TALLYFERN_DIRECT_ORIGIN=" + origin);
        env.push_back("TALLYFERN_ACCOUNT_ORIGIN=" + account);
        env.push_back("TALLYFERN_YANDEX_DOMAIN=127.0.0.1");
    }

    // The environment is taken as it is at this moment. Standard input stays open, so the caller
    // decides whether the command sees an end of input.
    std::unique_ptr<Process> start(const std::vector<std::string>& args, bool terminal = false) {
        std::vector<std::string> argv{COLLECTOR_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, env, terminal);
    }
    // Runs a command to its end. Standard input is closed in every case, also without `input`, so
    // a command run this way cannot be answered with Enter later.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        auto p = start(args);
        if (!input.empty()) p->write_input(input);
        p->close_input();
        // Has to come before the texts are copied, because waiting is what reads them.
        const int code = p->wait();
        return {code, p->out, p->err};
    }

    void write_file(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A project of `count` phrases "фраза 1" ... in base and exact, batches of `batch`.
    void make_project(int count, int batch = 50) {
        std::string list;
        for (int i = 1; i <= count; ++i) list += "фраза " + std::to_string(i) + "\n";
        write_file(tmp.path() / "list.txt", list);
        // The command line itself makes the project, so the file must not exist yet: `new` refuses
        // one that does.
        ASSERT_EQ(run({"new", project.string(), "--modes", "base,exact", "--batch",
                       std::to_string(batch), "--pause", "0"})
                      .code,
                  0);
        ASSERT_EQ(run({"add", project.string(), (tmp.path() / "list.txt").string()}).code, 0);
    }
    // Opens the file anew on each call, so it shows what the commands have stored and not
    // something remembered here.
    std::string state() { return ProjectDB(project).get_meta("state", ""); }
    // Counts values, not phrases: a phrase with both modes collected counts twice. The region is
    // fixed, so this fits projects made without a region of their own.
    std::size_t ok_values() {
        std::size_t n = 0;
        for (const auto& [key, record] : ProjectDB(project).load_results(29630, "year").records())
            n += record.status == ResultStatus::Ok;
        return n;
    }
    // No driver or browser of the command is left, wherever it was reparented to (the
    // stand-in is this test's own child and stays).
    void expect_no_browser_left() {
        const int keep = standin ? standin->pid() : -1;
        const auto left = [&] {
            std::vector<int> pids;
            try {
                // Two searches, because each misses something: a process moved to another parent
                // is found by the data path in its command line, and one without that path by
                // descent from this test.
                pids = pids_with_command_line_containing(data.string());
                for (int pid : descendant_pids())
                    if (pid != keep) pids.push_back(pid);
            } catch (const std::exception&) {
                pids.push_back(-1);  // a process ended while it was looked at: look again
            }
            return pids;
        };
        // Processes may need a moment to go after the command has ended, so the search is repeated
        // for up to 15 seconds before it counts as a failure.
        const auto end = Steady::now() + std::chrono::seconds(15);
        while (!left().empty() && Steady::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(left().empty()) << "a driver or browser outlived the command";
    }
};

// The regions of a "--region" list.
std::vector<long long> regions_of(const std::string& list) {
    // Keeps the order of the list, which the checks of the rows rely on: "213,2,225" gives 213, 2,
    // 225. An item that is not a number makes stoll throw.
    std::vector<long long> regions;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) regions.push_back(std::stoll(item));
    return regions;
}

// The "Results" sheet: every keyword once per region (keyword order first, then the list's),
// both modes' figures as the stand-in answers them in that region, the third mode empty, every
// row "ok"; with several regions the "Regions" sheet sets the same figures side by side.
void expect_workbook_values(const Json& book, const std::vector<std::string>& keywords,
                            const std::vector<long long>& regions) {
    const Json& rows = book.at("Results").at("rows");
    // One heading row is added: 5 keywords in 3 regions make 16 rows. A wrong count ends the check
    // here, before the rows are indexed.
    ASSERT_EQ(rows.size(), keywords.size() * regions.size() + 1);
    std::map<std::string, std::size_t> column;
    // Columns are found by their heading, so their order on the sheet does not matter here.
    for (std::size_t i = 0; i < rows[0].size(); ++i) column[rows[0][i].get<std::string>()] = i;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const Json& row = rows[r];
        // The region changes fastest. With three regions, row 5 gives (5 - 1) / 3 = 1 and (5 - 1)
        // % 3 = 1: the second keyword in the second region.
        const std::string& kw = keywords[(r - 1) / regions.size()];
        const long long region = regions[(r - 1) % regions.size()];
        EXPECT_EQ(row.at(column.at("keyword")), kw) << r;
        EXPECT_EQ(row.at(column.at("region_id")), num(static_cast<double>(region))) << kw;
        for (const Mode mode : {Mode::Base, Mode::Exact}) {
            const auto want = standin::Standin::shows_for(make_mode_query(kw, mode), region);
            EXPECT_EQ(row.at(column.at(std::string(mode_name(mode)) + "_frequency")),
                      num(static_cast<double>(want)))
                << kw << " " << mode_name(mode) << " " << region;
        }
        // The column of a mode that was not collected is still there, with empty cells.
        EXPECT_TRUE(row.at(column.at("phrase_frequency")).is_null()) << kw;
        EXPECT_EQ(row.at(column.at("status")), "ok") << kw;
    }
    // With one region the second sheet must be absent, as it would only repeat the first.
    if (regions.size() == 1) {
        EXPECT_FALSE(book.contains("Regions"));
        return;
    }
    const Json& side = book.at("Regions").at("rows");
    ASSERT_EQ(side.size(), keywords.size() + 1);
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        EXPECT_EQ(side[k + 1][0], keywords[k]);
        // Column 0 holds the keyword, then come base and exact for each region in turn: 1 and 2
        // for the first, 3 and 4 for the second.
        std::size_t at = 1;
        for (const long long region : regions)
            for (const Mode mode : {Mode::Base, Mode::Exact}) {
                // Checks the heading of the column whose figure comes next. It must stay before
                // that check, which moves `at` on.
                EXPECT_EQ(side[0][at],
                          std::string(mode_name(mode)) + "_frequency_" + std::to_string(region));
                EXPECT_EQ(side[k + 1][at++], num(static_cast<double>(standin::Standin::shows_for(
                                                 make_mode_query(keywords[k], mode), region))))
                    << keywords[k] << " " << region;
            }
    }
}

// Whether `status` printed the row "REGION MODE DONE ERRORS LEFT".
bool has_status_row(const std::string& out, const std::vector<std::string>& row) {
    // Splits at white space, so the padding of the table does not matter, but the whole row has to
    // match: a further word or a "50" for "5" does not pass.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> got;
        for (std::string w; words >> w;) got.push_back(w);
        if (got == row) return true;
    }
    return false;
}

}  // namespace

// The chain a script runs, with one region and with a list of three (each region collected in
// one run and written to the workbook, the stand-in's figures depending on the region).
class CommandChain : public CommandLineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CommandChain, NewAddCollectExportMakesAWorkbookThatReadsBack) {
    const std::vector<long long> regions = regions_of(GetParam());
    settle_remote_control();
    start_standin({});
    ASSERT_EQ(run({"new", project.string(), "--region", GetParam(), "--modes", "base,exact",
                   "--batch", "20", "--pause", "0"})
                  .code,
              0);
    // A text file, a phrase given on standard input, and a repeat of both.
    write_file(tmp.path() / "список.txt", "фраза 1\nфраза 2\nфраза 3\nфраза 1\n");
    // The file holds 3 different phrases and 1 repeat; standard input, given as "-", adds 2 and
    // repeats one from the file. That makes 5 added and 2 skipped across both sources.
    Outcome added = run({"add", project.string(), (tmp.path() / "список.txt").string(), "-"},
                        "фраза 4\nфраза 5\nфраза 2\n");
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.out.find("Добавлено запросов: 5. Дубликатов пропущено: 2."), std::string::npos)
        << added.out;

    Outcome before = run({"status", project.string()});
    ASSERT_EQ(before.code, 0) << before.err;
    EXPECT_NE(before.out.find("Запросов: 5"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("Состояние: idle"), std::string::npos) << before.out;

    Outcome collected = run({"collect", project.string()});
    ASSERT_EQ(collected.code, 0) << collected.err;
    // Not a terminal: plain log lines with their level, the progress as plain lines too.
    const std::string all = std::to_string(10 * regions.size());
    EXPECT_NE(collected.err.find("] INFO: Старт. Run ID"), std::string::npos) << collected.err;
    // 5 phrases in 2 modes are 10 values per region, so the last line reads 10/10 for one region
    // and 30/30 for three.
    EXPECT_NE(collected.err.find("] PROGRESS: Готово " + all + "/" + all + " (100%)"),
              std::string::npos)
        << collected.err;
    EXPECT_EQ(collected.err.find("\r"), std::string::npos);
    EXPECT_EQ(state(), "complete");

    Outcome after = run({"status", project.string()});
    EXPECT_NE(after.out.find("Состояние: complete"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("Последний запуск: "), std::string::npos) << after.out;
    if (regions.size() > 1) {
        // The order is the one given to `new`, not sorted by number.
        EXPECT_NE(after.out.find("Регионы: 213, 2, 225"), std::string::npos) << after.out;
        for (const long long region : regions)
            for (const char* mode : {"base", "exact"})
                EXPECT_TRUE(
                    has_status_row(after.out, {std::to_string(region), mode, "5", "0", "0"}))
                    << region << " " << mode << " in " << after.out;
    }

    const fs::path book = tmp.path() / "результаты.xlsx";
    Outcome exported = run({"export", project.string(), book.string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    // The keywords are expected in the order they were added: the file's first, then those from
    // standard input.
    expect_workbook_values(read_back("xlsx", book),
                           {"фраза 1", "фраза 2", "фраза 3", "фраза 4", "фраза 5"}, regions);

    const fs::path bundle = tmp.path() / "диагностика.tfdiag";
    Outcome diagnosed = run({"diagnostics", project.string(), bundle.string()});
    ASSERT_EQ(diagnosed.code, 0) << diagnosed.err;
    EXPECT_TRUE(fs::is_regular_file(bundle));
    expect_no_browser_left();
}

INSTANTIATE_TEST_SUITE_P(Regions, CommandChain, ::testing::Values("29630", "213,2,225"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // parameter with its commas cannot serve as the name.
                             return info.param.find(',') == std::string::npos ? "OneRegion"
                                                                              : "ThreeRegions";
                         });

TEST_F(CommandLineTest, OnATerminalTheProgressIsOneLineRedrawnInPlace) {
    settle_remote_control();
    start_standin({"--batch-delay-ms", "300"});
    // 40 phrases in 2 modes are the 80 values in the progress line, in batches of 10.
    make_project(40, 10);
    auto p = start({"collect", project.string()}, true);
    p->close_input();
    ASSERT_EQ(p->wait(), 0) << p->err;
    // The line is drawn over itself; a log line first erases it and it comes back below.
    EXPECT_NE(p->err.find("\r\033[KГотово 0/80 (0%)"), std::string::npos) << p->err;
    // The bracket opens a log line, and directly before it stands the sequence that returns to the
    // start of the line and erases it.
    EXPECT_NE(p->err.find("\r\033[K["), std::string::npos) << p->err;
    EXPECT_NE(p->err.find("\r\033[KГотово 80/80 (100%)"), std::string::npos) << p->err;
    EXPECT_NE(p->err.find(" знач./мин | осталось ~"), std::string::npos) << p->err;
    EXPECT_NE(p->err.find(" | пачка 10 фраз / "), std::string::npos) << p->err;
    EXPECT_EQ(p->err.find("PROGRESS:"), std::string::npos);
}

TEST_F(CommandLineTest, UnattendedRunPausesAtACaptchaWithItsOwnCode) {
    settle_remote_control();
    // --unattended, and a run whose standard input is closed (nobody can press Enter).
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag ? "--unattended" : "input closed");
        // The second pass makes the project again, and `new` would refuse the file left by the
        // first.
        std::filesystem::remove(project);
        standin.reset();
        env.resize(4);
        start_standin({"--captcha-at", "2"});
        make_project(60, 20);
        std::vector<std::string> args{"collect", project.string()};
        if (flag) args.push_back("--unattended");
        // run() closes standard input in both passes. The first therefore also shows that the
        // message names the option when both reasons apply.
        Outcome collected = run(args);
        EXPECT_EQ(collected.code, 5) << collected.err;
        EXPECT_NE(collected.err.find("Требуется ручная проверка Яндекса"), std::string::npos)
            << collected.err;
        EXPECT_NE(collected.err.find(flag ? "--unattended" : "Стандартный ввод закрыт"),
                  std::string::npos)
            << collected.err;
        EXPECT_EQ(state(), "paused");
        // The first post's values were stored before the check and stay.
        EXPECT_GE(ok_values(), 20u);
        expect_no_browser_left();
    }

    // Without the CAPTCHA the next run collects what is left.
    standin.reset();
    env.resize(4);
    start_standin({});
    Outcome rest = run({"collect", project.string(), "--unattended"});
    EXPECT_EQ(rest.code, 0) << rest.err;
    // 60 phrases in 2 modes: the values kept from the paused run and those of this one make up the
    // full number.
    EXPECT_EQ(ok_values(), 120u);
}

TEST_F(CommandLineTest, AManualCheckShowsThePanelTextAndWaitsForEnter) {
    settle_remote_control();
    start_standin({"--captcha-at", "2"});
    make_project(60, 20);
    // Standard input is left open on purpose: closed, the run would end with code 5 instead of
    // waiting for Enter.
    auto p = start({"collect", project.string()});
    ASSERT_TRUE(p->wait_for_err("Требуется ручная проверка Яндекса", 120000)) << p->err;
    ASSERT_TRUE(p->wait_for_err("затем нажмите Enter здесь", 10000)) << p->err;
    // Enter before the check is passed: the run looks, says so and waits again.
    p->write_input("\n");
    ASSERT_TRUE(p->wait_for_err("INFO: Получено подтверждение пользователя", 30000)) << p->err;
    ASSERT_TRUE(p->wait_for_err("\nПроверка ещё активна. Завершите её в Chromium", 60000))
        << p->err;
    // Here -1 is the wanted result: the process still runs after 1.5 seconds. It can be signalled
    // and waited for again below.
    EXPECT_EQ(p->wait(1500), -1) << "the command did not wait for the check";
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(60000), 3) << p->err;
    EXPECT_EQ(state(), "paused");
    EXPECT_GE(ok_values(), 20u);
    expect_no_browser_left();
}

TEST_F(CommandLineTest, CtrlCStopsTheRunAndKeepsWhatItCollected) {
    settle_remote_control();
    start_standin({"--batch-delay-ms", "1500"});
    // 400 values in batches of 10, each answer delayed, leave plenty of the run to interrupt.
    make_project(200, 10);
    auto p = start({"collect", project.string()});
    p->close_input();
    // Waits for the first finished batch, so there is something collected that the stop could
    // lose.
    ASSERT_TRUE(p->wait_for_err("Пачка завершена", 120000)) << p->err;
    const auto asked = Steady::now();
    p->signal(SIGINT);
    const int code = p->wait(60000);
    // The time is printed for the reader; the limit that can fail the test is the 60 seconds given
    // to wait().
    const double seconds = std::chrono::duration<double>(Steady::now() - asked).count();
    EXPECT_EQ(code, 3) << p->err;
    std::cout << "Ctrl+C to the end of the command: " << seconds << " s\n";
    EXPECT_NE(p->err.find("WARN: Получена команда остановки"), std::string::npos) << p->err;
    EXPECT_EQ(state(), "paused");
    // Everything the run reported as done is in the file.
    const auto last = p->err.rfind("Всего обработано ");
    ASSERT_NE(last, std::string::npos);
    // The last total is the one that counts, hence the search from the end. Both the position and
    // strlen count bytes, which matters for Cyrillic text; stoll stops at the first character
    // after the number.
    const long long reported = std::stoll(p->err.substr(last + strlen("Всего обработано ")));
    // The file may hold more than the last report said, but not less.
    EXPECT_GE(static_cast<long long>(ok_values()), reported);
    // Fewer than all 400 values shows that the run was really cut short.
    EXPECT_LT(ok_values(), 400u);
    expect_no_browser_left();
}

TEST_F(CommandLineTest, ASecondWriterIsRefusedWithTheNameOfTheFirst) {
    settle_remote_control();
    start_standin({"--batch-delay-ms", "1000"});
    make_project(100, 10);
    auto first = start({"collect", project.string()});
    first->close_input();
    // By this message the run has the project open for writing, so the commands below meet its
    // lock.
    ASSERT_TRUE(first->wait_for_err("Запускаю Chromium", 120000)) << first->err;

    write_file(tmp.path() / "ещё.txt", "новая фраза\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"add", project.string(), (tmp.path() / "ещё.txt").string()},
             {"collect", project.string()}}) {
        Outcome second = run(args);
        EXPECT_EQ(second.code, 2) << args[0];
        // The process number has to be that of the first command, so the message tells the user
        // which process to look for.
        EXPECT_NE(second.err.find("уже открыт для записи: команда collect, процесс " +
                                  std::to_string(first->pid())),
                  std::string::npos)
            << second.err;
    }
    // Reading is not writing: status still answers, and says who writes.
    const Outcome status = run({"status", project.string()});
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(status.out.find("Открыт для записи: команда collect, процесс " +
                              std::to_string(first->pid())),
              std::string::npos)
        << status.out;
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(60000), 3);
    // The list did not change behind the run's back; once it ended the file is free again.
    EXPECT_EQ(ProjectDB(project).load_keywords().size(), 100u);
    EXPECT_EQ(run({"add", project.string(), (tmp.path() / "ещё.txt").string()}).code, 0);
    EXPECT_EQ(run({"status", project.string()}).out.find("Открыт для записи"), std::string::npos);
}

TEST_F(CommandLineTest, AProjectOpenInTheWindowIsNotWrittenByACommand) {
    settle_remote_control();
    start_standin({"--batch-delay-ms", "1000"});
    // The window (in a process of its own) creates the project and collects into it.
    std::vector<std::string> window_env = env;
    // Set in a copy, so the commands started later do not get it.
    window_env.push_back("QT_QPA_PLATFORM=offscreen");
    Process window({CRASH_CHILD_EXE, project.string(), "pending", "200", "0.5", chromium},
                   window_env);
    window.close_input();
    // The first batch shows that the window is collecting and so holds the project when the
    // command tries to write.
    ASSERT_TRUE(window.wait_for_out("BATCH\t", 120000)) << window.out << window.err;
    write_file(tmp.path() / "ещё.txt", "новая фраза\n");
    const Outcome refused = run({"add", project.string(), (tmp.path() / "ещё.txt").string()});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("уже открыт для записи: окно Tallyfern, процесс " +
                               std::to_string(window.pid())),
              std::string::npos)
        << refused.err;
    // SIGKILL leaves the window no chance to release anything itself.
    window.signal(SIGKILL);
    // Also reaps the process, so its number no longer belongs to a zombie when the next command
    // looks at the project.
    window.wait(30000);
    // A window that died leaves nothing that blocks.
    EXPECT_EQ(run({"add", project.string(), (tmp.path() / "ещё.txt").string()}).code, 0);
    expect_no_browser_left();
}

TEST_F(CommandLineTest, BadArgumentsAndFilesHaveTheirMessageAndCode) {
    write_file(tmp.path() / "не_проект.tfproj", "это не база данных");
    write_file(tmp.path() / "битый.xlsx", "PK не архив");
    // This project stays empty, which the cases for an existing file and for a project without
    // phrases need. The notice is not settled in this test, so the `collect` cases also show that
    // these errors are reported ahead of it.
    ASSERT_EQ(run({"new", project.string()}).code, 0);
    const std::string p = project.string();
    // Must not exist. The refused `new` cases use it before `status` reports it as not found, so a
    // refused `new` that left a file behind would show up there.
    const std::string missing = (tmp.path() / "нет.tfproj").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"frob"}, 2, "Неизвестная команда «frob»"},
        {{"collect"}, 2, "Не хватает аргументов команды collect"},
        {{"export", p, "a.xlsx", "b.xlsx"}, 2, "Лишний аргумент «b.xlsx»"},
        {{"new", missing, "--bogus", "1"}, 2, "Неизвестный параметр «--bogus»"},
        {{"new", missing, "--batch"}, 2, "У параметра --batch нет значения"},
        {{"new", missing, "--modes", "base,wide"}, 2, "Неизвестный режим «wide»"},
        {{"new", missing, "--region", "abc"}, 2, "Region ID"},
        {{"new", p}, 2, "Файл уже существует"},
        {{"status", missing}, 2, "Проект не найден"},
        {{"status", (tmp.path() / "не_проект.tfproj").string()}, 2, "Не удалось открыть проект"},
        {{"add", p, (tmp.path() / "нет.txt").string()}, 2, "нет.txt"},
        {{"add", p, (tmp.path() / "битый.xlsx").string()}, 2, "битый.xlsx"},
        {{"collect", p, "--kind", "all"}, 2, "Неизвестный вид сбора «all»"},
        {{"collect", p}, 2, "В проекте нет запросов"},
        {{"new", missing, "--region", "213,,2"},
         2,
         "Параметры: Region ID: пустой элемент списка (№2)."},
        {{"collect", p, "--region", "213,2,213"},
         2,
         "Параметры: Region ID: регион «213» указан в списке дважды."},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code) << c.args[0] << ": " << o.err;
        // Every failure starts with the same word, so a script can find the message in standard
        // error.
        EXPECT_NE(o.err.find("Ошибка: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.message << " in " << o.err;
    }
    // A file that failed adds nothing, also not the good file given with it.
    write_file(tmp.path() / "хороший.txt", "фраза\n");
    EXPECT_EQ(
        run({"add", p, (tmp.path() / "хороший.txt").string(), (tmp.path() / "нет.txt").string()})
            .code,
        2);
    // Covers the two failed `add` cases of the table as well, since they used the same project.
    EXPECT_TRUE(ProjectDB(project).load_keywords().empty());
}

TEST_F(CommandLineTest, CollectionNotAllowedHasItsOwnCode) {
    // Made before anything is settled: `new` and `add` succeed without an accepted notice, and
    // only `collect` is held back here.
    make_project(3);
    struct Case {
        Json manifest;
        bool accepted;
        std::string message;
    };
    // Each case fails one condition alone: first a manifest that allows collecting with the notice
    // not accepted, then an accepted notice with collecting switched off.
    const std::vector<Case> cases = {
        {Json{{"product", "kavo_collector"}}, false, "правовое уведомление ещё не принято"},
        {Json{{"product", "kavo_collector"},
              {"runtime",
               {{"status", "disabled"}, {"title", "Стоп"}, {"message", "Сбор выключен"}}}},
         true, "Сбор выключен"},
    };
    for (const Case& c : cases) {
        settle_remote_control(c.manifest, c.accepted);
        const Outcome o = run({"collect", project.string()});
        EXPECT_EQ(o.code, 6) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // Takes the acceptance back, which settle_remote_control() does not do, so a case that
        // needs it missing can stand anywhere in the list.
        update_config([](Json& config) { config.erase(LEGAL_NOTICE_VERSION_KEY); });
    }
    // A refused run leaves no trace in the project: the state is that of a new one, not "paused".
    EXPECT_EQ(state(), "idle");
}

TEST_F(CommandLineTest, EveryCommandHasARussianHelp) {
    const Outcome general = run({"--help"});
    EXPECT_EQ(general.code, 0);
    EXPECT_NE(general.out.find("Коды завершения"), std::string::npos);
    // Help is asked for without a project or other arguments, so it has to be answered before
    // missing arguments are reported.
    for (const std::string command : {"new", "add", "status", "collect", "export", "diagnostics"}) {
        const Outcome o = run({command, "--help"});
        EXPECT_EQ(o.code, 0);
        EXPECT_NE(o.out.find("Использование: tallyfern-collector " + command), std::string::npos)
            << o.out;
    }
}

}  // namespace tallyfern::test
