// The dedicated runtime: health check, rebuild, pip with its ensurepip retry.
#include "launcher/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "fake_platform.h"

namespace tallyfern::launcher {
namespace {

using test::exited;
using test::Sandbox;

// Matches on the arguments alone, so the check is recognised whichever interpreter runs it.
// Comparing with healthCheckProgram() itself keeps the match valid when that program's text
// changes.
bool isHealthCheck(const test::Call& c) {
    return c.args.size() == 2 && c.args[0] == "-c" && c.args[1] == healthCheckProgram();
}
// Accepts two shapes: any two-argument call whose second argument is the sys.executable one-liner,
// or a lone --version. A health check also has two arguments but different program text, so the
// two predicates never overlap. Both test the size before they index.
bool isProbe(const test::Call& c) {
    return (c.args.size() == 2 && c.args[1] == "import sys; print(sys.executable)") ||
           (c.args.size() == 1 && c.args[0] == "--version");
}
// The whole list must be equal, so a changed order or an extra option is no longer taken for the
// install.
bool isPipInstall(const test::Call& c) {
    return c.args == pipInstallArguments();
}

TEST(DedicatedRuntime, HealthCheckProgramAndLineParsing) {
    std::string program = healthCheckProgram();
    // Fragments are searched for instead of the full text, which leaves the program free to change
    // elsewhere; the streamed part names the fragment that is missing.
    for (const char* part :
         {"import openpyxl, playwright", "version('playwright')", "'1.62.0'",
          "'playwright version=' + v", "'driver'", "missing Playwright", "timeout=15",
          "failed: ' + (r.stderr or r.stdout)", "print(v, node, r.stdout.strip())"})
        EXPECT_NE(program.find(part), std::string::npos) << part;

    // The folder name holds a space on purpose. Only the first and last words may be dropped from
    // the line; taking the second word would give "/home/a" instead of the node path.
    RuntimeHealth h = parseHealthLine("1.62.0 /home/a b/.venv/lib/playwright/driver/node v20.19.0");
    EXPECT_EQ(h.nodePath, "/home/a b/.venv/lib/playwright/driver/node");
    EXPECT_EQ(h.driverFolder, "/home/a b/.venv/lib/playwright/driver");
    // The folder must also be cut at a backslash, although a POSIX std::filesystem::path does not
    // treat that character as a separator.
    h = parseHealthLine("1.62.0 C:\\Users\\A B\\site\\playwright\\driver\\node.exe v20.1.0");
    EXPECT_EQ(h.driverFolder, "C:\\Users\\A B\\site\\playwright\\driver");
}

TEST(DedicatedRuntime, HealthyEnvironmentIsUsedUnchanged) {
    Sandbox box;
    const std::string python = venvPython(box.work);
    // An empty file is enough for the interpreter, because the lambda below supplies what each
    // process would print.
    test::writeText(python, "");
    const std::string driver = box.dir / "drv";
    // Without this folder the check would fail even though the health line is well formed, as the
    // third case of the next test shows.
    std::filesystem::create_directories(driver);
    box.fake.processes = [&](const test::Call& c) {
        if (isHealthCheck(c)) return exited(0, "1.62.0 " + driver + "/node v20.19.0\n");
        // Whatever else is asked, the reply is the interpreter's own path, which is what a
        // sys.executable probe would print.
        return exited(0, python);
    };
    Result<DedicatedRuntime> r = ensureDedicatedRuntime(box.work);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value().python, python);
    EXPECT_EQ(r.value().driverFolder, driver);
    // Comparing the whole log shows that nothing else happened: one line about a rebuild or a pip
    // run would break the equality. The newline that ended the health line is gone by then.
    EXPECT_EQ(box.logLines(),
              (std::vector<std::string>{"runtime health OK: 1.62.0 " + driver + "/node v20.19.0"}));
}

// The driver folder handed to the collector comes from the last line of standard output only,
// and it must exist; whatever a child writes to standard error never becomes a path.
TEST(DedicatedRuntime, DriverFolderComesFromTheLastStandardOutputLine) {
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        bool healthy;
        std::string folder;  // with healthy: the folder handed over; else: in the error
    };
    // Declared outside the loop so that the driver folder outlives the Sandbox made afresh for
    // each case.
    test::TempDir dir;
    const std::string driver = dir / "site/playwright/driver";
    std::filesystem::create_directories(driver);
    const std::string line = "1.62.0 " + driver + "/node v20.19.0";
    // In the first case a parser reading both streams joined would end on the DeprecationWarning
    // line and take a path from it. The second needs blank lines at the end skipped and the
    // earlier notice ignored. The last puts a perfectly good line on standard error, and it must
    // still be refused.
    const Case cases[] = {
        {"warning on standard error after the line", line + "\n",
         "/usr/lib/python3/warnings.py:109: DeprecationWarning: x y\n", true, driver},
        {"earlier lines on standard output", "pip notice: a b c\n" + line + "\n\n", "", true,
         driver},
        {"the line names a folder that is not there", "1.62.0 " + dir.path() + "/gone/node v20\n",
         "", false, dir.path() + "/gone"},
        {"nothing on standard output", "", line + "\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string python = venvPython(box.work);
        test::writeText(python, "");
        // Even the calls that are not health checks carry a warning on standard error, so a path
        // read from any of them must come from standard output too.
        box.fake.processes = [&](const test::Call& call) {
            if (isHealthCheck(call)) return test::exitedWith(0, c.out, c.err);
            return test::exitedWith(0, python + "\n", "a warning on standard error\n");
        };
        // Calls the check directly, because ensureDedicatedRuntime would answer an unhealthy
        // result with a rebuild and hide the error examined here.
        Result<RuntimeHealth> r = runtimeHealthy(python);
        if (c.healthy) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r.value().driverFolder, c.folder);
        } else {
            ASSERT_FALSE(r);
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // the text after the folder is left open.
            EXPECT_EQ(
                r.error().text().rfind("папка драйвера Playwright не найдена: " + c.folder, 0), 0u)
                << r.error().text();
        }
    }
}

