// Errors, the bootstrap log, hidden child processes and the Windows side's pure rules.
#include "launcher/foundation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_platform.h"
#include "launcher/platform.h"

namespace tallyfern::launcher {
namespace {

using test::exited;
using test::Sandbox;

TEST(LauncherErrors, FormatsVerbsAndKeepsTheWrappedCause) {
    Error inner = errorf("HTTP %s", "404 Not Found");
    Error outer = errorf("не удалось скачать официальный Python с %s: %w", "python.org", inner);
    EXPECT_EQ(outer.text(),
              "не удалось скачать официальный Python с python.org: HTTP 404 Not Found");
    EXPECT_EQ(outer.cause().text(), "HTTP 404 Not Found");
    EXPECT_FALSE(outer.cause().cause());

    // %v prints without keeping the cause.
    Error printed = errorf("download error: %v", inner);
    EXPECT_EQ(printed.text(), "download error: HTTP 404 Not Found");
    EXPECT_FALSE(printed.cause());

    EXPECT_EQ(textf("неожиданная архитектура chrome.exe: 0x%04x", 0xaa64),
              "неожиданная архитектура chrome.exe: 0xaa64");
    EXPECT_EQ(textf("0x%04x", 0x14c), "0x014c");
    EXPECT_EQ(textf("неверный размер файла: %d вместо %d", 26964223ull, 26964224ull),
              "неверный размер файла: 26964223 вместо 26964224");
    EXPECT_EQ(textf("100%% %s", "done"), "100% done");
    EXPECT_EQ(textf("%s and %s", "one"), "one and %!s(MISSING)");
    EXPECT_FALSE(Error());
    EXPECT_TRUE(Error("x"));
}

TEST(LauncherLog, WritesTimestampedLinesAndDropsWhatCannotBeWritten) {
    Sandbox box;
    appendLog("first %d", 1);
    appendLog("multi\nline");
    EXPECT_EQ(test::readText(logPath()),
              "2026-01-02 03:04:05 first 1\n2026-01-02 03:04:05 multi\nline\n");

    // No path: nothing is written anywhere, nothing fails.
    setLogPath("");
    appendLog("lost");
    // A path that cannot be opened (its parent is a file): the line is dropped silently.
    setLogPath(box.dir / "blocker/bootstrap.log");
    test::writeText(box.dir / "blocker", "a file, not a folder");
    appendLog("lost too");
    EXPECT_EQ(test::readText(box.dir / "blocker"), "a file, not a folder");
}

TEST(LauncherProcesses, RunHiddenLogsAndBuildsTheCommandErrorText) {
    Sandbox box;
    box.fake.processes = [](const test::Call& call) {
        if (call.args[0] == "fail") return exited(1, "  line one\nline two\n");
        if (call.args[0] == "silent-fail") return exited(3);
        if (call.args[0] == "blank") return exited(0, " \r\n");
        if (call.args[0] == "missing") {
            ProcessOutcome o;
            o.startError = "fork/exec /no/such: No such file or directory";
            return o;
        }
        return exited(0);
    };

    EXPECT_FALSE(runHidden("/bin/tool", {"quiet", "a b"}));
    // Output that is only white space is still output: an empty OUTPUT line.
    EXPECT_FALSE(runHidden("/bin/tool", {"blank"}));
    Error failed = runHidden("/bin/tool", {"fail", "x"});
    ASSERT_TRUE(failed);
    // Command, arguments, cause, then the complete untrimmed output.
    EXPECT_EQ(failed.text(), "/bin/tool fail x: exit status 1\n  line one\nline two\n");
    EXPECT_EQ(failed.cause().text(), "exit status 1");
    Error silent = runHidden("/bin/tool", {"silent-fail"});
    EXPECT_EQ(silent.text(), "/bin/tool silent-fail: exit status 3\n");
    Error missing = runHidden("/bin/tool", {"missing"});
    EXPECT_EQ(missing.cause().text(), "fork/exec /no/such: No such file or directory");

    EXPECT_EQ(box.logLines(), (std::vector<std::string>{
                                  "RUN /bin/tool quiet a b",
                                  "RUN /bin/tool blank",
                                  "OUTPUT ",
                                  "RUN /bin/tool fail x",
                                  "OUTPUT line one\nline two",
                                  "ERROR exit status 1",
                                  "RUN /bin/tool silent-fail",
                                  "ERROR exit status 3",
                                  "RUN /bin/tool missing",
                                  "ERROR fork/exec /no/such: No such file or directory",
                              }));
}

TEST(LauncherProcesses, OutputHiddenTrimsAndLogsNothing) {
    Sandbox box;
    box.fake.processes = [](const test::Call& call) {
        return call.args[0] == "ok" ? exited(0, "\n  /usr/bin/python3 \r\n") : exited(2, "boom\n");
    };
    Result<std::string> ok = outputHidden("/bin/py", {"ok"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), "/usr/bin/python3");
    Result<std::string> bad = outputHidden("/bin/py", {"bad"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "/bin/py bad: exit status 2\nboom\n");
    EXPECT_FALSE(test::readText(logPath()).size());
}

TEST(LauncherFiles, ExistsAndDirExistsTellFilesFromFolders) {
    test::TempDir dir;
    test::writeText(dir / "file", "x");
    EXPECT_TRUE(exists(dir / "file"));
    EXPECT_FALSE(dirExists(dir / "file"));
    EXPECT_FALSE(exists(dir.path()));
    EXPECT_TRUE(dirExists(dir.path()));
    EXPECT_FALSE(exists(dir / "missing"));
    EXPECT_FALSE(dirExists(dir / "missing"));
    // A path that cannot be queried (a file used as a folder) is neither.
    EXPECT_FALSE(exists(dir / "file/below"));
    EXPECT_FALSE(dirExists(dir / "file/below"));
    EXPECT_FALSE(exists(""));
}

TEST(LauncherWorkFolder, FollowsThePlatformRules) {
    struct Case {
        const char* localAppData;
        const char* userProfile;
        const char* expected;
    };
    for (const Case& c : {
             Case{"C:\\Users\\Ann\\AppData\\Local", "C:\\Users\\Ann",
                  "C:\\Users\\Ann\\AppData\\Local"},
             Case{"", "C:\\Users\\Ann", "C:\\Users\\Ann\\AppData\\Local"},
             Case{"", "C:\\Users\\Ann\\", "C:\\Users\\Ann\\AppData\\Local"},
             Case{"", "", "."},
         })
        EXPECT_EQ(windowsLocalAppData(c.localAppData, c.userProfile), c.expected)
            << c.localAppData << " | " << c.userProfile;

    EXPECT_EQ(posixDataHome("/data", "/home/ann"), "/data");
    EXPECT_EQ(posixDataHome("", "/home/ann"), "/home/ann/.local/share");
    EXPECT_EQ(posixDataHome("", ""), ".");

    test::FakePlatform fake;
    fake.env["HOME"] = "/home/ann";
    EXPECT_EQ(workFolder(), "/home/ann/.local/share/Tallyfern");
    fake.env.clear();
    // Nothing set: everything is relative to the current folder.
    EXPECT_EQ(workFolder(), "./Tallyfern");
    EXPECT_EQ(logFileFor(workFolder()), "./Tallyfern/logs/bootstrap.log");
}

TEST(LauncherWorkFolder, HostSettingsHaveDefaultsAndOverrides) {
    test::FakePlatform fake;
    EXPECT_EQ(hostSetting("TALLYFERN_PYTHON_DOWNLOAD_ORIGIN", "https://www.python.org"),
              "https://www.python.org");
    fake.env["TALLYFERN_PYTHON_DOWNLOAD_ORIGIN"] = "http://127.0.0.1:8080/";
    EXPECT_EQ(hostSetting("TALLYFERN_PYTHON_DOWNLOAD_ORIGIN", "https://www.python.org"),
              "http://127.0.0.1:8080");
}

// A value is the last non-empty line of standard output; what went to standard error (warnings)
// shows only in the error text.
TEST(LauncherProcesses, ValueHiddenTakesTheLastStandardOutputLine) {
    Sandbox box;
    box.fake.processes = [](const test::Call& call) {
        if (call.args[0] == "ok")
            return test::exitedWith(0, "notice\r\n C:\\Python312\\python.exe \r\n\n",
                                    "DeprecationWarning: C:\\elsewhere\n");
        if (call.args[0] == "quiet") return test::exitedWith(0, "", "only a warning\n");
        return test::exitedWith(1, "half\n", "Traceback\n");
    };
    Result<std::string> ok = valueHidden("py", {"ok"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), "C:\\Python312\\python.exe");
    Result<std::string> quiet = valueHidden("py", {"quiet"});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet.value(), "");
    Result<std::string> bad = valueHidden("py", {"bad"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "py bad: exit status 1\nhalf\nTraceback\n");
}

// Python 3.12 on Russian Windows writes to a pipe in cp1251 unless PYTHONUTF8 is honoured; each
// line that is not UTF-8 is taken as ANSI. The stand-in decoder reads bytes as Latin-1.
TEST(LauncherWindowsRules, ChildTextBecomesUtf8LineByLine) {
    auto latin1 = [](std::string_view line) {
        std::string out;
        for (unsigned char c : line) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ASCII", "C:\\Users\\Ivan\r\n", "C:\\Users\\Ivan\r\n"},
        {"UTF-8 kept", "C:\\Users\\Иван\n", "C:\\Users\\Иван\n"},
        {"ANSI line converted", "C:\\\xC8\n", "C:\\\xC3\x88\n"},
        {"only the ANSI line converted", "Иван\n\xE9t\xE9\nend", "Иван\n\xC3\xA9t\xC3\xA9\nend"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(childTextAsUtf8(c.bytes, +latin1), c.text);
    }
}

TEST(LauncherWindowsRules, MergesTheEnvironmentWithLaterEntriesWinning) {
    std::vector<std::string> base = {"=C:=C:\\work", "Path=C:\\Windows",
                                     "tallyfern_chromium_exe=old", "HOME=/x"};
    std::vector<std::string> extra = {"TALLYFERN_VERSION=1.9.15",
                                      "TALLYFERN_CHROMIUM_EXE=C:\\c.exe"};
    EXPECT_EQ(
        mergeEnvironment(base, extra, true),
        (std::vector<std::string>{"=C:=C:\\work", "Path=C:\\Windows", "HOME=/x",
                                  "TALLYFERN_VERSION=1.9.15", "TALLYFERN_CHROMIUM_EXE=C:\\c.exe"}));
    // POSIX names are case-sensitive: both survive.
    EXPECT_EQ(mergeEnvironment(base, extra, false).size(), 6u);
    EXPECT_EQ(mergeEnvironment({"A=1", "B=2", "A=3"}, {}, false),
              (std::vector<std::string>{"B=2", "A=3"}));
}

TEST(LauncherWindowsRules, PathSearchSkipsTheCurrentFolder) {
    test::TempDir dir;
    test::writeText(dir / "bin/tool", "");
    test::writeText(dir / "other/tool", "");
    test::writeText(dir / "tool", "");
    // Empty, "." and relative entries would find a tool in the current folder: skipped.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string list = ";.;bin;" + (dir / "missing") + ";" + (dir / "other") + ";" + (dir / "bin");
    EXPECT_EQ(searchPathList(list, ';', "tool"), dir / "other/tool");
    std::filesystem::current_path(previous);
    list = ";.;" + (dir / "missing") + ";" + (dir / "bin") + ";" + (dir / "other");
    EXPECT_EQ(searchPathList(list, ';', "tool"), dir / "bin/tool");
    EXPECT_EQ(searchPathList(list, ';', "none"), "");
    EXPECT_EQ(searchPathList("", ':', "tool"), "");
}

TEST(LauncherPlatform, EnvironmentProxyFollowsTheUsualVariables) {
    struct Case {
        const char* url;
        const char* httpProxy;
        const char* httpsProxy;
        const char* noProxy;
        const char* expected;
    };
    for (const Case& c : {
             Case{"https://cdn.example/a.zip", "", "", "", ""},
             Case{"https://cdn.example/a.zip", "", "http://proxy.lan:3128", "", "proxy.lan:3128"},
             Case{"https://cdn.example/a.zip", "http://plain:80", "", "", ""},
             Case{"http://cdn.example/a.zip", "plain:8080/", "https://tls:443", "", "plain:8080"},
             Case{"https://cdn.example/a", "", "http://user:secret@proxy.lan:3128/", "",
                  "proxy.lan:3128"},
             Case{"https://localhost:8443/a", "", "proxy:1", "", ""},
             Case{"https://127.0.0.1/a", "", "proxy:1", "", ""},
             Case{"https://[::1]:9000/a", "", "proxy:1", "", ""},
             Case{"https://cdn.example/a", "", "proxy:1", "*", ""},
             Case{"https://CDN.Example/a", "", "proxy:1", "other, cdn.example", ""},
             Case{"https://dl.cdn.example/a", "", "proxy:1", "cdn.example", ""},
             Case{"https://cdn.example/a", "", "proxy:1", ".cdn.example", "proxy:1"},
             Case{"https://dl.cdn.example/a", "", "proxy:1", "*.cdn.example", ""},
             Case{"https://notcdn.example/a", "", "proxy:1", "cdn.example", "proxy:1"},
             Case{"https://cdn.example/a", "", "proxy:1", "cdn.example:80", "proxy:1"},
             Case{"https://cdn.example/a", "", "proxy:1", "cdn.example:443", ""},
             Case{"http://10.1.2.3:8000/a", "proxy:1", "", "10.1.2.3", ""},
         }) {
        EXPECT_EQ(environmentProxy(c.url, c.httpProxy, c.httpsProxy, c.noProxy), c.expected)
            << c.url << " NO_PROXY=" << c.noProxy;
    }
}

}  // namespace
}  // namespace tallyfern::launcher
