// Base Python: candidate order, the installer download and its checks, the winget fallback.
#include "launcher/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fake_platform.h"
#include "launcher/download.h"

namespace tallyfern::launcher {
namespace {

using test::Answer;
using test::exited;
using test::Sandbox;

const PythonRules WINDOWS{true};
const PythonRules POSIX{false};

// Interpreters that answer the probe; everything else fails to run.
struct PythonWorld {
    std::set<std::string> usable;
    std::map<std::string, std::string> pySelects;  // "-3.12" / "-3" -> printed path

    ProcessOutcome operator()(const test::Call& call) const {
        const auto& a = call.args;
        if (call.program.find("py.exe") != std::string::npos && !a.empty() && pySelects.count(a[0]))
            return exited(0, pySelects.at(a[0]) + "\r\n");
        if (!usable.count(call.program)) return exited(1, "not a working Python\n");
        if (a.size() == 2 && a[0] == "-c" && a[1] == "import sys; print(sys.executable)")
            return exited(0, call.program + "\n");
        return exited(0, "Python 3.12.10\n");
    }
};

// The programs run, each once, in first-run order.
std::vector<std::string> programsRun(const test::FakePlatform& fake) {
    std::vector<std::string> out;
    for (const auto& c : fake.calls)
        if (out.empty() || out.back() != c.program) out.push_back(c.program);
    return out;
}

std::vector<std::string> linesStartingWith(const Sandbox& box, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : box.logLines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

TEST(BasePython, WindowsCandidatesAreSearchedInOrder) {
    Sandbox box;
    box.fake.env["LOCALAPPDATA"] = box.dir.path();
    auto fixed = fixedPythonCandidates(WINDOWS);
    ASSERT_EQ(fixed.size(), 4u);
    EXPECT_EQ(fixed[0], privatePythonPath(WINDOWS));
    EXPECT_EQ(fixed[1], box.dir / "Programs/Python/Python312/python.exe");
    EXPECT_EQ(fixed[2], box.dir / "Programs/Python/Python313/python.exe");
    EXPECT_EQ(fixed[3], box.dir / "Programs/Python/Python311/python.exe");
    for (const auto& f : fixed) test::writeText(f, "");
    const std::string selected = box.dir / "selected/python.exe";
    test::writeText(selected, "");
    box.fake.onPath["py.exe"] = box.dir / "Windows/py.exe";
    box.fake.onPath["python.exe"] = box.dir / "Path/python.exe";
    test::writeText(box.fake.onPath["python.exe"], "");

    // Nothing usable: every candidate is tried once, in order, and the search fails.
    PythonWorld world;
    world.pySelects["-3"] = selected;  // "-3.12" fails, "-3" names an unusable interpreter
    box.fake.processes = world;
    Result<std::string> none = findBasePython(WINDOWS);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Python не найден");
    EXPECT_EQ(
        programsRun(box.fake),
        (std::vector<std::string>{fixed[0], fixed[1], fixed[2], fixed[3], box.fake.onPath["py.exe"],
                                  selected, box.fake.onPath["python.exe"]}));
    EXPECT_EQ(box.fake.calls[4].line(),
              box.fake.onPath["py.exe"] + " -3.12 -c import sys; print(sys.executable)");
    EXPECT_TRUE(box.logLines().empty());

    // A usable Python 3.13 wins over the Python launcher and is logged.
    box.fake.calls.clear();
    world.usable = {fixed[2], selected};
    box.fake.processes = world;
    Result<std::string> found = findBasePython(WINDOWS);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value(), fixed[2]);
    EXPECT_EQ(box.logLines(), (std::vector<std::string>{"usable base Python: " + fixed[2]}));

    // Only the Python launcher's "-3" choice works: it is used, without a log line.
    world.usable = {selected};
    box.fake.processes = world;
    found = findBasePython(WINDOWS);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value(), selected);
    EXPECT_EQ(box.logLines().size(), 1u);
}

TEST(BasePython, PosixCandidatesAreThePrivatePythonThenThePath) {
    Sandbox box;
    EXPECT_EQ(fixedPythonCandidates(POSIX),
              (std::vector<std::string>{box.work + "/runtime/Python312/bin/python3"}));
    const std::string p312 = box.dir / "bin/python3.12";
    const std::string p3 = box.dir / "bin/python3";
    test::writeText(p312, "");
    test::writeText(p3, "");
    test::writeText(privatePythonPath(POSIX), "");
    box.fake.onPath = {{"python3.12", p312}, {"python3", p3}};
    PythonWorld world;
    world.usable = {p3};
    box.fake.processes = world;
    Result<std::string> found = findBasePython(POSIX);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value(), p3);
    EXPECT_EQ(programsRun(box.fake),
              (std::vector<std::string>{privatePythonPath(POSIX), p312, p3}));
}