// The flag rebuilt drives the scene: the health check fails until the fake venv command has run
// and succeeds afterwards. The launcher therefore has to go through failure, deletion, creation
// and a second check in that order to get a value.
TEST(DedicatedRuntime, UnhealthyEnvironmentIsDeletedAndRebuilt) {
    Sandbox box;
    const std::string driver = box.dir / "new/driver";
    std::filesystem::create_directories(driver);
    const std::string venv = venvFolder(box.work);
    const std::string python = venvPython(box.work);
    test::writeText(python, "");
    // This file is the witness for the deletion. The fake venv command writes only the
    // interpreter, so a rebuild on top of the old folder would leave stale.txt behind.
    test::writeText(venv + "/lib/site-packages/stale.txt", "old package");
    const std::string base = box.dir / "usr/bin/python3";
    test::writeText(base, "");
    // The base interpreter lies outside .venv, so it survives the deletion and can create the new
    // environment.
    box.fake.onPath["python3"] = base;
    bool rebuilt = false;
    box.fake.processes = [&](const test::Call& c) {
        // Requiring c.program == base means that a venv command started from the old environment's
        // own interpreter would not count as a rebuild.
        if (c.program == base && c.args.size() == 3 && c.args[1] == "venv") {
            test::writeText(python, "");  // what venv would create
            rebuilt = true;
            return exited(0);
        }
        if (isHealthCheck(c))
            return rebuilt ? exited(0, "1.62.0 " + driver + "/node v20\n")
                           : exited(1, "Traceback ...\nRuntimeError: playwright version=1.50.0\n");
        if (isProbe(c)) return exited(0, c.program);
        // Covers the remaining commands, among them the dependency install, which succeeds here
        // without output.
        return exited(0);
    };
    Result<DedicatedRuntime> r = ensureDedicatedRuntime(box.work);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value().driverFolder, driver);
    EXPECT_FALSE(exists(venv + "/lib/site-packages/stale.txt"));
    auto lines = box.logLines();
    // Guards the three indexed reads below; the exact number of entries is left open.
    ASSERT_GE(lines.size(), 3u);
    // One log entry may span several lines: the command, its exit status and its raw output stay
    // together, including the final newline, and the next entry starts at lines[1].
    EXPECT_EQ(lines[0], "existing .venv is unhealthy and will be rebuilt: " + python + " -c " +
                            healthCheckProgram() +
                            ": exit status 1\nTraceback ...\nRuntimeError: playwright "
                            "version=1.50.0\n");
    EXPECT_EQ(lines[1], "creating isolated .venv from " + base);
    EXPECT_EQ(lines[2], "RUN " + base + " -m venv " + venv);
    // Uses back() because the entries between the venv command and the final check are not fixed
    // by this test.
    EXPECT_EQ(lines.back(), "runtime health OK: 1.62.0 " + driver + "/node v20");
}

