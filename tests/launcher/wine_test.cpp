// The Windows launcher under Wine, in a prepared work folder with a stand-in python.exe and a
// real x86-64 chrome.exe image, both built with MinGW alongside the launcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_platform.h"
#include "launcher/platform.h"
#include "tests/support/listening.h"

extern char** environ;

namespace tallyfern::launcher {
namespace {

namespace fs = std::filesystem;

const std::string WIN_BUILD = TALLYFERN_WIN_BUILD_DIR;
const std::string WINE = "/usr/lib/wine/wine64";
const std::string WINESERVER = "/usr/lib/wine/wineserver";

// The status stays -1 when the pipe or the spawn fails, and is also -1 when a signal ends the
// process, so comparing it with 0 catches these cases too. The output holds stdout and stderr
// mixed in the order they were written.
struct WineRun {
    int status = -1;
    std::string output;
};

// Merges the extra entries into the test's own environment, starts argv[0] and blocks until its
// output ends and it has exited. posix_spawn does not search PATH, so argv[0] must be a path to
// the program.
WineRun runWithEnvironment(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env = mergeEnvironment(env, extra, false);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, which must therefore stay unchanged until the
    // spawn. The same holds for args and cargs below; both arrays need their closing null pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn wants char* without const, hence a copy of the constant argument list.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int fds[2];
    // With O_CLOEXEC the child loses both original descriptors at exec. The copies made by dup2 on
    // 1 and 2 do not carry the flag, so they stay open as its stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end before reading, or read would wait for ever
    // instead of reporting the end of the output.
    close(fds[1]);
    WineRun run;
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    char buf[4096];
    // Reading comes before waitpid: a child that fills the pipe would otherwise block on writing
    // while we wait for it to exit. The loop ends when the last holder of the write end closes it,
    // which may be a process the child started.
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Wine maps drive Z: to the Unix root, so an absolute path needs just the prefix and turned
// slashes: /tmp/a/boxes.jsonl becomes Z:\tmp\a\boxes.jsonl.
std::string windowsPath(const std::string& unixPath) {
    std::string out = "Z:" + unixPath;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// The static members belong to the suite and are made once; the others are fresh for each test.
// The work folder lies inside the shared prefix and so outlives a test, which is why SetUp empties
// it.
class WindowsLauncher : public ::testing::Test {
  protected:
    // One Wine prefix for all cases: setting one up takes a while.
    static void SetUpTestSuite() {
        // Leaves prefix_ null, which the teardown takes as nothing to clean up.
        if (WIN_BUILD.empty()) return;
        prefix_ = new test::TempDir();
        // The first Wine command in a new prefix also fills it, so this run both sets the prefix
        // up and has cmd expand the variable.
        WineRun run =
            runWithEnvironment({WINE, "cmd", "/c", "echo %LOCALAPPDATA%"}, wineEnvironment());
        auto at = run.output.rfind("C:\\");
        if (at == std::string::npos) return;  // SetUp reports it
        std::string local = trimSpace(run.output.substr(at));
        localWindows_ = new std::string(local);
        std::string unix = prefix_->path() + "/drive_c/" + local.substr(3);
        for (char& c : unix)
            if (c == '\\') c = '/';
        localUnix_ = new std::string(unix);
    }

    static void TearDownTestSuite() {
        if (!prefix_) return;
        // First -k ends the prefix's wineserver, then -w waits until it is gone, so that nothing
        // still writes into the folder being deleted. Both commands need wineEnvironment, which
        // reads prefix_ and locale_, so these are deleted afterwards.
        runWithEnvironment({WINESERVER, "-k"}, wineEnvironment());
        runWithEnvironment({WINESERVER, "-w"}, wineEnvironment());
        delete prefix_;
        // The derived fixture allocates locale_, but it is freed here.
        delete locale_;
        locale_ = nullptr;
        delete localWindows_;
        delete localUnix_;
        prefix_ = nullptr;
    }

    // Needs prefix_ to be set. Turning off mscoree and mshtml keeps Wine from offering to install
    // Mono and Gecko in a new prefix, and WINEDEBUG=-all keeps its diagnostics out of the captured
    // output.
    static std::vector<std::string> wineEnvironment() {
        std::vector<std::string> env = {"WINEPREFIX=" + prefix_->path(),
                                        "WINEDLLOVERRIDES=mscoree,mshtml=", "WINEDEBUG=-all"};
        if (locale_) env.insert(env.end(), locale_->begin(), locale_->end());
        return env;
    }

    void SetUp() override {
        if (WIN_BUILD.empty()) GTEST_SKIP() << "no Windows build of the launcher configured";
        ASSERT_TRUE(fs::exists(WIN_BUILD + "/launcher/tallyfern-launcher.exe"));
        ASSERT_TRUE(localUnix_) << "Wine did not report LOCALAPPDATA";
        work = *localUnix_ + "/Tallyfern";
        workWindows = *localWindows_ + "\\Tallyfern";
        fs::remove_all(work);
        fs::create_directories(work);
        // The record lies in the test's own temporary folder, not in the work folder, so wiping
        // the work folder leaves it in place and scenarios have to remove it separately.
        boxes = dir / "boxes.jsonl";
    }

    // Starts the launcher from the build folder. The message log is named by a Windows path
    // because a Windows program opens it; the scenario's own entries come last.
    WineRun launch(std::vector<std::string> extra) {
        auto env = wineEnvironment();
        env.push_back("TALLYFERN_MESSAGE_LOG=" + windowsPath(boxes));
        env.insert(env.end(), extra.begin(), extra.end());
        return runWithEnvironment({WINE, WIN_BUILD + "/launcher/tallyfern-launcher.exe"}, env);
    }

    static test::TempDir* prefix_;
    // Extra entries that give Wine a system locale (nullptr: the machine's).
    static std::vector<std::string>* locale_;
    // One folder in two notations: the Windows form is compared with what the launcher logs, the
    // Unix form is for the files the test itself opens.
    static std::string* localWindows_;
    static std::string* localUnix_;
    test::TempDir dir;
    std::string work;
    std::string workWindows;
    std::string boxes;
};

test::TempDir* WindowsLauncher::prefix_ = nullptr;
std::vector<std::string>* WindowsLauncher::locale_ = nullptr;
std::string* WindowsLauncher::localWindows_ = nullptr;
std::string* WindowsLauncher::localUnix_ = nullptr;

// Both cases run in one test: ctest starts each test in its own process, and a Wine prefix
// (which also holds the work folder) takes long to set up and cannot be shared in parallel.
void preparedWorkFolderStartsTheCollector(
    const std::string& work, const std::string& workWindows, const std::string& boxes,
    const std::function<WineRun(std::vector<std::string>)>& launch) {
    fs::create_directories(work + "/.venv/Scripts/driver");
    fs::copy_file(WIN_BUILD + "/launcher/tallyfern-fake-python.exe",
                  work + "/.venv/Scripts/python.exe");
    const std::string chrome = work + "/runtime/chromium/151.0.7922.34/chrome-win64/chrome.exe";
    fs::create_directories(fs::path(chrome).parent_path());
    fs::copy_file(WIN_BUILD + "/launcher/tallyfern-fake-chrome.exe", chrome);
    // The log check below expects this very size: 3 * 524288 = 1572864. Growing the file adds
    // zeros at the end and leaves the image headers at the front alone.
    fs::resize_file(chrome, (3u << 19));  // 1.5 MiB: past the smallest plausible browser

    // Both variables are ones the launcher sets for the collector, and the second is in lower case
    // because Windows ignores case in variable names. The launcher has to replace them; the checks
    // at the end expect a single entry for each.
    WineRun run = launch({"TALLYFERN_CHROMIUM_EXE=C:\\inherited\\chrome.exe",
                          "tallyfern_playwright_driver=C:\\inherited\\driver"});
    EXPECT_EQ(run.status, 0) << run.output;

    const std::string record = work + "/fake-collector-record.txt";
    // The launcher may exit before the collector has written its record, so this polls for up to
    // 1200 * 50 ms, one minute.
    for (int i = 0; i < 1200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The file exists from the moment it is opened; the pause leaves time for its contents to be
    // written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A fatal assertion leaves just this function, and the calling test goes on with its next
    // scenario.
    ASSERT_TRUE(fs::exists(record))
        << test::readText(work + "/logs/bootstrap.log") << run.output << test::readText(boxes);

    const std::string chromeWindows =
        workWindows + "\\runtime\\chromium\\151.0.7922.34\\chrome-win64\\chrome.exe";
    const std::string collectorWindows = workWindows + "\\collector_v1915.exe";
    const std::string driverWindows = workWindows + "\\.venv\\Scripts\\driver";
    auto lines = test::logMessages(work + "/logs/bootstrap.log");
    // Fatal, because the four lines are indexed next.
    ASSERT_EQ(lines.size(), 4u) << test::readText(work + "/logs/bootstrap.log");
    EXPECT_EQ(lines[0], "=== start Tallyfern KAVO Collector 1.9.15 ===");
    EXPECT_EQ(lines[1], "runtime health OK: 1.62.0 " + driverWindows + "\\node.exe v20.19.0");
    EXPECT_EQ(lines[2], "managed Chromium static health OK: " + chromeWindows +
                            " size=1572864 machine=AMD64");
    EXPECT_EQ(lines[3], "collector launched: " + collectorWindows);
    // No record means that the user was shown no message box on a normal start.
    EXPECT_FALSE(fs::exists(boxes)) << test::readText(boxes);
    EXPECT_EQ(test::readText(work + "/collector_v1915.exe"),
              test::readText(WIN_BUILD + "/launcher/tallyfern-fake-collector.exe"));

    std::istringstream in(test::readText(record));
    std::vector<std::string> recorded;
    for (std::string line; std::getline(in, line);) recorded.push_back(line);
    ASSERT_GE(recorded.size(), 2u);
    EXPECT_EQ(recorded[0], "arg=" + collectorWindows);
    EXPECT_EQ(recorded[1], "cwd=" + workWindows);
    // Collects every recorded variable of this name in any letter case, with its original
    // spelling, so a leftover duplicate makes the comparison fail. The name must be given in
    // capitals: for TALLYFERN_PLAYWRIGHT_DRIVER, an entry
    // tallyfern_playwright_driver=C:\inherited\driver would be found as well.
    auto entries = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const auto& l : recorded) {
            if (l.rfind("env=", 0) != 0) continue;
            std::string entry = l.substr(4);
            // Takes one character more than the name, so that the = is compared too and a longer
            // name with the same beginning does not match.
            std::string head = entry.substr(0, name.size() + 1);
            for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (head == name + "=") found.push_back(entry);
        }
        return found;
    };
    EXPECT_EQ(entries("TALLYFERN_VERSION"), (std::vector<std::string>{"TALLYFERN_VERSION=1.9.15"}));
    EXPECT_EQ(entries("TALLYFERN_PLATFORM"),
              (std::vector<std::string>{"TALLYFERN_PLATFORM=windows_x64"}));
    EXPECT_EQ(entries("TALLYFERN_CHROMIUM_EXE"),
              (std::vector<std::string>{"TALLYFERN_CHROMIUM_EXE=" + chromeWindows}));
    EXPECT_EQ(entries("TALLYFERN_PLAYWRIGHT_DRIVER"),
              (std::vector<std::string>{"TALLYFERN_PLAYWRIGHT_DRIVER=" + driverWindows}));
}

void missingRuntimeShowsTheStepFiveBox(
    const std::string& work, const std::string& workWindows, const std::string& boxes,
    const std::function<WineRun(std::vector<std::string>)>& launch) {
    // A cached installer of the right size and the wrong content (its digest is computed with
    // CNG and logged), then a download that answers but cannot be stored (the temporary's name
    // is taken by a folder), so the private installation fails at once; winget is absent.
    const std::string installer = work + "/bootstrap/python-3.12.10-amd64.exe";
    // This is the size the launcher expects, so the file passes the size check and gets as far as
    // the digest.
    test::writeText(installer, std::string(26964224, '\0'));
    test::writeText(installer + ".part/keep", "");
    httplib::Server server;
    server.Get("/ftp/python/3.12.10/python-3.12.10-amd64.exe",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("installer", "application/octet-stream");
               });
    int port = server.bind_to_any_port("127.0.0.1");
    // Fatal checks belong before the thread starts: returning while a std::thread is still
    // joinable ends the whole test program.
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    // Without this wait the launcher's first request could come before the server accepts
    // connections.
    tallyfern::test::wait_until_listening(server);
    WineRun run =
        launch({"TALLYFERN_PYTHON_DOWNLOAD_ORIGIN=http://127.0.0.1:" + std::to_string(port)});
    // listen_after_bind returns only once the server is stopped, so joining first would hang.
    server.stop();
    serving.join();
    // The launcher exits with 0 even though the preparation failed; the failure shows in the boxes
    // and the log.
    EXPECT_EQ(run.status, 0) << run.output;

    std::istringstream in(test::readText(boxes));
    std::vector<std::string> shown;
    for (std::string line; std::getline(in, line);) shown.push_back(line);
    // One line for each box: first the notice that Python is missing, then the failure. Both are
    // compared by their beginning, since more text may follow.
    ASSERT_EQ(shown.size(), 2u) << test::readText(boxes);
    EXPECT_EQ(shown[0].rfind("{\"style\":64,\"title\":\"Tallyfern KAVO Collector — Beta "
                             "v1.9.15\",\"text\":\"Первый запуск: рабочий Python не найден.",
                             0),
              0u);
    std::string logJson = workWindows + "\\logs\\bootstrap.log";
    std::string escaped;
    // The record is JSON, where each backslash of the path appears doubled.
    for (char c : logJson) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(shown[1].rfind("{\"style\":16,\"title\":\"Tallyfern KAVO Collector — Beta v1.9.15\","
                             "\"text\":\"Не удалось подготовить рабочее окружение Tallyfern.\\n\\n"
                             "Диагностика:\\n" +
                                 escaped + "\\n\\nне удалось автоматически подготовить Python.",
                             0),
              0u)
        << shown[1];
    EXPECT_NE(shown[1].find("Windows Package Manager недоступен"), std::string::npos);
    // The collector is already unpacked when the preparation fails, but it must not have been
    // started.
    EXPECT_TRUE(fs::exists(work + "/collector_v1915.exe"));
    EXPECT_FALSE(fs::exists(work + "/fake-collector-record.txt"));

    // The expected digest is computed here by the native platform's code, so the Windows result is
    // checked against a second implementation instead of a fixed string.
    auto md5 = nativePlatform().md5();
    const std::string zeros(26964224, '\0');
    md5->update(zeros.data(), zeros.size());
    auto lines = test::logMessages(work + "/logs/bootstrap.log");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "cached installer invalid: контрольная сумма не совпала: " + md5->finishHex()),
        lines.end())
        << test::readText(work + "/logs/bootstrap.log");
    // The rejected installer must be gone, so that it is not found again at the next start.
    EXPECT_FALSE(fs::exists(installer));
}

