// One writer per project. A lock file beside the project ("<project>.lock") is held with the
// operating system's lock for as long as a window or a command may write the project; the file
// says who holds it (program, process id, host, since when). The lock goes with its process,
// so a holder that died leaves a file that blocks nobody.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallyfern {

struct LockHolder {
    std::string program;  // "окно Tallyfern", "команда collect", ...
    long long pid = 0;
    std::string host;
    std::string since;  // ISO time stamp
};

// Someone else holds the project; the message names them.
class ProjectBusy : public std::runtime_error {
  public:
    ProjectBusy(const std::string& message, LockHolder holder)
        : std::runtime_error(message), holder_(std::move(holder)) {}
    const LockHolder& holder() const { return holder_; }

  private:
    LockHolder holder_;
};

std::filesystem::path lock_path_for(const std::filesystem::path& project);

// "команда collect, процесс 123, компьютер h, с <time>" (what is known of the holder).
std::string holder_description(const LockHolder& holder);
// The Russian refusal that names the other user of the file.
std::string busy_message(const std::filesystem::path& project, const LockHolder& holder);

// Who holds the project's lock now, if anybody; only looks (nothing is created or written).
std::optional<LockHolder> current_holder(const std::filesystem::path& project);

class ProjectLock {
  public:
    ProjectLock() = default;  // holds nothing
    ~ProjectLock();
    ProjectLock(ProjectLock&& other) noexcept;
    ProjectLock& operator=(ProjectLock&& other) noexcept;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;

    // Takes the project's lock for `program`, or throws ProjectBusy. Where no lock file can be
    // made (a read-only folder) the project stays unlocked: nothing writes it there either.
    static ProjectLock acquire(const std::filesystem::path& project, const std::string& program);
    bool held() const;
    void release();

  private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::filesystem::path path_;
};

// The program names the refusals show.
inline constexpr const char* LOCK_PROGRAM_WINDOW = "окно Tallyfern";
std::string lock_program_command(const std::string& command);

}  // namespace tallyfern
