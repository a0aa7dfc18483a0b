// Writing through a temporary sibling, and the export worker thread.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "collector/core/path_text.h"
#include "collector/export/export.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_for(const fs::path& target, const std::string& reason) {
    throw std::runtime_error("Не удалось сохранить файл " + path_utf8(target) + ": " + reason);
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
#ifdef _WIN32
    // Replaces an existing target in one step, as rename does on POSIX.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
#else
    fs::rename(from, to, ec);
#endif
}

}  // namespace

void write_via_temporary(const fs::path& target,
                         const std::function<void(const fs::path& temp)>& write) {
    fs::path temp = target;
    temp += ".tmp";
    // Opening the temporary first gives the system's own reason (no rights, no folder) before
    // any work is done.
    {
#ifdef _WIN32
        FILE* probe = _wfopen(temp.c_str(), L"wb");
#else
        FILE* probe = std::fopen(temp.c_str(), "wb");
#endif
        if (probe == nullptr) fail_for(target, std::strerror(errno));
        std::fclose(probe);
    }
    std::error_code ec;
    try {
        write(temp);
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
    replace_file(temp, target, ec);
    if (ec) {
        const std::string reason = ec.message();
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail_for(target, reason);
    }
}

}  // namespace tallyfern
