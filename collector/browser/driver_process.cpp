#include "collector/browser/driver_process.h"

#include <stdexcept>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include "collector/core/path_text.h"
#include "common/windows_command_line.h"

namespace tallyfern {

namespace {

// The sleep between two non-blocking looks in the POSIX wait_exit.
constexpr auto POLL_STEP = std::chrono::milliseconds(10);

}  // namespace

#ifndef _WIN32

// ---------------------------------------------------------------------------------------------
// POSIX. Everything between fork() and exec() / _exit() in the guardian uses only system calls:
// our process has other threads, so nothing that may lock (malloc, stdio) is allowed there.

namespace {

pid_t g_guardian_driver = 0;  // in the guardian process only

// Kills only the driver. The guardian's waitpid loop then sees it end and goes on to the cleanup,
// so the handler itself stays down to one async-signal-safe call.
void guardian_on_term(int) {
    if (g_guardian_driver > 0) kill(g_guardian_driver, SIGKILL);
}

// Parses "<pid> (<comm>) <state> <ppid> <pgrp> ..." from /proc/<pid>/stat.
bool read_parent_and_group(const char* pid_text, pid_t* ppid, pid_t* pgrp) {
    // The path is put together by hand because snprintf is not on the list of async-signal-safe
    // functions. Copying the pid stops at 58 characters, which leaves exactly 6 bytes for "/stat"
    // and its terminating zero.
    char path[64] = "/proc/";
    std::size_t len = 6;
    for (const char* p = pid_text; *p && len < sizeof(path) - 6; ++p) path[len++] = *p;
    const char tail[] = "/stat";
    for (std::size_t i = 0; i < sizeof(tail); ++i) path[len++] = tail[i];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    char* close_paren = nullptr;
    // The process name may itself contain spaces and parentheses, so the last ')' is the one that
    // ends it. In "42 (a) b) S 17 42" parsing goes on after "b)" and gives parent 17 and group 42.
    for (char* p = buf; *p; ++p) {
        if (*p == ')') close_paren = p;
    }
    if (!close_paren) return false;
    char* p = close_paren + 1;
    // Skip " <state> ".
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
    long values[2] = {0, 0};
    for (long& value : values) {
        while (*p == ' ') ++p;
        bool negative = *p == '-';
        if (negative) ++p;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
        if (negative) value = -value;
    }
    *ppid = static_cast<pid_t>(values[0]);
    *pgrp = static_cast<pid_t>(values[1]);
    return true;
}

// Kills every child of this process, and the process group of a child that leads one (the
// browser). Orphans of the driver are our children because we are a child subreaper.
void kill_own_children() {
    const pid_t self = getpid();
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // The directory is read with getdents64 because opendir may allocate memory. The buffer is
    // aligned for the dirent64 records that are read in place.
    alignas(8) char buf[4096];
    for (;;) {
        ssize_t n = getdents64(dir, buf, sizeof(buf));
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
            auto* entry = reinterpret_cast<struct dirent64*>(buf + offset);
            // Records vary in length, and one call returns several. The offset moves on before any
            // of the "continue" lines below, so a skipped entry cannot be visited again.
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (*name < '1' || *name > '9') continue;
            long pid = 0;
            const char* p = name;
            while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
            if (*p) continue;
            pid_t ppid = 0;
            pid_t pgrp = 0;
            if (!read_parent_and_group(name, &ppid, &pgrp) || ppid != self) continue;
            // A child 500 that leads group 500 is killed along with the whole group, which also
            // reaches descendants whose parent is not this process. A child in someone else's
            // group is killed alone, since that group may include the guardian itself.
            if (pgrp == pid) kill(-static_cast<pid_t>(pid), SIGKILL);
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    close(dir);
}

void close_descriptors_from(int first) {
#ifdef SYS_close_range
    // One call closes everything from first upwards. Where the kernel does not know it, the call
    // fails and the loop below closes the numbers one by one.
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    for (int fd = first; fd < 65536; ++fd) close(fd);
}

// Body of the guardian process; it never returns into the code copied from the parent. It prepares
// its signals, forks the driver, waits for it, and then kills and reaps until it has no children
// left. Its own exit therefore tells the parent that the cleanup is over.
[[noreturn]] void run_guardian(int in_read, int out_write, const char* program, char** argv) {
    // A group of its own lets stop() reach the guardian and the processes still in its group with
    // one kill(-pid).
    setpgid(0, 0);
#ifdef __linux__
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
    // Handlers of our process (a GUI toolkit's child watcher, say) mean nothing here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    struct sigaction on_term {};
    on_term.sa_handler = guardian_on_term;
    // SA_RESTART is not set, so the signal interrupts waitpid with EINTR. The loop below carries
    // on after that until the killed driver has been reaped.
    sigaction(SIGTERM, &on_term, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The guardian must outlive an interrupt or a hangup, or nobody would be left to clean up
    // after the driver.
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);
    // The signal mask is inherited through fork() and exec(). If the forking thread had SIGTERM
    // blocked, neither the guardian nor the driver would receive it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    pid_t driver = fork();
    if (driver == 0) {
        // Ignored signals stay ignored across exec(), so without these resets the driver would
        // start deaf to SIGINT and SIGHUP.
        sigaction(SIGTERM, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGHUP, &dfl, nullptr);
        sigaction(SIGPIPE, &dfl, nullptr);
        if (dup2(in_read, 0) < 0 || dup2(out_write, 1) < 0) _exit(127);
        close_descriptors_from(3);
        execv(program, argv);
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written a second time.
        _exit(127);
    }
    g_guardian_driver = driver;
    // Our copies of the pipes (and of any other descriptor of the parent) must go, or the
    // driver would never see the end of its input.
    close_descriptors_from(3);
    int status = 0;
    if (driver > 0) {
        for (;;) {
            // Waits for any child, because orphans handed to this process have to be reaped too;
            // only the driver's own end leaves the loop.
            pid_t ended = waitpid(-1, &status, 0);
            if (ended == driver) break;
            if (ended < 0 && errno != EINTR) break;
        }
    }
    // The pid has been reaped and may be given to another process, so a late SIGTERM must not use
    // it.
    g_guardian_driver = 0;
    // Whatever the driver left running (after a crash: the browser) is ours now.
    for (int round = 0; round < 10000; ++round) {
        // Killing one child can hand its own children over to this process, so killing and reaping
        // alternate until waitpid reports ECHILD. The round limit keeps the loop finite.
        kill_own_children();
        pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0 && errno == ECHILD) break;
    }
    _exit(0);
}

}  // namespace

DriverProcess::DriverProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork().
    std::string program_text = program.string();
    std::vector<std::string> arg_texts;
    arg_texts.push_back(program_text);
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside arg_texts, so they are taken only once that vector
    // is complete: growing it could move them.
    for (auto& a : arg_texts) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps these descriptors out of other programs that this process may start.
    // Element 0 is the reading end, element 1 the writing end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(err));
    }
    pid_t guardian = fork();
    if (guardian == 0) run_guardian(in_pipe[0], out_pipe[1], program_text.c_str(), argv.data());
    // Saved at once, because the close() calls below may overwrite errno.
    int err = errno;
    close(in_pipe[0]);
    // While this process held a writing end of the output pipe, read_some would never see the end
    // of the stream.
    close(out_pipe[1]);
    if (guardian < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error(std::string("cannot start the driver: ") + std::strerror(err));
    }
    // The guardian does the same for itself. Either process may run first after fork(), and the
    // group has to exist whichever does.
    setpgid(guardian, guardian);
    pid_ = guardian;
    // Our end only: a write that finds the pipe full comes back, so a caller can give up.
    fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
    input_ = in_pipe[1];
    output_ = out_pipe[0];
}