TEST(BasePython, ProbeNeedsAnExistingExecutablePathAndVersion) {
    Sandbox box;
    const std::string python = box.dir / "python.exe";
    EXPECT_FALSE(isUsablePython(python));  // no file: nothing is run
    EXPECT_TRUE(box.fake.calls.empty());
    test::writeText(python, "");
    box.fake.processes = [&](const test::Call& c) {
        return c.args[0] == "-c" ? exited(0, box.dir / "gone/python.exe") : exited(0);
    };
    EXPECT_FALSE(isUsablePython(python));  // prints a path that does not exist
    box.fake.processes = [&](const test::Call& c) {
        return c.args[0] == "-c" ? exited(0, python) : exited(1, "no --version");
    };
    EXPECT_FALSE(isUsablePython(python));
    box.fake.processes = [&](const test::Call& c) {
        return c.args[0] == "-c" ? exited(0, python) : exited(0);
    };
    EXPECT_TRUE(isUsablePython(python));
    EXPECT_TRUE(box.logLines().empty());
}

TEST(PythonInstaller, BadCachedInstallerIsDeletedAnnouncedAndDownloadedAgain) {
    Sandbox box;
    box.fake.env["TALLYFERN_PYTHON_DOWNLOAD_ORIGIN"] = "http://127.0.0.1:9";
    const std::string cached = cachedInstallerPath();
    {
        // Right size, wrong content.
        test::writeText(cached, std::string(PYTHON_INSTALLER_SIZE, '\0'));
    }
    Result<std::string> r = installPrivatePython(WINDOWS);
    ASSERT_FALSE(r);

    auto lines = box.logLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("cached installer invalid: контрольная сумма не совпала: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[0].size(),
              std::string("cached installer invalid: контрольная сумма не совпала: ").size() + 32);
    ASSERT_EQ(box.fake.boxes.size(), 1u);
    EXPECT_EQ(box.fake.boxes[0].style, 64u);
    EXPECT_EQ(box.fake.boxes[0].title, BOX_TITLE);
    EXPECT_EQ(box.fake.boxes[0].text, PYTHON_NOTICE);

    // 404 three times: pauses 2, 4, 6, no error lines, the answer wrapped.
    const std::string url = "http://127.0.0.1:9/ftp/python/3.12.10/python-3.12.10-amd64.exe";
    EXPECT_EQ(box.fake.httpClient.urls, (std::vector<std::string>(3, url)));
    EXPECT_EQ(box.fake.httpClient.userAgents[0], "Tallyfern-KAVO-Collector/1.9.15");
    EXPECT_EQ(box.fake.httpClient.timeouts[0], 300);
    EXPECT_EQ(box.fake.sleeps, (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 1, lines.end()),
        (std::vector<std::string>{"download attempt 1/3: " + url, "download attempt 2/3: " + url,
                                  "download attempt 3/3: " + url}));
    EXPECT_EQ(r.error().text(),
              "не удалось скачать официальный Python с python.org: HTTP 404 Not Found");
    EXPECT_EQ(r.error().cause().text(), "HTTP 404 Not Found");
    EXPECT_FALSE(exists(cached));
    EXPECT_FALSE(exists(cached + ".part"));
    EXPECT_TRUE(box.fake.calls.empty() ||
                std::none_of(box.fake.calls.begin(), box.fake.calls.end(),
                             [&](const test::Call& c) { return c.program == cached; }));
}

