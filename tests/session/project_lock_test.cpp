// The one-writer lock: a second holder is refused with the first one named, a holder that
// ended (released, exited or killed) leaves the project free, a stale file blocks nobody.
#include "collector/session/project_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/temp_dir.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;

// Both holders live in one process, so the lock has to refuse a second holder even there, and the
// pid it names is the test's own.
TEST(ProjectLock, ASecondHolderIsRefusedWithTheFirstNamed) {
    TempDir tmp;
    const fs::path project = tmp.path() / "проект.tfproj";
    ProjectLock first = ProjectLock::acquire(project, "команда collect");
    ASSERT_TRUE(first.held());
    // The exception is caught by hand because the test reads the holder out of it, which
    // EXPECT_THROW would not allow.
    try {
        ProjectLock::acquire(project, "окно Tallyfern");
        FAIL() << "a second holder was let in";
    } catch (const ProjectBusy& busy) {
        EXPECT_EQ(busy.holder().program, "команда collect");
        EXPECT_EQ(busy.holder().pid, static_cast<long long>(getpid()));
        EXPECT_FALSE(busy.holder().host.empty());
        const std::string text = busy.what();
        EXPECT_NE(text.find("«проект.tfproj» уже открыт для записи: команда collect, процесс " +
                            std::to_string(getpid())),
                  std::string::npos)
            << text;
    }
    first.release();
    EXPECT_FALSE(fs::exists(lock_path_for(project)));
    EXPECT_TRUE(ProjectLock::acquire(project, "окно Tallyfern").held());
}

TEST(ProjectLock, AStaleFileOfADeadProcessBlocksNobody) {
    TempDir tmp;
    const fs::path project = tmp.path() / "p.tfproj";
    // The file names a holder, but no process holds the lock, so its mere presence must not refuse
    // anyone. The new holder then writes its own name over the old one.
    std::ofstream(lock_path_for(project))
        << R"({"program": "команда collect", "pid": 999999999, "host": "h", "since": "x"})";
    ProjectLock lock = ProjectLock::acquire(project, "окно Tallyfern");
    EXPECT_TRUE(lock.held());
    std::ifstream in(lock_path_for(project));
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("окно Tallyfern"), std::string::npos) << text;
}

// The pipe orders the two processes: the parent tries the lock after the child has reported that
// it holds it. Without this the parent could get there first.
TEST(ProjectLock, AKilledHolderLeavesTheProjectFree) {
    TempDir tmp;
    const fs::path project = tmp.path() / "p.tfproj";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ProjectLock lock = ProjectLock::acquire(project, "команда collect");
        const char c = lock.held() ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // The child sleeps with the lock held until it is killed. It leaves through _exit on its
        // other paths, so that the destructor of its copy of TempDir does not remove the directory
        // the parent still uses.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_THROW(ProjectLock::acquire(project, "окно Tallyfern"), ProjectBusy);
    kill(child, SIGKILL);
    // Waiting for the child makes sure that it has ended before the lock is tried again. SIGKILL
    // runs no destructors, which is why the file remains.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The file is still there, its holder is not.
    EXPECT_TRUE(fs::exists(lock_path_for(project)));
    EXPECT_TRUE(ProjectLock::acquire(project, "окно Tallyfern").held());
}

}  // namespace
}  // namespace tallyfern::test
