/*
 * Supplies the POSIX form of the path conversions and of the file calls. The open functions choose
 * flags and leave the work to openDescriptor, which turns a descriptor into a stdio stream.
 * Failures are reported through errno by the stream functions, and as message text by the folder
 * and rename functions.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher/foundation.h"
#include "launcher/fs_path.h"
#include "launcher/platform/files.h"

namespace tallyfern::launcher {

// Does not refuse any text here, as the bytes are taken over unchanged.
std::optional<std::filesystem::path> fsPathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::string(utf8));
}

std::string utf8FromFsPath(const std::filesystem::path& path) {
    return path.native();
}

namespace files {

namespace {

std::FILE* openDescriptor(const std::string& path, int flags, unsigned mode, const char* how) {
    // O_CLOEXEC keeps the file from staying open in programs the launcher starts.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, how);
    if (!f) {
        // close may overwrite errno, and the caller needs the reason why fdopen failed.
        int code = errno;
        ::close(fd);
        errno = code;
    }
    return f;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::FILE* openForWriting(const std::string& path, bool append, unsigned mode) {
    // Truncation has to come from O_TRUNC, since fdopen with "wb" does not empty the file.
    return openDescriptor(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), mode,
                          append ? "ab" : "wb");
}

std::FILE* openForUpdate(const std::string& path) {
    return openDescriptor(path, O_RDWR | O_CREAT | O_TRUNC, 0666, "w+b");
}

std::FILE* openForReading(const std::string& path) {
    return openDescriptor(path, O_RDONLY, 0, "rb");
}

bool describeOpen(std::FILE* file, std::uint64_t& size, bool& directory) {
    struct stat st;
    // Asks the open descriptor, so a later rename of the path does not matter. Bytes still in the
    // stream's buffer are not counted.
    if (::fstat(::fileno(file), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    directory = S_ISDIR(st.st_mode);
    return true;
}

int seekTo(std::FILE* file, std::uint64_t offset) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}

std::string makeDirectories(const std::string& path) {
    if (path.empty() || isDirectory(path)) return "";
    // Parents first, each with mode 0755.
    std::string parent = parentPath(path);
    // These tests end the recursion at the top of a relative or absolute path.
    if (parent != path && parent != "." && parent != "/") {
        std::string failed = makeDirectories(parent);
        if (!failed.empty()) return failed;
    }
    // A failed mkdir is accepted when the folder is there after all, for instance because another
    // process created it meanwhile.
    if (::mkdir(path.c_str(), 0755) != 0 && !isDirectory(path))
        return std::generic_category().message(errno);
    return "";
}

std::string renameReplacing(const std::string& from, const std::string& to) {
    // rename does not copy, so it fails when the two paths lie on different file systems.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::generic_category().message(errno);
    return "";
}

}  // namespace files
}  // namespace tallyfern::launcher