// The browser archive comes over WinHTTP from a local server and is unpacked in place.
void missingBrowserIsDownloaded(const std::string& work, const std::string& workWindows,
                                const std::string& boxes,
                                const std::function<WineRun(std::vector<std::string>)>& launch) {
    fs::create_directories(work + "/.venv/Scripts/driver");
    fs::copy_file(WIN_BUILD + "/launcher/tallyfern-fake-python.exe",
                  work + "/.venv/Scripts/python.exe");
    std::string chrome = test::readText(WIN_BUILD + "/launcher/tallyfern-fake-chrome.exe");
    // The padded image stays in memory to be compared with the unpacked file later.
    chrome.resize(3u << 19, '\0');
    const std::string archive = work + "/../served.zip";
    test::writeStoredZip(archive, {{"chrome-win64/chrome.exe", chrome},
                                   {"chrome-win64/resources.pak", std::string(50u << 20, 'r')}});
    // The archive is read into memory and its file deleted before the launch, so the launcher can
    // get it only over HTTP. The handler refers to this string, which must outlive the server.
    const std::string served = test::readText(archive);
    fs::remove(archive);

    httplib::Server server;
    server.Get("/chrome-for-testing-public/151.0.7922.34/win64/chrome-win64.zip",
               [&](const httplib::Request&, httplib::Response& res) {
                   res.set_content(served, "application/zip");
               });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    tallyfern::test::wait_until_listening(server);
    WineRun run = launch({"TALLYFERN_CFT_ORIGIN=http://127.0.0.1:" + std::to_string(port)});
    server.stop();
    serving.join();
    EXPECT_EQ(run.status, 0) << run.output;

    const std::string record = work + "/fake-collector-record.txt";
    for (int i = 0; i < 1200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fs::exists(record))
        << test::readText(work + "/logs/bootstrap.log") << test::readText(boxes);
    // Equal bytes show that the download and the unpacking both kept the file intact.
    EXPECT_EQ(test::readText(work + "/runtime/chromium/151.0.7922.34/chrome-win64/chrome.exe"),
              chrome);
    auto lines = test::logMessages(work + "/logs/bootstrap.log");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "browser archive downloaded: " + workWindows +
                            "\\bootstrap\\chrome-for-testing-151.0.7922.34-win64.zip bytes=" +
                            std::to_string(served.size())),
              lines.end())
        << test::readText(work + "/logs/bootstrap.log");
    std::string shown = test::readText(boxes);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;  // the notice only
}