TEST(PythonInstaller, ShortDownloadFailsVerificationAndRetriesAtOnce) {
    Sandbox box;
    const std::string url = pythonInstallerUrl();
    box.fake.httpClient.answers[url] = {Answer::zeros(PYTHON_INSTALLER_SIZE - 1),
                                        Answer::noResponse("dial tcp: connection refused"),
                                        Answer::answer(503, "Service Unavailable")};
    const std::string dest = box.dir / "bootstrap/python-3.12.10-amd64.exe";
    Error e = downloadWithRetries(url, dest, 3);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "HTTP 503 Service Unavailable");
    // No pause after the short download; pauses after the failed requests.
    EXPECT_EQ(box.fake.sleeps, (std::vector<double>{4, 6}));
    EXPECT_EQ(box.logLines(),
              (std::vector<std::string>{
                  "download attempt 1/3: " + url,
                  "download verify failed: неверный размер файла: 26964223 вместо 26964224",
                  "download attempt 2/3: " + url,
                  "download error: dial tcp: connection refused",
                  "download attempt 3/3: " + url,
              }));
    EXPECT_FALSE(exists(dest));
    EXPECT_FALSE(exists(dest + ".part"));
    EXPECT_EQ(url, "https://www.python.org/ftp/python/3.12.10/python-3.12.10-amd64.exe");
}

TEST(DownloadProcedure, ValidatedDownloadReplacesTheDestination) {
    Sandbox box;
    const std::string dest = box.dir / "cache/deep/file.bin";
    test::writeText(dest, "old");
    test::writeText(dest + ".part", "stale temporary");
    box.fake.httpClient.answers["http://a/x"] = {Answer::bytes("bad"), Answer::bytes("good")};
    DownloadPlan plan;
    plan.addresses = {"http://a/x"};
    plan.attempts = 2;
    plan.destination = dest;
    plan.timeoutSeconds = 7;
    plan.attemptLine = "try %d/%d: %s";
    plan.errorLine = "err: %v";
    plan.noAttemptError = "nothing tried";
    plan.validate = [](const std::string& temporary, std::uint64_t bytes) -> Error {
        if (test::readText(temporary) != "good") {
            appendLog("invalid: %d bytes", bytes);
            return Error("invalid");
        }
        return Error();
    };
    plan.onSuccess = [](const std::string& d, std::uint64_t bytes) {
        appendLog("done %s %d", d, bytes);
    };
    EXPECT_FALSE(downloadProcedure(plan));
    EXPECT_EQ(test::readText(dest), "good");
    EXPECT_FALSE(exists(dest + ".part"));
    EXPECT_TRUE(box.fake.sleeps.empty());
    EXPECT_EQ(box.logLines(),
              (std::vector<std::string>{"try 1/2: http://a/x", "invalid: 3 bytes",
                                        "try 2/2: http://a/x", "done " + dest + " 4"}));

    plan.addresses.clear();
    EXPECT_EQ(downloadProcedure(plan).text(), "nothing tried");
    plan.addresses = {"http://a/x"};
    plan.attempts = 0;
    EXPECT_EQ(downloadProcedure(plan).text(), "nothing tried");
}

// A body past the plan's ceiling stops the copy: a copy failure (no line, no pause), the
// temporary deleted, the next attempt at once; a body of exactly the ceiling is accepted.
TEST(DownloadProcedure, BodyPastTheMaximumSizeIsACopyFailure) {
    Sandbox box;
    const std::string dest = box.dir / "file.bin";
    box.fake.httpClient.answers["http://a/x"] = {Answer::zeros(4097), Answer::zeros(4096)};
    DownloadPlan plan;
    plan.addresses = {"http://a/x"};
    plan.attempts = 2;
    plan.destination = dest;
    plan.maxBytes = 4096;
    plan.attemptLine = "try %d/%d: %s";
    plan.errorLine = "err: %v";
    EXPECT_FALSE(downloadProcedure(plan));
    EXPECT_EQ(test::readText(dest), std::string(4096, '\0'));
    EXPECT_TRUE(box.fake.sleeps.empty());
    EXPECT_EQ(box.logLines(),
              (std::vector<std::string>{"try 1/2: http://a/x", "try 2/2: http://a/x"}));

    box.fake.httpClient.answers["http://a/x"] = {Answer::zeros(5000)};
    plan.attempts = 1;
    Error err = downloadProcedure(plan);
    EXPECT_EQ(err.text(), "ответ больше ожидаемого: более 4096 bytes");
    EXPECT_FALSE(exists(dest + ".part"));
}

