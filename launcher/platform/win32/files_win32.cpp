/*
 * Converts UTF-8 path text to wide Windows paths and back, and builds the launcher's file calls on
 * that conversion. The three open functions share openWide and differ only in the mode string they
 * hand it. makeDirectories and renameReplacing convert first and return the text of
 * notUtf8PathText when that fails, so no path that did not convert reaches the file system.
 * describeOpen and seekTo work on an already open stream and use the 64-bit calls.
 */
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "launcher/fs_path.h"
#include "launcher/platform/files.h"

namespace tallyfern::launcher {

std::optional<std::filesystem::path> fsPathFromUtf8(std::string_view utf8) {
    // Handled apart because MultiByteToWideChar fails on a zero length; an empty text would
    // otherwise count as invalid UTF-8.
    if (utf8.empty()) return std::filesystem::path();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
    return std::filesystem::path(wide);
}

std::string utf8FromFsPath(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

namespace files {

namespace {

std::FILE* openWide(const std::string& path, const wchar_t* how) {
    std::optional<std::filesystem::path> p = fsPathFromUtf8(path);
    if (!p || p->empty()) {
        // A converted but empty path is reported as ENOENT, one that did not convert as EILSEQ.
        errno = p ? ENOENT : EILSEQ;
        return nullptr;
    }
    return _wfopen(p->c_str(), how);
}

}  // namespace

// The permission bits are not used here, so the parameter has no name. The "b" in the mode stops
// the C runtime from translating line ends.
std::FILE* openForWriting(const std::string& path, bool append, unsigned) {
    return openWide(path, append ? L"ab" : L"wb");
}

std::FILE* openForUpdate(const std::string& path) {
    return openWide(path, L"w+b");
}

std::FILE* openForReading(const std::string& path) {
    return openWide(path, L"rb");
}

bool describeOpen(std::FILE* file, std::uint64_t& size, bool& directory) {
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    // st_mode also carries permission bits, so the kind is masked out before it is compared.
    directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    return true;
}

int seekTo(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

std::string makeDirectories(const std::string& path) {
    if (path.empty()) return "";
    std::optional<std::filesystem::path> p = fsPathFromUtf8(path);
    if (!p) return notUtf8PathText(path);
    std::error_code made;
    std::filesystem::create_directories(*p, made);
    std::error_code probe;
    // A creation error counts only if the folder is still not there. The check has its own error
    // code, so `made` keeps the message of the first failure.
    if (made && !std::filesystem::is_directory(*p, probe)) return made.message();
    return "";
}

std::string renameReplacing(const std::string& from, const std::string& to) {
    std::optional<std::filesystem::path> source = fsPathFromUtf8(from);
    std::optional<std::filesystem::path> target = fsPathFromUtf8(to);
    if (!source) return notUtf8PathText(from);
    if (!target) return notUtf8PathText(to);
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning
    // into a copy.
    if (!MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING))
        return std::system_category().message(static_cast<int>(GetLastError()));
    return "";
}

}  // namespace files
}  // namespace tallyfern::launcher