// HTTP_PROXY names the proxy for an http download: the request goes to it, not to the host;
// a loopback address is always reached directly. One local server plays proxy and origin.
void downloadFollowsTheEnvironmentProxy(
    const std::string& work, const std::string& boxes,
    const std::function<WineRun(std::vector<std::string>)>& launch) {
    httplib::Server server;
    std::vector<std::string> hosts;
    // The handler runs on the server's threads while the test reads the list from its own.
    std::mutex mutex;
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        // The Host header tells the two ways apart: a proxied request still names the original
        // host, although it arrives here.
        hosts.push_back(req.get_header_value("Host"));
        res.set_content("not the installer", "application/octet-stream");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    tallyfern::test::wait_until_listening(server);
    const std::string local = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string origin;
        std::string proxy;
        std::string host;  // what the server sees
    };
    // In the first case python.invalid cannot resolve, as .invalid is a reserved domain, so a
    // request can arrive only through the proxy. In the second the proxy address points to port 1
    // instead of this server, so a request can arrive only if the proxy is passed over.
    for (const Case& c : {Case{"http://python.invalid", "http://" + local, "python.invalid"},
                          Case{"http://" + local, "http://127.0.0.1:1", local}}) {
        SCOPED_TRACE(c.origin);
        // Each case starts from an empty work folder and record; the log lines are counted, so
        // those of the previous case would spoil the result.
        fs::remove_all(work);
        fs::create_directories(work);
        fs::remove(boxes);
        hosts.clear();
        WineRun run =
            launch({"TALLYFERN_PYTHON_DOWNLOAD_ORIGIN=" + c.origin, "HTTP_PROXY=" + c.proxy});
        EXPECT_EQ(run.status, 0) << run.output;
        // Three answers that fail verification, so three attempts without pauses.
        std::lock_guard<std::mutex> lock(mutex);
        // The parentheses matter: they build a list of three copies of the host, one for each
        // attempt.
        EXPECT_EQ(hosts, (std::vector<std::string>(3, c.host)))
            << test::readText(work + "/logs/bootstrap.log");
        auto lines = test::logMessages(work + "/logs/bootstrap.log");
        // The served text "not the installer" is 17 bytes long, hence the 17 in the message.
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "download verify failed: неверный размер файла: 17 вместо 26964224"),
                  3)
            << test::readText(work + "/logs/bootstrap.log");
        EXPECT_TRUE(fs::exists(boxes));
    }
    server.stop();
    serving.join();
}