TEST(DedicatedRuntime, FirstPipFailureRefreshesPipAndRetriesOnce) {
    Sandbox box;
    const std::string python = box.dir / "python";
    int installs = 0;
    // Number of leading install attempts that fail. With 1, the first attempt fails (1 <= 1) and
    // the second succeeds (2 <= 1 is false); with 2, both fail.
    int failInstalls = 1;
    box.fake.processes = [&](const test::Call& c) {
        if (isPipInstall(c))
            return ++installs <= failInstalls ? exited(1, "network down\n") : exited(0);
        return exited(0);
    };
    // An Error is true when it holds a failure, so false means success here. A Result reads the
    // other way round: it is true when it holds a value.
    EXPECT_FALSE(installRuntimeDeps(python));
    std::vector<std::string> run;
    for (const auto& c : box.fake.calls) run.push_back(c.line());
    const std::string pip = python +
                            " -m pip install --disable-pip-version-check --no-cache-dir "
                            "--retries 3 --timeout 60 --force-reinstall "
                            "playwright==1.62.0 openpyxl==3.1.5";
    // Equality of the full list fixes both the order and the count: pip is probed first, ensurepip
    // runs only between the two installs, and there is no third attempt.
    EXPECT_EQ(run, (std::vector<std::string>{python + " -m pip --version", pip,
                                             python + " -m ensurepip --upgrade", pip}));
    EXPECT_EQ(box.logLines()[3],
              "dependency install first attempt failed; refreshing pip via ensurepip and "
              "retrying once");

    // Both attempts fail: the second attempt's command error text is the result.
    box.fake.calls.clear();
    // The counter stands at 2 after the first half. Without the reset the next install would count
    // as 3, 3 <= 2 would be false, and the attempt would succeed.
    installs = 0;
    failInstalls = 2;
    Error e = installRuntimeDeps(python);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), pip + ": exit status 1\nnetwork down\n");
}

TEST(DedicatedRuntime, BrokenPipRunsEnsurepipFirst) {
    Sandbox box;
    box.fake.processes = [&](const test::Call& c) {
        if (c.args == std::vector<std::string>{"-m", "pip", "--version"})
            return exited(1, "No module named pip");
        // Indexing args[1] without a size check relies on every command of installRuntimeDeps
        // having at least two arguments, as the "-m" forms do.
        if (c.args[1] == "ensurepip") return exited(1, "ensurepip is disabled");
        return exited(0);
    };
    Error e = installRuntimeDeps("/py");
    ASSERT_TRUE(e);
    // The error reported is that of ensurepip, the command that ended the work, and not the
    // earlier "No module named pip", which only led to it.
    EXPECT_EQ(e.text(), "/py -m ensurepip --upgrade: exit status 1\nensurepip is disabled");
    EXPECT_EQ(box.logLines()[0], "pip missing/broken, running ensurepip");
    EXPECT_EQ(box.fake.calls.size(), 2u);  // no pip install after a failed ensurepip
}

// Three scenes share one sandbox, each replacing the process answers: the venv command fails, it
// succeeds without an interpreter, and the new environment fails its check. Files left by one
// scene are still there for the next, so their order matters.
TEST(DedicatedRuntime, CreationFailuresAreWrapped) {
    Sandbox box;
    const std::string base = box.dir / "python3";
    test::writeText(base, "");
    box.fake.onPath["python3"] = base;
    const std::string venv = venvFolder(box.work);
    int venvRuns = 0;
    box.fake.processes = [&](const test::Call& c) {
        if (c.args.size() == 3 && c.args[1] == "venv") {
            ++venvRuns;
            // Each failed run leaves something in the folder, so the second attempt does not
            // follow a clean failure.
            test::writeText(venv + "/half-made", "");
            return exited(1, "venv: error\n");
        }
        return exited(0, c.program);
    };
    Result<DedicatedRuntime> r = ensureDedicatedRuntime(box.work);
    ASSERT_FALSE(r);
    // A failed creation is tried once more before the error is returned, hence two runs.
    EXPECT_EQ(venvRuns, 2);
    EXPECT_EQ(r.error().text(), "не удалось создать чистое рабочее окружение: " + base +
                                    " -m venv " + venv + ": exit status 1\nvenv: error\n");

    // venv succeeds but leaves no interpreter.
    box.fake.processes = [&](const test::Call& c) { return exited(0, c.program); };
    r = ensureDedicatedRuntime(box.work);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "созданное рабочее окружение не содержит рабочий python.exe");

    // Health check of the new environment fails.
    const std::string python = venvPython(box.work);
    // Gives the last scene an interpreter to find at the start, which takes it through the rebuild
    // of an existing environment.
    test::writeText(python, "");
    box.fake.processes = [&](const test::Call& c) {
        if (isHealthCheck(c)) return exited(1, "missing Playwright node: /x/driver/node\n");
        // The rebuild removes the interpreter, so the fake venv has to write it again; otherwise
        // the scene would stop at the missing python.exe error above and never reach the second
        // health check.
        if (c.args.size() == 3 && c.args[1] == "venv") test::writeText(python, "");
        return exited(0, c.program);
    };
    // The existing interpreter fails its check first, so the environment is rebuilt.
    r = ensureDedicatedRuntime(box.work);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(
                  "новое окружение не прошло проверку Playwright: " + python + " -c ", 0),
              0u);
}

}  // namespace
}  // namespace tallyfern::launcher

