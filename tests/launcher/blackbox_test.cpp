// The POSIX launcher program as a black box: a temporary work folder, fake Pythons written as
// shell scripts, a local HTTP server for the browser archive and the stand-in collector, which
// records how it was started.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_platform.h"
#include "launcher/chromium.h"
#include "tests/support/listening.h"

// Spawns the built launcher as a child process and judges a run by what it leaves behind: the exit
// status, the bootstrap log, the recorded message boxes and the record written by the started
// collector. The fixture prepares a temporary data folder and an environment, a test adds the
// pieces it wants present, runLauncher waits for the launcher to end, and the checks then read the
// files. The collector is a separate process that the launcher does not wait for, so its record is
// polled for through recordLines.
extern char** environ;

namespace tallyfern::launcher {
namespace {

namespace fs = std::filesystem;

// Runs the launcher with the test's environment plus the given entries; gives its exit status.
int runLauncher(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env = mergeEnvironment(env, extra, false);
    std::vector<char*> envp;
    // envp holds bare pointers into the strings of env, so env must stay unchanged and in scope
    // until posix_spawn has returned. The closing null ends the list.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TALLYFERN_LAUNCHER_UNDER_TEST;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // The program is taken as a path, with no PATH search. -1 stands for a launcher that could not
    // be spawned and, below, for one ended by a signal, so neither passes for exit status 0.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mode is set after writing, because a file created through a stream starts without execute
// permission. It replaces the old mode and comes out as 0750.
void writeExecutable(const std::string& path, const std::string& text) {
    test::writeText(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The environment's interpreter: answers the probe and the health check like a healthy runtime.
std::string fakeVenvPython(const std::string& driver) {
    // The reply depends on the arguments: a -c script that mentions playwright gets the health
    // line, any other -c script gets the path this file was started by, and unknown arguments fail
    // with status 1. The warning on standard error also contains a path, so a launcher that mixed
    // the two streams would log a different health line.
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  --version) echo 'Python 3.12.10' ;;\n"
           "  -c) case \"$2\" in\n"
           "        *playwright*) echo '1.62.0 " +
           driver +
           "/node v20.19.0'; echo 'UserWarning: /not/the/driver x' >&2 ;;\n"
           "        *) echo \"$0\" ;;\n"
           "      esac ;;\n"
           "  *) echo \"unexpected: $*\" >&2; exit 1 ;;\n"
           "esac\n";
}

// A real x86-64 ELF program past 1 MiB: this test program, padded.
std::string chromeImage() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Padding goes up to 1,048,577 bytes, one more than 1 MiB, and leaves the ELF header in front
    // untouched. Repeated calls give the same bytes, which the download test relies on when it
    // compares the unpacked browser with a new call.
    if (bytes.size() <= (1u << 20)) bytes.resize((1u << 20) + 1, '\0');
    return bytes;
}

// Polls up to 200 times at 50 ms, about 10 seconds, and stops as soon as the file exists. If it
// does not appear, readText gives an empty text and the result is an empty vector, which callers
// must check before indexing.
std::vector<std::string> recordLines(const std::string& path) {
    // The collector runs on its own after the launcher exits; give it a moment to write.
    for (int i = 0; i < 200 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> out;
    std::istringstream in(test::readText(path));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

class LauncherProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        work = dir / "data/Tallyfern";
        fs::create_directories(dir / "bin");
        // The / of TempDir binds tighter than +, so each entry is the name plus a finished path.
        // PATH names one empty folder, which keeps Pythons installed on the machine out of the
        // search.
        env = {"XDG_DATA_HOME=" + dir / "data",
               "HOME=" + dir / "home",
               "PATH=" + dir / "bin",
               "TALLYFERN_MESSAGE_LOG=" + dir / "boxes.jsonl",
               "TALLYFERN_CHROMIUM_EXE=/inherited/chrome",
               "TALLYFERN_CFT_ORIGIN=http://127.0.0.1:9",
               "TALLYFERN_PLAYWRIGHT_CDN_ORIGIN=http://127.0.0.1:9"};
    }

    // Without this call the work folder has no interpreter, which is how the missing-runtime test
    // gets its failure.
    void placeRuntime() {
        writeExecutable(work + "/.venv/bin/python", fakeVenvPython(dir / "driver"));
        fs::create_directories(dir / "driver");
    }

    // Asks the launcher's own layout code for the path, so the tests and the program agree on
    // where the browser belongs.
    std::string chromePath() const { return chromeExecutablePath(work, linuxChromiumLayout()); }

    test::TempDir dir;
    std::string work;
    std::vector<std::string> env;
};

TEST_F(LauncherProgram, StartWithEverythingInPlaceHandsOff) {
    placeRuntime();
    test::writeText(chromePath(), chromeImage());
    // The marker goes into the versioned browser folder with the launcher's own constant as its
    // content; a changed browser version has to be changed here too.
    test::writeText(work + "/runtime/chromium/151.0.7922.34/tallyfern-runtime.txt",
                    std::string(RUNTIME_MARKER_CONTENT));

    ASSERT_EQ(runLauncher(env), 0);

    const std::string collector = work + "/collector_v1915";
    auto record = recordLines(work + "/fake-collector-record.txt");
    ASSERT_FALSE(record.empty()) << "the collector did not start";
    // The installed collector must match the fake one byte for byte.
    EXPECT_EQ(test::readText(collector), test::readText(TALLYFERN_FAKE_COLLECTOR));

    auto lines = test::logMessages(work + "/logs/bootstrap.log");
    // Exactly four messages: an extra one, such as a download or a repair, fails the test even if
    // the start succeeded.
    ASSERT_EQ(lines.size(), 4u) << test::readText(work + "/logs/bootstrap.log");
    EXPECT_EQ(lines[0], "=== start Tallyfern KAVO Collector 1.9.15 ===");
    EXPECT_EQ(lines[1], "runtime health OK: 1.62.0 " + dir / "driver/node v20.19.0");
    EXPECT_EQ(lines[2], "managed Chromium static health OK: " + chromePath() + " size=" +
                            std::to_string(fs::file_size(chromePath())) + " machine=AMD64");
    EXPECT_EQ(lines[3], "collector launched: " + collector);
    EXPECT_FALSE(fs::exists(dir / "boxes.jsonl"));

    // The record starts with the argument line and the folder line; the rest is the environment in
    // the order the collector received it.
    EXPECT_EQ(record[0], "arg=" + collector);
    EXPECT_EQ(record[1], "cwd=" + work);
    std::vector<std::string> envLines(record.begin() + 2, record.end());
    ASSERT_GE(envLines.size(), 4u);
    // The three entries and the driver folder come last, in order; the inherited browser path
    // is gone.
    EXPECT_EQ(std::vector<std::string>(envLines.end() - 4, envLines.end()),
              (std::vector<std::string>{"env=TALLYFERN_VERSION=1.9.15",
                                        "env=TALLYFERN_PLATFORM=linux_x64",
                                        "env=TALLYFERN_CHROMIUM_EXE=" + chromePath(),
                                        "env=TALLYFERN_PLAYWRIGHT_DRIVER=" + dir / "driver"}));
    // Counts by prefix, since rfind from position 0 can match only at the start. One hit means
    // /inherited/chrome was replaced and not merely followed by a second entry.
    EXPECT_EQ(std::count_if(envLines.begin(), envLines.end(),
                            [](const std::string& l) {
                                return l.rfind("env=TALLYFERN_CHROMIUM_EXE=", 0) == 0;
                            }),
              1);
    EXPECT_NE(std::find(envLines.begin(), envLines.end(), "env=HOME=" + dir / "home"),
              envLines.end());
}

// With no runtime placed and nothing on the PATH, preparation cannot succeed. The launcher still
// exits with 0, so the failure shows in the message box and not in the status.
TEST_F(LauncherProgram, MissingRuntimeEndsInTheStepFiveBox) {
    // A stale program from an older build is replaced even though the start then fails.
    test::writeText(work + "/collector_v1915", "older collector");
    ASSERT_EQ(runLauncher(env), 0);
    EXPECT_EQ(test::readText(work + "/collector_v1915"), test::readText(TALLYFERN_FAKE_COLLECTOR));
    std::string boxes = test::readText(dir / "boxes.jsonl");
    // Each box is one line of JSON with its own line breaks escaped, so counting newlines counts
    // boxes.
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), '\n'), 1);
    // Only the start of the line is compared; the text goes on after this part, and the check
    // below looks for the Windows-only notice in it.
    EXPECT_EQ(
        boxes.rfind("{\"style\":16,\"title\":\"Tallyfern KAVO Collector — Beta v1.9.15\","
                    "\"text\":\"Не удалось подготовить рабочее окружение Tallyfern.\\n\\n"
                    "Диагностика:\\n" +
                        work +
                        "/logs/bootstrap.log\\n\\nне удалось автоматически подготовить Python.",
                    0),
        0u)
        << boxes;
    EXPECT_NE(boxes.find("только для Windows"), std::string::npos);
    EXPECT_FALSE(fs::exists(work + "/runtime/chromium"));
    // An absent file proves little right after the launcher exits, because a wrongly started
    // collector might not have written yet. The short pause gives it that chance without the 10
    // seconds recordLines would take.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(work + "/fake-collector-record.txt"));
}