TEST(DownloadProcedure, UncreatableFolderEndsAtOnce) {
    Sandbox box;
    test::writeText(box.dir / "blocker", "file");
    box.fake.httpClient.answers["http://a/x"] = {Answer::bytes("content")};
    DownloadPlan plan;
    plan.addresses = {"http://a/x", "http://b/x"};
    plan.attempts = 3;
    plan.destination = box.dir / "blocker/file.bin";
    plan.attemptLine = "try %d/%d: %s";
    EXPECT_TRUE(downloadProcedure(plan));
    EXPECT_EQ(box.fake.httpClient.urls.size(), 1u);
    EXPECT_TRUE(box.fake.sleeps.empty());
}

// Rules whose installer is a small file made in the test, so that verification can pass.
PythonRules smallInstallerRules(const std::string& content) {
    auto md5 = nativePlatform().md5();
    md5->update(content.data(), content.size());
    PythonRules rules{true};
    rules.installerSize = content.size();
    rules.installerMd5 = md5->finishHex();
    for (char& c : rules.installerMd5) c = static_cast<char>(std::toupper(c));  // case is ignored
    return rules;
}

TEST(PythonInstaller, ValidCachedInstallerRunsWithoutNoticeOrDownload) {
    Sandbox box;
    const PythonRules rules = smallInstallerRules("installer bytes");
    const std::string installer = cachedInstallerPath();
    test::writeText(installer, "installer bytes");
    const std::string folder = privatePythonFolder();
    const std::string python = privatePythonPath(rules);
    test::writeText(folder + "/Lib/leftover.py", "from a broken installation");
    int checks = 0;
    bool installed = false;
    box.fake.processes = [&](const test::Call& c) {
        if (c.program == installer) {
            installed = true;
            test::writeText(python, "");
            return exited(0);
        }
        // The interpreter answers from the third check on.
        if (c.program == python && installed && c.args.size() == 2 &&
            c.args[1] == "import tkinter, pip; print('ok')")
            return exited(0, "ok");
        if (c.program == python && installed && c.args.size() == 2 &&
            c.args[1] == "import sys; print(sys.executable)" && ++checks < 3)
            return exited(1);
        if (c.program == python && installed) return exited(0, python);
        return exited(1);
    };
    Result<std::string> r = installPrivatePython(rules);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), python);
    EXPECT_TRUE(box.fake.boxes.empty());
    EXPECT_TRUE(box.fake.httpClient.urls.empty());
    EXPECT_EQ(box.fake.sleeps, (std::vector<double>{1, 1}));
    EXPECT_FALSE(exists(folder + "/Lib/leftover.py"));  // an unusable folder is cleared first
    EXPECT_TRUE(exists(installer));                     // the verified installer stays cached
    EXPECT_EQ(box.logLines()[0],
              "RUN " + installer + " /quiet InstallAllUsers=0 TargetDir=" + folder +
                  " PrependPath=0 AppendPath=0 AssociateFiles=0 Shortcuts=0 Include_doc=0 "
                  "Include_debug=0 Include_dev=1 Include_exe=1 Include_launcher=0 Include_lib=1 "
                  "Include_pip=1 Include_symbols=0 Include_tcltk=1 Include_test=0 "
                  "Include_tools=1");
}

TEST(PythonInstaller, DownloadedInstallerThatNeverYieldsAWorkingPython) {
    Sandbox box;
    const PythonRules rules = smallInstallerRules("installer bytes");
    box.fake.httpClient.answers[pythonInstallerUrl()] = {Answer::bytes("installer bytes")};
    box.fake.processes = [](const test::Call&) { return exited(0); };  // python.exe never appears
    Result<std::string> r = installPrivatePython(rules);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Python был установлен, но рабочий интерпретатор не прошёл проверку");
    EXPECT_EQ(box.fake.sleeps, std::vector<double>(15, 1));
    EXPECT_EQ(box.fake.boxes.size(), 1u);
    EXPECT_EQ(linesStartingWith(box, "download verified: "),
              (std::vector<std::string>{"download verified: " + cachedInstallerPath()}));
    EXPECT_EQ(test::readText(cachedInstallerPath()), "installer bytes");

    // A failing installer run is wrapped with the installer's command error text.
    box.fake.sleeps.clear();
    box.fake.processes = [&](const test::Call& c) {
        return c.program == cachedInstallerPath() ? exited(1602, "cancelled\n") : exited(1);
    };
    r = installPrivatePython(rules);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("официальный установщик Python завершился с ошибкой: " +
                                         cachedInstallerPath() + " /quiet ",
                                     0),
              0u);
    EXPECT_NE(r.error().text().find(": exit status 1602\ncancelled\n"), std::string::npos);
    EXPECT_TRUE(box.fake.sleeps.empty());
}