namespace tallyfern::launcher {
namespace {

// The health check program itself, run by the system's Python against a fake Playwright
// package laid out as pip would install it.
TEST(DedicatedRuntime, HealthCheckProgramRunsAgainstAnInstalledPackage) {
    const std::string python = "/usr/bin/python3";
    if (!exists(python)) GTEST_SKIP() << "no system Python";
    struct Case {
        const char* name;
        const char* version;
        const char* node;  // content of the driver's node program, nullptr: missing
        int exitCode;
        const char* expected;  // in the output
    };
    // The failing node exits with 3 and writes to standard error, while the check itself must exit
    // with 1 and quote that text. Both details show that node's failure is translated and not just
    // passed on.
    const Case cases[] = {
        {"healthy", "1.62.0", "#!/bin/sh\necho v20.19.0\n", 0, "1.62.0 "},
        {"other version", "1.50.0", "#!/bin/sh\necho v20.19.0\n", 1,
         "RuntimeError: playwright version=1.50.0"},
        {"node missing", "1.62.0", nullptr, 1, "RuntimeError: missing Playwright node: "},
        {"node failing", "1.62.0", "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n", 1,
         "RuntimeError: node failed: cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the node file of an earlier case from turning up in
        // "node missing".
        test::TempDir site;
        test::writeText(site / "openpyxl/__init__.py", "");
        test::writeText(site / "playwright/__init__.py", "");
        // The version has to come from this installed metadata, since the package itself is an
        // empty __init__.py that carries none.
        test::writeText(
            site / ("playwright-" + std::string(c.version) + ".dist-info/METADATA"),
            "Metadata-Version: 2.1\nName: playwright\nVersion: " + std::string(c.version) + "\n");
        const std::string node = site / "playwright/driver/node";
        if (c.node) {
            test::writeText(node, c.node);
            // The script is started through its #! line, which needs the execute bit; a newly
            // written file normally lacks it, and the healthy case would then fail.
            std::filesystem::permissions(node, std::filesystem::perms::owner_all);
        }
        ::setenv("PYTHONPATH", site.path().c_str(), 1);
        // Uses the native platform, so a real Python starts and inherits the PYTHONPATH set just
        // above. The streams are joined because Python prints an uncaught RuntimeError to standard
        // error, where the failing cases look for their text.
        ProcessOutcome out = nativePlatform().runCaptured(python, {"-c", healthCheckProgram()},
                                                          CaptureStreams::Joined);
        ::unsetenv("PYTHONPATH");
        ASSERT_TRUE(out.started);
        EXPECT_EQ(out.exitCode, c.exitCode) << out.output;
        EXPECT_NE(out.output.find(c.expected), std::string::npos) << out.output;
        if (c.exitCode == 0) {
            // Feeds real output to the parser, tying the format the program prints to the one
            // parseHealthLine reads. The newline added by print is trimmed first.
            RuntimeHealth h = parseHealthLine(trimSpace(out.output));
            EXPECT_EQ(h.nodePath, node);
            EXPECT_EQ(h.driverFolder, site / "playwright/driver");
            EXPECT_EQ(trimSpace(out.output), "1.62.0 " + node + " v20.19.0");
        }
    }
}

}  // namespace
}  // namespace tallyfern::launcher