// ---- the browser archive from a local server --------------------------------------------------

TEST_F(LauncherProgram, MissingBrowserIsDownloadedFromTheLocalServer) {
    placeRuntime();
    const std::string archive = dir / "served.zip";
    // Entries are stored uncompressed, so the 50 MiB filler adds its full 52,428,800 bytes to the
    // archive.
    test::writeStoredZip(archive, {{"chrome-linux64/chrome", chromeImage()},
                                   {"chrome-linux64/resources.pak", std::string(50u << 20, 'r')}});

    httplib::Server server;
    // Filled on the server's thread; the test reads it only after that thread has been joined.
    std::vector<std::string> userAgents;
    server.Get("/chrome-for-testing-public/151.0.7922.34/linux64/chrome-linux64.zip",
               [&](const httplib::Request& req, httplib::Response& res) {
                   userAgents.push_back(req.get_header_value("User-Agent"));
                   res.set_content(test::readText(archive), "application/zip");
               });
    // Binding comes before the thread starts, because the origin needs the chosen port and a
    // failed ASSERT must not leave a running thread behind.
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    tallyfern::test::wait_until_listening(server);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // The fixture's entries for both origins are still in the list, so the test counts on the
    // later entry winning.
    env.push_back("TALLYFERN_CFT_ORIGIN=" + origin);
    env.push_back("TALLYFERN_PLAYWRIGHT_CDN_ORIGIN=" + origin);

    int status = runLauncher(env);
    // The status is checked only after stop and join: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the whole test program.
    server.stop();
    serving.join();
    ASSERT_EQ(status, 0);

    auto record = recordLines(work + "/fake-collector-record.txt");
    ASSERT_FALSE(record.empty()) << test::readText(work + "/logs/bootstrap.log")
                                 << test::readText(dir / "boxes.jsonl");
    // One element also means one request: a second fetch of the archive would add another.
    EXPECT_EQ(userAgents, (std::vector<std::string>{"Tallyfern-KAVO-Collector/1.9.15"}));
    EXPECT_EQ(test::readText(chromePath()), chromeImage());
    // The archive must be gone once the browser has been unpacked.
    EXPECT_FALSE(fs::exists(browserArchivePath(work, linuxChromiumLayout())));
    auto lines = test::logMessages(work + "/logs/bootstrap.log");
    EXPECT_EQ(lines.back(), "collector launched: " + work + "/collector_v1915");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "browser archive downloaded: " + browserArchivePath(work, linuxChromiumLayout()) +
                      " bytes=" + std::to_string(fs::file_size(archive))),
        lines.end());
    // Only the browser's first-run notice was shown.
    std::string boxes = test::readText(dir / "boxes.jsonl");
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), '\n'), 1);
    EXPECT_EQ(boxes.rfind("{\"style\":64,", 0), 0u);
}

}  // namespace
}  // namespace tallyfern::launcher
