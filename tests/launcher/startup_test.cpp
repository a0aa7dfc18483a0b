// The start-up sequence over the fake platform, and writing the carried program.
#include "launcher/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_platform.h"
#include "launcher/chromium.h"
#include "launcher/runtime.h"

namespace tallyfern::launcher {
namespace {

using test::exited;
using test::Sandbox;

// A write in place keeps the inode, while a rename over the name brings a new one, so comparing
// inodes tells the two apart even when the content is equal. Returns 0 when the file cannot be
// read by stat.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A real x86-64 ELF program of more than 1 MiB: this test program itself.
void placeChrome(const std::string& path) {
    // copy_file does not create missing parent folders, so they have to exist first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file("/proc/self/exe", path);
    // Grows a smaller copy to 1048577 bytes, one more than 1 MiB, and leaves a larger one at its
    // size. The added bytes are zeros at the end, so the ELF header at the start stays intact.
    std::filesystem::resize_file(
        path, std::max<std::uintmax_t>(std::filesystem::file_size(path), (1u << 20) + 1));
}

TEST(CollectorProgram, WrittenOnlyWhenChangedAndThroughARename) {
    test::TempDir dir;
    const std::string path = dir / "collector_v1915";
    ASSERT_FALSE(writeCollectorProgram(path, "version one"));
    EXPECT_EQ(test::readText(path), "version one");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The carried bytes are to be run as a program, so the owner's execute bit has to be set by
    // the write itself.
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    ino_t first = inodeOf(path);
    ASSERT_FALSE(writeCollectorProgram(path, "version one"));
    EXPECT_EQ(inodeOf(path), first);  // the same content is left alone

    // A program that is running keeps its old file; the new one takes the name.
    std::ifstream running(path, std::ios::binary);
    // The stream opened above still refers to the old inode, in the way a running program would,
    // while the name moves to a new file.
    ASSERT_FALSE(writeCollectorProgram(path, "version two, longer"));
    EXPECT_EQ(test::readText(path), "version two, longer");
    EXPECT_NE(inodeOf(path), first);
    // Nothing was read from the stream before the replacement, so an overwrite in place would show
    // the new text here instead of "version one".
    std::string old((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old, "version one");
    EXPECT_FALSE(exists(path + ".tmp"));

    // Same size, different bytes: rewritten.
    ASSERT_FALSE(writeCollectorProgram(path, "version TWO, longer"));
    // Both texts are 19 bytes long, so a comparison of sizes alone would wrongly keep the old
    // file.
    EXPECT_EQ(test::readText(path), "version TWO, longer");

    // An unwritable folder is an error.
    EXPECT_TRUE(writeCollectorProgram(dir / "missing/collector", "x"));
}

TEST(StartupSequence, EverythingInPlaceWritesFourLinesAndHandsOff) {
    Sandbox box;
    // These stand for values left by a parent process. They must not reach the collector, which
    // the count of matching entries at the end checks.
    box.fake.env["TALLYFERN_CHROMIUM_EXE"] = "/inherited/chrome";
    box.fake.env["TALLYFERN_PLAYWRIGHT_DRIVER"] = "/inherited/driver";
    const std::string python = venvPython(box.work);
    test::writeText(python, "");
    const std::string chrome = chromeExecutablePath(box.work, nativeChromiumLayout());
    // The browser check looks at a file on disk and is not answered by the fake processes, so a
    // real program has to be in place before launcherMain runs.
    placeChrome(chrome);
    const std::string driver = box.dir / "venv/playwright/driver";
    std::filesystem::create_directories(driver);
    box.fake.processes = [&](const test::Call& c) {
        if (c.args.size() == 2 && c.args[1] == healthCheckProgram())
            return exited(0, "1.62.0 " + driver + "/node v20.19.0\n");
        return exited(0, python);
    };

    EXPECT_EQ(launcherMain("carried program bytes"), 0);

    const std::string collector = box.work + "/collector_v1915";
    EXPECT_EQ(test::readText(collector), "carried program bytes");
    auto lines = box.logLines();
    // Four entries exactly: a rebuild, a download or a retry would add more. The assertion also
    // protects the indexed reads that follow.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "=== start Tallyfern KAVO Collector 1.9.15 ===");
    EXPECT_EQ(lines[1], "runtime health OK: 1.62.0 " + driver + "/node v20.19.0");
    // Only the beginning is compared, since the number after "size=" depends on how large this
    // test program was built.
    EXPECT_EQ(lines[2].rfind("managed Chromium static health OK: " + chrome + " size=", 0), 0u);
    EXPECT_EQ(lines[3], "collector launched: " + collector);
    EXPECT_TRUE(box.fake.boxes.empty());

    ASSERT_EQ(box.fake.detached.size(), 1u);
    EXPECT_EQ(box.fake.detached[0].program, collector);
    EXPECT_TRUE(box.fake.detached[0].args.empty());
    // The collector is started in the work folder, whatever folder the launcher itself was started
    // from.
    EXPECT_EQ(box.fake.detachedFolders[0], box.work);
    const auto& env = box.fake.detachedEnvironments[0];
    // Without four entries, env.end() - 4 below would point before the beginning of the vector.
    ASSERT_GE(env.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(env.end() - 4, env.end()),
              (std::vector<std::string>{"TALLYFERN_VERSION=1.9.15", "TALLYFERN_PLATFORM=linux_x64",
                                        "TALLYFERN_CHROMIUM_EXE=" + chrome,
                                        "TALLYFERN_PLAYWRIGHT_DRIVER=" + driver}));
    // The last four entries already hold one of each name, so a total of 2 proves the inherited
    // pair was removed. Had the new values merely been appended, the count would be 4.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) {
                                return e.rfind("TALLYFERN_CHROMIUM_EXE=", 0) == 0 ||
                                       e.rfind("TALLYFERN_PLAYWRIGHT_DRIVER=", 0) == 0;
                            }),
              2);
    // The rest of the environment is passed on. The / binds tighter than the +, so the folder is
    // joined before "HOME=" is put in front.
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + box.dir / "home"), env.end());
}

