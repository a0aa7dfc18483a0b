// The Playwright driver as a child process with piped standard input and output, started so
// that the driver and everything it starts (the browser runs in process groups of its own) can
// be ended for sure and leave no zombie behind, also when the driver itself crashes.
//
// POSIX: a small guardian process (a fork of ours, made a child subreaper) starts the driver
// and, once the driver has ended, kills and reaps whatever the driver left. Windows: the driver
// runs without a console window inside a job object that kills its whole tree when closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tallyfern {

class DriverProcess {
  public:
    // Starts `program` with `args` (not including the program itself). Throws
    // std::runtime_error when the process cannot be created.
    DriverProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    // Ends everything (stop with a short grace period).
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Writes everything to the child's standard input; false once that is impossible (the child
    // ended or the input was closed). Never raises SIGPIPE. While the child does not read
    // (a full pipe), `give_up` is asked every 50 ms and ends the write with false when it
    // answers true (POSIX; on Windows the write blocks). `written` receives the bytes that went.
    bool write_all(const char* data, std::size_t size, const std::function<bool()>& give_up = {},
                   std::size_t* written = nullptr);
    // Reads what is available from the child's standard output, blocking; 0 at its end.
    // Meant for one reader thread.
    std::size_t read_some(char* data, std::size_t size);

    // Closes the child's input (the driver then closes its browsers and exits), waits up to
    // `grace` for that, then kills the driver and whatever it started. Reaps. Idempotent and
    // callable from any thread.
    void stop(std::chrono::milliseconds grace);
    // After the output ended on its own: waits a little for the process tree to end and reaps.
    void reap_after_exit();

    // Process id of the supervising process (the driver's parent on POSIX, the driver on
    // Windows); for diagnostics and tests.
    long pid() const { return pid_; }

  private:
    bool wait_exit(std::chrono::milliseconds timeout);  // with mutex_ held
    // Closes the child's input; without `wait` only when no writer holds it.
    bool close_input(bool wait);

    std::mutex write_mutex_;
    std::mutex mutex_;
    long pid_ = 0;
    bool exited_ = false;
#ifdef _WIN32
    void* process_ = nullptr;
    void* job_ = nullptr;
    void* input_ = nullptr;
    void* output_ = nullptr;
#else
    int input_ = -1;
    int output_ = -1;
#endif
};

}  // namespace tallyfern