// The launcher started from a Downloads folder that also holds a winhttp.dll and a bcrypt.dll:
// its downloads and digests work, and neither planted library is ever loaded.
void plantedLibrariesAreNeverLoaded(
    const std::string& work, const std::string& folder,
    const std::function<WineRun(const std::string&, std::vector<std::string>)>& launch) {
    fs::create_directories(folder);
    fs::copy_file(WIN_BUILD + "/launcher/tallyfern-launcher.exe",
                  folder + "/tallyfern-launcher.exe");
    // WINHTTP.dll and winhttp.dll are two files where the file system distinguishes case. Where it
    // does not, the second copy lands on the first, and overwrite_existing keeps that from
    // failing.
    for (const char* name : {"winhttp.dll", "bcrypt.dll", "WINHTTP.dll"})
        fs::copy_file(WIN_BUILD + "/launcher/tallyfern-planted-dll.dll", folder + "/" + name,
                      fs::copy_options::overwrite_existing);
    httplib::Server server;
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("not the installer", "application/octet-stream");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    tallyfern::test::wait_until_listening(server);
    WineRun run =
        launch(folder + "/tallyfern-launcher.exe",
               {"TALLYFERN_PYTHON_DOWNLOAD_ORIGIN=http://127.0.0.1:" + std::to_string(port)});
    server.stop();
    serving.join();
    EXPECT_EQ(run.status, 0) << run.output;
    auto lines = test::logMessages(work + "/logs/bootstrap.log");
    // Three answers of the wrong size prove that the downloads really ran. Without this, the
    // missing mark below could simply mean that the launcher never got as far as needing the
    // libraries.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "download verify failed: неверный размер файла: 17 вместо 26964224"),
              3)
        << test::readText(work + "/logs/bootstrap.log");
    EXPECT_FALSE(fs::exists(folder + "/planted-dll-ran.txt"));
}

