// Opening files and the file-system calls whose form differs between the systems. With
// Platform (platform.h) this is the launcher's whole contact with the OS: the portable core
// opens, renames and creates only through these. Paths are UTF-8; on Windows they become wide
// paths, and a text that is not UTF-8 fails with EILSEQ instead of throwing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tallyfern::launcher::files {

// Each returns nullptr with errno set when the file cannot be opened.
// Write-only, created with `mode` (POSIX) when missing, truncated unless `append`.
std::FILE* openForWriting(const std::string& path, bool append, unsigned mode);
// Read and write, created (0666 before the umask) or truncated.
std::FILE* openForUpdate(const std::string& path);
std::FILE* openForReading(const std::string& path);

// Size and kind of an open file; false with errno set.
bool describeOpen(std::FILE* file, std::uint64_t& size, bool& directory);
// 0, or -1 with errno set.
int seekTo(std::FILE* file, std::uint64_t offset);

// Every missing folder of `path` (0755 on POSIX); "" when it exists afterwards, else the
// system's error text.
std::string makeDirectories(const std::string& path);
// Renames, replacing an existing target; "" or the system's error text.
std::string renameReplacing(const std::string& from, const std::string& to);

}  // namespace tallyfern::launcher::files