TEST(StartupSequence, CollectorThatCannotStartShowsTheStepEightBox) {
    Sandbox box;
    const std::string python = venvPython(box.work);
    test::writeText(python, "");
    placeChrome(chromeExecutablePath(box.work, nativeChromiumLayout()));
    // The health line places node directly in the sandbox folder, which already exists, so the
    // driver folder check passes without creating another one.
    box.fake.processes = [&](const test::Call& c) {
        if (c.args.size() == 2 && c.args[1] == healthCheckProgram())
            return exited(0, "1.62.0 " + box.dir.path() + "/node v20\n");
        return exited(0, python);
    };
    box.fake.detachError = Error("fork/exec collector: Permission denied");
    // The return value is 0 in the failing sequences as well, so these tests recognise a failure
    // by its message box and not by the exit code.
    EXPECT_EQ(launcherMain("program"), 0);
    ASSERT_EQ(box.fake.boxes.size(), 1u);
    EXPECT_EQ(box.fake.boxes[0].style, 16u);
    EXPECT_EQ(box.fake.boxes[0].text,
              "Не удалось запустить программу:\nfork/exec collector: Permission denied\n\n"
              "Диагностика:\n" +
                  logPath());
    // These are the entries of the successful run without its fourth, so the steps before the
    // hand-off did complete.
    EXPECT_EQ(box.logLines().size(), 3u);  // no "collector launched" line
}

TEST(StartupSequence, ACommandRunsTheCollectorInTheForegroundAndAnswersItsCode) {
    Sandbox box;
    const std::string python = venvPython(box.work);
    test::writeText(python, "");
    const std::string chrome = chromeExecutablePath(box.work, nativeChromiumLayout());
    placeChrome(chrome);
    box.fake.processes = [&](const test::Call& c) {
        if (c.args.size() == 2 && c.args[1] == healthCheckProgram())
            return exited(0, "1.62.0 " + box.dir.path() + "/node v20\n");
        return exited(0, python);
    };
    box.fake.attachedOutcome = 5;
    const std::vector<std::string> args = {"collect", "проект.tfproj", "--unattended"};
    EXPECT_EQ(launcherMain("program", args), 5);
    EXPECT_TRUE(box.fake.detached.empty());
    ASSERT_EQ(box.fake.attached.size(), 1u);
    EXPECT_EQ(box.fake.attached[0].program, box.work + "/collector_v1915");
    EXPECT_EQ(box.fake.attached[0].args, args);
    const auto& env = box.fake.attachedEnvironments[0];
    EXPECT_NE(std::find(env.begin(), env.end(), "TALLYFERN_CHROMIUM_EXE=" + chrome), env.end());

    // A collector that cannot start is the failure code and a line, not a box.
    box.fake.attachedOutcome = Error("fork/exec collector: Permission denied");
    EXPECT_EQ(launcherMain("program", args), COMMAND_FAILED);
    EXPECT_TRUE(box.fake.boxes.empty());
    EXPECT_EQ(
        box.fake.errors.rfind(
            std::string(BOX_TITLE) + ": Не удалось запустить программу:\nfork/exec collector", 0),
        0u)
        << box.fake.errors;
}

