/*
 * Guards a project against a second writer with an operating-system lock on a ".lock" file beside
 * it. acquire opens or creates that file, tries the lock without waiting and, once it has it,
 * writes a line of JSON about the holder; on a conflict it reads that line and throws ProjectBusy.
 * The lock itself decides who holds the project, not the file's existence or text. When the file
 * cannot be opened, acquire returns an object whose held() is false, so callers must check it.
 * current_holder probes the same lock without keeping it.
 */
#include "collector/session/project_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>

#include "collector/core/json_text.h"
#include "collector/core/timestamps.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

std::string host_name() {
#ifdef _WIN32
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    // On success GetComputerNameW has set size to the length without the terminator.
    const auto text = fs::path(std::wstring(name, size)).u8string();
    return std::string(text.begin(), text.end());
#else
    char name[256] = {};
    // The last byte is never offered, so the zero fill still terminates a name that was cut short.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
#endif
}

long long own_pid() {
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(getpid());
#endif
}

std::string holder_text(const std::string& program) {
    Json j = Json::object();
    j["program"] = program;
    j["pid"] = own_pid();
    j["host"] = host_name();
    j["since"] = now_iso();
    return dump_json(j) + "\n";
}

// Each field is checked by itself: a missing or wrongly typed one keeps its default and the others
// are still read.
LockHolder parse_holder(const std::string& text) {
    LockHolder holder;
    try {
        const Json j = Json::parse(text);
        if (!j.is_object()) return holder;
        if (auto it = j.find("program"); it != j.end() && it->is_string())
            holder.program = it->get<std::string>();
        if (auto it = j.find("pid"); it != j.end() && it->is_number_integer())
            holder.pid = it->get<long long>();
        if (auto it = j.find("host"); it != j.end() && it->is_string())
            holder.host = it->get<std::string>();
        if (auto it = j.find("since"); it != j.end() && it->is_string())
            holder.since = it->get<std::string>();
    } catch (const std::exception&) {
        // Half written by a holder that is starting: the refusal names nobody.
    }
    return holder;
}

}  // namespace

fs::path lock_path_for(const fs::path& project) {
    fs::path lock = project;
    // Appended, not swapped for the extension: "a.db" gives "a.db.lock".
    lock += ".lock";
    return lock;
}

std::string lock_program_command(const std::string& command) {
    return "команда " + command;
}

// Unknown parts are left out: program "x" with pid 12 and nothing else gives "x, процесс 12".
std::string holder_description(const LockHolder& holder) {
    std::string who = holder.program.empty() ? std::string("другая программа") : holder.program;
    if (holder.pid > 0) who += fmt::format(", процесс {}", holder.pid);
    if (!holder.host.empty()) who += fmt::format(", компьютер {}", holder.host);
    if (!holder.since.empty()) who += fmt::format(", с {}", holder.since);
    return who;
}

std::string busy_message(const fs::path& project, const LockHolder& holder) {
    const auto name = project.filename().u8string();
    return fmt::format(
        "Проект «{}» уже открыт для записи: {}.\nОдин проект может изменять только одна "
        "программа. Закройте его там и повторите.",
        std::string(name.begin(), name.end()), holder_description(holder));
}

#ifdef _WIN32

ProjectLock ProjectLock::acquire(const fs::path& project, const std::string& program) {
    ProjectLock lock;
    const fs::path path = lock_path_for(project);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Failing to open the file does not show that someone else holds it, so this returns an unheld
    // lock instead of throwing ProjectBusy.
    if (h == INVALID_HANDLE_VALUE) return lock;
    // The locked byte lies past the holder's text, so others can still read who it is.
    OVERLAPPED at{};
    at.Offset = 0;
    // OffsetHigh counts units of 4 GiB, so the locked byte is number 4294967296. current_holder
    // and release must name the same byte, or they would test or unlock a different range.
    at.OffsetHigh = 1;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        std::string text;
        char buf[4096];
        DWORD n = 0;
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        // The size is tested before each read, so an oversized file yields at most 65535 + 4096 =
        // 69631 bytes.
        while (text.size() < 65536 && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
            text.append(buf, n);
        CloseHandle(h);
        const LockHolder holder = parse_holder(text);
        throw ProjectBusy(busy_message(project, holder), holder);
    }
    const std::string text = holder_text(program);
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    // Cutting the file to zero first removes an earlier holder's text; the tail of a longer one
    // would otherwise follow the new JSON and spoil its parsing.
    SetEndOfFile(h);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FlushFileBuffers(h);
    lock.handle_ = h;
    lock.path_ = path;
    return lock;
}