TEST_F(WindowsLauncher, StartsPreparesOrExplains) {
    // Binds the fixture's launch method, so the free functions can start the launcher without
    // access to the fixture.
    auto run = [this](std::vector<std::string> extra) { return launch(std::move(extra)); };
    {
        SCOPED_TRACE("prepared work folder");
        preparedWorkFolderStartsTheCollector(work, workWindows, boxes, run);
    }
    // The next scenario needs to find neither the Python and browser prepared above nor an earlier
    // message record.
    fs::remove_all(work);
    fs::create_directories(work);
    fs::remove(boxes);
    {
        SCOPED_TRACE("runtime missing");
        missingRuntimeShowsTheStepFiveBox(work, workWindows, boxes, run);
    }
    fs::remove_all(work);
    fs::create_directories(work);
    fs::remove(boxes);
    {
        SCOPED_TRACE("browser downloaded");
        missingBrowserIsDownloaded(work, workWindows, boxes, run);
    }
    {
        SCOPED_TRACE("downloads and the environment proxy");
        // This scenario empties the folder and the record itself before each of its cases.
        downloadFollowsTheEnvironmentProxy(work, boxes, run);
    }
    fs::remove_all(work);
    fs::create_directories(work);
    {
        SCOPED_TRACE("planted libraries");
        plantedLibrariesAreNeverLoaded(
            work, dir / "Downloads",
            [this](const std::string& exe, std::vector<std::string> extra) {
                // Builds the same environment as launch, but starts the given copy of the program,
                // because launch is tied to the one in the build folder.
                auto env = wineEnvironment();
                env.push_back("TALLYFERN_MESSAGE_LOG=" + windowsPath(boxes));
                env.insert(env.end(), extra.begin(), extra.end());
                return runWithEnvironment({WINE, exe}, env);
            });
    }
}