TEST(StartupSequence, ACommandWhosePreparationFailsSaysSoOnStandardError) {
    Sandbox box;
    box.fake.processes = [](const test::Call&) { return exited(1, "no"); };
    EXPECT_EQ(launcherMain("program", {"status", "p.tfproj"}), COMMAND_FAILED);
    EXPECT_TRUE(box.fake.boxes.empty());
    EXPECT_TRUE(box.fake.attached.empty());
    EXPECT_NE(box.fake.errors.find("Не удалось подготовить рабочее окружение"), std::string::npos)
        << box.fake.errors;
    // The window's start keeps its boxes.
    EXPECT_EQ(launcherMain("program"), 0);
    EXPECT_EQ(box.fake.boxes.size(), 1u);
}

TEST(StartupSequence, RuntimeFailureShowsTheStepFiveBoxAndLeavesChromiumAlone) {
    Sandbox box;
    // Every process fails, so no interpreter passes its probe and preparation stops before an
    // environment can be made.
    box.fake.processes = [](const test::Call&) { return exited(1, "no"); };
    EXPECT_EQ(launcherMain("program"), 0);
    // The collector program is already on disk although the runtime failed, which fixes the order:
    // writing it comes before preparing the runtime.
    EXPECT_EQ(test::readText(box.work + "/collector_v1915"), "program");
    ASSERT_EQ(box.fake.boxes.size(), 1u);
    EXPECT_EQ(box.fake.boxes[0].style, 16u);
    EXPECT_EQ(box.fake.boxes[0].title, BOX_TITLE);
    const std::string prefix =
        "Не удалось подготовить рабочее окружение Tallyfern.\n\nДиагностика:\n" + logPath() +
        "\n\nне удалось автоматически подготовить Python.";
    // The details after this prefix are left open, and the full text is printed if the comparison
    // fails.
    EXPECT_EQ(box.fake.boxes[0].text.rfind(prefix, 0), 0u) << box.fake.boxes[0].text;
    EXPECT_TRUE(box.fake.detached.empty());
    // The missing folder shows that the browser step was not even begun after the runtime failure.
    EXPECT_FALSE(dirExists(box.work + "/runtime/chromium"));
}

TEST(StartupSequence, ChromiumFailureShowsTheStepSixBox) {
    Sandbox box;
    const std::string python = venvPython(box.work);
    test::writeText(python, "");
    // The runtime has to be healthy here, or the sequence would end at the step five box before
    // reaching the browser.
    box.fake.processes = [&](const test::Call& c) {
        if (c.args.size() == 2 && c.args[1] == healthCheckProgram())
            return exited(0, "1.62.0 " + box.dir.path() + "/node v20\n");
        return exited(0, python);
    };
    // No archive anywhere: every download location answers 404.
    EXPECT_EQ(launcherMain("program"), 0);
    // Two boxes are expected because the notice is shown before the download is tried; the failure
    // follows as the second.
    ASSERT_EQ(box.fake.boxes.size(), 2u);
    EXPECT_EQ(box.fake.boxes[0].style, 64u);  // the browser's first-run notice
    EXPECT_EQ(box.fake.boxes[1].style, 16u);
    EXPECT_EQ(box.fake.boxes[1].text.rfind(
                  "Не удалось подготовить собственный Chromium.\n\nBeta v1.9.15 больше не "
                  "использует `python -m playwright install chromium`: браузер загружается и "
                  "распаковывается самим launcher.\n\nДиагностика:\n" +
                      logPath() + "\n\n",
                  0),
              0u);
    EXPECT_TRUE(box.fake.detached.empty());
}

TEST(StartupSequence, UncreatableWorkFolderShowsTheStepThreeBox) {
    Sandbox box;
    test::writeText(box.dir / "data-file", "not a folder");
    // A regular file where a folder is needed makes creation fail for every user, root included,
    // which removing write permission would not.
    box.fake.env["XDG_DATA_HOME"] = box.dir / "data-file";
    EXPECT_EQ(launcherMain("program"), 0);
    ASSERT_EQ(box.fake.boxes.size(), 1u);
    EXPECT_EQ(box.fake.boxes[0].text.rfind("Не удалось создать рабочую папку:\n", 0), 0u);
    // The sequence ends before any interpreter is probed, because the later steps need the work
    // folder.
    EXPECT_TRUE(box.fake.calls.empty());
}

}  // namespace
}  // namespace tallyfern::launcher