DriverProcess::~DriverProcess() {
    stop(std::chrono::milliseconds(3000));
    // stop() leaves the output open, so what the driver wrote before it ended can still be read
    // until this point.
    if (output_ >= 0) close(output_);
}

// Sends the whole buffer, one caller at a time, so messages from different threads do not mix.
// False means closed input, a write error or a caller that gave up, and *written then tells how
// much had already gone: if the pipe takes 65536 of 100000 bytes and the caller gives up, it holds
// 65536 and the message is cut short.
bool DriverProcess::write_all(const char* data, std::size_t size,
                              const std::function<bool()>& give_up, std::size_t* written) {
    std::lock_guard lock(write_mutex_);
    if (written) *written = 0;
    if (input_ < 0) return false;
    // Block SIGPIPE in this thread for the write and swallow one it caused.
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting did not come from this write, so it must not be swallowed
    // below.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    bool ok = true;
    bool broken = false;
    while (size > 0) {
        ssize_t n = write(input_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The driver reads nothing for now: wait for room, unless the caller gives up.
                if (give_up && give_up()) {
                    ok = false;
                    break;
                }
                pollfd room{input_, POLLOUT, 0};
                // The wait is limited to 50 ms so that give_up is asked again even when the driver
                // reads nothing.
                poll(&room, 1, 50);
                continue;
            }
            ok = false;
            broken = true;
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        if (written) *written += static_cast<std::size_t>(n);
    }
    if (broken && !was_pending) {
        const timespec zero{0, 0};
        // Takes the pending signal without waiting. Left pending, it would be delivered as soon as
        // the old mask returns, and its default action ends the process.
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

// Returns 0 both at the end of the stream and on an error, so callers cannot tell the two apart. A
// read interrupted by a signal is repeated.
std::size_t DriverProcess::read_some(char* data, std::size_t size) {
    for (;;) {
        ssize_t n = read(output_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

// Closing the input is how the driver learns that no more is coming. With wait false, a writer
// holding the lock makes this return false with the input still open; a repeated close does
// nothing.
bool DriverProcess::close_input(bool wait) {
    std::unique_lock lock(write_mutex_, std::defer_lock);
    if (wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return false;
    }
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    return true;
}

// Both callers in this class hold mutex_, which guards exited_. The process is looked at before
// the clock, so a zero timeout still gets one look. ECHILD counts as an exit, since somebody else
// has then reaped the child.
bool DriverProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (r == static_cast<pid_t>(pid_) || (r < 0 && errno == ECHILD)) {
            exited_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

// Escalates in steps: end of input and the grace period, then SIGTERM to the guardian with 5 s for
// its cleanup, then SIGKILL to its group. After the first call exited_ is set, so a second one
// only makes sure that the input is closed.
void DriverProcess::stop(std::chrono::milliseconds grace) {
    // A writer stuck on a full pipe (a hung driver) holds the input; it comes free once the
    // driver is killed below.
    close_input(false);
    {
        std::lock_guard lock(mutex_);
        if (!exited_ && pid_ > 0 && !wait_exit(grace)) {
            // The guardian kills the driver, then the browser, then exits.
            kill(static_cast<pid_t>(pid_), SIGTERM);
            if (!wait_exit(std::chrono::milliseconds(5000))) {
                kill(-static_cast<pid_t>(pid_), SIGKILL);
                int status = 0;
                while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
                }
                exited_ = true;
            }
        }
    }
    close_input(true);
}

// Collects a guardian that is ending by itself. It sends no signal, and after 5 s it gives up and
// leaves the rest to stop().
void DriverProcess::reap_after_exit() {
    std::lock_guard lock(mutex_);
    if (exited_ || pid_ <= 0) return;
    wait_exit(std::chrono::milliseconds(5000));
}

#else

// ---------------------------------------------------------------------------------------------
// Windows.

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    // The first call only counts the wide characters and the second fills the string. Empty text
    // is handled above because the function treats a length of 0 as an error.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string last_error_text(const char* what) {
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

DriverProcess::DriverProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) {
        throw std::runtime_error(last_error_text("cannot create a pipe"));
    }
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        CloseHandle(in_read);
        CloseHandle(in_write);
        throw std::runtime_error(last_error_text("cannot create a pipe"));
    }
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);

    auto close_all = [&] {
        for (HANDLE h : {in_read, in_write, out_read, out_write, null_err}) {
            if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    };

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        close_all();
        throw std::runtime_error(last_error_text("cannot create a job object"));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

    std::wstring command_line = widen(windows_command_line(path_utf8(program), args));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = null_err != INVALID_HANDLE_VALUE ? null_err : nullptr;
    PROCESS_INFORMATION info{};
    const std::wstring application = program.wstring();
    BOOL created = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                                  nullptr, nullptr, &startup, &info);
    if (!created) {
        std::string message = last_error_text("cannot start the driver");
        close_all();
        CloseHandle(job);
        throw std::runtime_error(message);
    }
    AssignProcessToJobObject(job, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
    process_ = info.hProcess;
    job_ = job;
    input_ = in_write;
    output_ = out_read;
    pid_ = static_cast<long>(info.dwProcessId);
}

DriverProcess::~DriverProcess() {
    stop(std::chrono::milliseconds(3000));
    if (output_) CloseHandle(static_cast<HANDLE>(output_));
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

// The give-up callback is not used here: WriteFile blocks until the driver reads or the pipe
// breaks.
bool DriverProcess::write_all(const char* data, std::size_t size, const std::function<bool()>&,
                              std::size_t* written) {
    std::lock_guard lock(write_mutex_);
    if (written) *written = 0;
    if (!input_) return false;
    while (size > 0) {
        DWORD done = 0;
        // WriteFile takes a 32-bit length, so large buffers go in pieces of at most 256 MiB; 300
        // MiB becomes 256 and then 44.
        DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        if (!WriteFile(static_cast<HANDLE>(input_), data, chunk, &done, nullptr)) return false;
        data += done;
        size -= done;
        if (written) *written += done;
    }
    return true;
}

std::size_t DriverProcess::read_some(char* data, std::size_t size) {
    DWORD got = 0;
    DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    // When the other end is closed, ReadFile fails with a broken pipe, so the end of the stream
    // and an error both come back as 0.
    if (!ReadFile(static_cast<HANDLE>(output_), data, chunk, &got, nullptr)) return 0;
    return got;
}

bool DriverProcess::close_input(bool wait) {
    std::unique_lock lock(write_mutex_, std::defer_lock);
    if (wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return false;
    }
    if (input_) {
        CloseHandle(static_cast<HANDLE>(input_));
        input_ = nullptr;
    }
    return true;
}

bool DriverProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    if (WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeout.count())) ==
        WAIT_OBJECT_0) {
        exited_ = true;
    }
    return exited_;
}

void DriverProcess::stop(std::chrono::milliseconds grace) {
    close_input(false);
    {
        std::lock_guard lock(mutex_);
        if (job_) {
            // The result does not matter here: even a driver that ended in time may have left
            // processes in the job, so the job is terminated either way.
            wait_exit(grace);
            // Whatever is still in the job (the driver after the grace period, a browser left
            // by a crashed driver) ends here.
            TerminateJobObject(static_cast<HANDLE>(job_), 1);
            wait_exit(std::chrono::milliseconds(5000));
            CloseHandle(static_cast<HANDLE>(job_));
            job_ = nullptr;
        }
    }
    close_input(true);
}

// Waits up to 5 s for the driver to end, then ends whatever is left in the job. The job handle
// stays open for stop() to close.
void DriverProcess::reap_after_exit() {
    std::lock_guard lock(mutex_);
    if (!job_) return;
    wait_exit(std::chrono::milliseconds(5000));
    TerminateJobObject(static_cast<HANDLE>(job_), 1);
}

#endif

}  // namespace tallyfern