// Windows with the Russian system locale: ANSI code page 1251, as on our users' machines. Wine
// takes it from the Unix locale, compiled here into the prefix's folder.
class RussianWindowsLauncher : public WindowsLauncher {
  protected:
    // Hides the base version, so it has to call it, and only after locale_ is filled: the first
    // Wine run creates the prefix and must already see the locale and the account name.
    static void SetUpTestSuite() {
        if (WIN_BUILD.empty()) return;
        auto* folder = new test::TempDir();
        russianLocaleFolder_ = folder;
        WineRun made = runWithEnvironment(
            {"/usr/bin/localedef", "-i", "ru_RU", "-f", "UTF-8", folder->path() + "/ru_RU.UTF-8"},
            {});
        // A nonzero status alone is not decisive; what counts is whether the locale folder was
        // made. If it was not, locale_ stays null and SetUp skips the test.
        if (made.status != 0 && !fs::exists(folder->path() + "/ru_RU.UTF-8")) return;
        // Wine names the prefix's account after USER.
        locale_ = new std::vector<std::string>{"LOCPATH=" + folder->path(), "LC_ALL=ru_RU.UTF-8",
                                               "LANG=ru_RU.UTF-8", "USER=" + ACCOUNT,
                                               "LOGNAME=" + ACCOUNT};
        WindowsLauncher::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        // The base teardown comes first, since Wine's processes must have ended before the locale
        // folder they use is deleted.
        WindowsLauncher::TearDownTestSuite();
        delete russianLocaleFolder_;
        russianLocaleFolder_ = nullptr;
    }
    // Replaces the base SetUp without calling it, so work and workWindows stay empty here. The
    // test builds its own paths from ACCOUNT and empties the folder itself.
    void SetUp() override {
        if (WIN_BUILD.empty()) GTEST_SKIP() << "no Windows build of the launcher configured";
        if (!locale_) GTEST_SKIP() << "localedef cannot make ru_RU.UTF-8";
        ASSERT_TRUE(fs::exists(WIN_BUILD + "/launcher/tallyfern-launcher.exe"));
        boxes = dir / "boxes.jsonl";
    }
    static inline const std::string ACCOUNT = "Иван Петров";
    static test::TempDir* russianLocaleFolder_;
};