TEST(EnsurePython, WingetAbsentNamesBothFailures) {
    Sandbox box;
    box.fake.processes = PythonWorld{};
    Result<std::string> r = ensurePython(WINDOWS);
    ASSERT_FALSE(r);
    const std::string primary =
        "не удалось скачать официальный Python с python.org: HTTP 404 Not Found";
    EXPECT_EQ(r.error().text(),
              "не удалось автоматически подготовить Python.\n\nОсновной способ (официальный "
              "python.org): " +
                  primary +
                  "\n\nРезервный способ (Windows Package Manager): Windows Package Manager "
                  "недоступен\n\nДиагностика сохранена:\n" +
                  logPath());
    EXPECT_EQ(linesStartingWith(box, "direct Python bootstrap failed: "),
              (std::vector<std::string>{"direct Python bootstrap failed: " + primary}));
    EXPECT_EQ(
        linesStartingWith(box, "winget"),
        (std::vector<std::string>{"winget fallback failed: Windows Package Manager недоступен"}));
}

TEST(EnsurePython, WingetInstallIsAwaitedUntilPythonAppears) {
    Sandbox box;
    box.fake.env["LOCALAPPDATA"] = box.dir.path();
    const std::string winget = box.dir / "WindowsApps/winget.exe";
    box.fake.onPath["winget.exe"] = winget;
    const std::string p312 = box.dir / "Programs/Python/Python312/python.exe";
    test::writeText(p312, "");
    int searchesAfterWinget = 0;
    bool wingetRan = false;
    box.fake.processes = [&](const test::Call& c) {
        if (c.program == winget) {
            wingetRan = true;
            return exited(0, "Successfully installed\n");
        }
        if (c.program == p312 && wingetRan && c.args[0] == "-c" && ++searchesAfterWinget < 3)
            return exited(1);
        if (c.program == p312 && wingetRan) return exited(0, c.program);
        return exited(1);
    };
    Result<std::string> r = ensurePython(WINDOWS);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), p312);
    // Installer download pauses, then one pause after each failed search.
    EXPECT_EQ(box.fake.sleeps, (std::vector<double>{2, 4, 6, 1, 1}));
    auto lines = box.logLines();
    auto at = std::find(lines.begin(), lines.end(), "fallback to winget");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "RUN " + winget +
                             " install -e --id Python.Python.3.12 --silent "
                             "--accept-package-agreements --accept-source-agreements");
    EXPECT_EQ(lines.back(), "usable base Python: " + p312);
}

TEST(EnsurePython, FailingWingetBecomesTheFallbackError) {
    Sandbox box;
    const std::string winget = box.dir / "winget.exe";
    box.fake.onPath["winget.exe"] = winget;
    box.fake.processes = [&](const test::Call& c) {
        return c.program == winget ? exited(5, "No package found\n") : exited(1);
    };
    Result<std::string> r = ensurePython(WINDOWS);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("Резервный способ (Windows Package Manager): " + winget +
                                    " install -e --id Python.Python.3.12 --silent "
                                    "--accept-package-agreements --accept-source-agreements: "
                                    "exit status 5\nNo package found\n"),
              std::string::npos)
        << r.error().text();
}

TEST(EnsurePython, PosixSaysTheInstallerAndWingetAreWindowsOnly) {
    Sandbox box;
    box.fake.processes = PythonWorld{};
    Result<std::string> r = ensurePython(POSIX);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("есть только для Windows"), std::string::npos);
    EXPECT_NE(r.error().text().find("Windows Package Manager недоступен"), std::string::npos);
    EXPECT_TRUE(box.fake.boxes.empty());
    EXPECT_TRUE(box.fake.httpClient.urls.empty());
}

}  // namespace
}  // namespace tallyfern::launcher