bool ProjectLock::held() const {
    return handle_ != nullptr;
}

std::optional<LockHolder> current_holder(const fs::path& project) {
    HANDLE h = CreateFileW(lock_path_for(project).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    OVERLAPPED at{};
    at.OffsetHigh = 1;
    std::optional<LockHolder> holder;
    // Without the exclusive flag this asks for a shared lock, so two probes at once do not refuse
    // each other. Success means no writer has the byte, and the result stays empty.
    if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        UnlockFileEx(h, 0, 1, 0, &at);
    } else {
        std::string text;
        char buf[4096];
        DWORD n = 0;
        while (text.size() < 65536 && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
            text.append(buf, n);
        // A holder with empty fields still fills the optional: the project is held even if nobody
        // can be named.
        holder = parse_holder(text);
    }
    CloseHandle(h);
    return holder;
}

void ProjectLock::release() {
    if (!handle_) return;
    // The file stays: deleting it while another process has it open could leave two holders.
    OVERLAPPED at{};
    at.OffsetHigh = 1;
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

// The source is left with a null handle, so its destructor releases nothing.
ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the new one is taken over; the self-test above
        // keeps an object from releasing the lock it is about to keep.
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

#else

ProjectLock ProjectLock::acquire(const fs::path& project, const std::string& program) {
    ProjectLock lock;
    const fs::path path = lock_path_for(project);
    // An attempt is repeated only when the file under the name changed between opening and
    // locking; after 20 such attempts the caller gets an unheld lock.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // O_CLOEXEC matters because a flock lasts while any copy of its descriptor is open: a
        // started program that inherited one would keep the project locked.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return lock;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved at once, since read and close may overwrite errno.
            const int error = errno;
            std::string text;
            char buf[4096];
            ssize_t n = 0;
            while (text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            if (error != EWOULDBLOCK) return lock;  // no locks on this file system
            const LockHolder holder = parse_holder(text);
            throw ProjectBusy(busy_message(project, holder), holder);
        }
        // A holder that was just leaving may have removed the file we opened: lock the one
        // that is there now.
        struct stat opened {
        }, named{};
        // Device and inode together identify a file. Suppose inode 10 was opened, then its holder
        // removed it and another process created and locked inode 11 under the same name: locking
        // 10 would succeed too, giving two holders. The mismatch closes 10 and tries again.
        if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        const std::string text = holder_text(program);
        if (::ftruncate(fd, 0) == 0) {
            const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
            (void)written;
        }
        // The descriptor stays open until release(), because closing it would drop the lock.
        lock.fd_ = fd;
        lock.path_ = path;
        return lock;
    }
    return lock;
}

bool ProjectLock::held() const {
    return fd_ >= 0;
}

std::optional<LockHolder> current_holder(const fs::path& project) {
    const int fd = ::open(lock_path_for(project).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<LockHolder> holder;
    // Only EWOULDBLOCK counts as held; any other failure leaves the result empty, as a free lock
    // does.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while (text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        holder = parse_holder(text);
    }
    ::close(fd);
    return holder;
}

void ProjectLock::release() {
    if (fd_ < 0) return;
    // Removed while still locked, so nobody takes a lock on a file that is about to go.
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which matters because the
    // destructor and the noexcept move assignment run this.
    fs::remove(path_, ec);
    ::close(fd_);
    fd_ = -1;
}

ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
    if (this != &other) {
        // Has to come before path_ is overwritten, because release() removes the file by that
        // name.
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

#endif

// An object that was moved from or never got the lock passes through here without effect.
ProjectLock::~ProjectLock() {
    release();
}

}  // namespace tallyfern