test::TempDir* RussianWindowsLauncher::russianLocaleFolder_ = nullptr;

// An account named in Cyrillic letters: every path the launcher learns from its children (the
// interpreter, the driver folder) holds them, and Python writes them in cp1251 unless told
// otherwise. The whole start, probe to hand-off, must still work, with a Python that honours
// PYTHONUTF8 and with one that writes ANSI regardless.
TEST_F(RussianWindowsLauncher, CyrillicAccountStartsTheCollector) {
    WineRun page =
        runWithEnvironment({WINE, "reg", "query",
                            "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage", "/v", "ACP"},
                           wineEnvironment());
    // Makes sure Wine really took over the locale; under another code page the runs below would
    // not test cp1251 at all.
    ASSERT_NE(page.output.find("1251"), std::string::npos) << page.output;

    const std::string localWindows = "C:\\users\\" + ACCOUNT + "\\AppData\\Local";
    const std::string localUnix = prefix_->path() + "/drive_c/users/" + ACCOUNT + "/AppData/Local";
    // Shows that the prefix was created for the Cyrillic account, on which all the paths below
    // depend.
    ASSERT_TRUE(fs::is_directory(localUnix));
    const std::string russianWork = localUnix + "/Tallyfern";
    const std::string russianWorkWindows = localWindows + "\\Tallyfern";
    for (const char* python : {"honours PYTHONUTF8", "writes ANSI regardless"}) {
        SCOPED_TRACE(python);
        // The scenario copies its files without permission to overwrite and expects a log of
        // exactly four lines, so the second run needs an empty folder too.
        fs::remove_all(russianWork);
        fs::create_directories(russianWork);
        fs::remove(boxes);
        const bool ansi = std::string(python) == "writes ANSI regardless";
        auto run = [&](std::vector<std::string> extra) {
            if (ansi) extra.push_back("TALLYFERN_FAKE_PYTHON_ANSI=1");
            return launch(std::move(extra));
        };
        preparedWorkFolderStartsTheCollector(russianWork, russianWorkWindows, boxes, run);
    }
}

}  // namespace
}  // namespace tallyfern::launcher
