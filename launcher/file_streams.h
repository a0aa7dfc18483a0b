// The small binary file streams the archive and header readers share: a file read at any offset
// and a file written from the start. UTF-8 paths on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

// A file opened for reading at any offset. UTF-8 paths on every platform.
class InputFile {
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    ~InputFile();

    Error open(const std::string& path);
    bool isOpen() const { return file_ != nullptr; }
    std::uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }
    // Reads exactly n bytes at offset; a short read is an error.
    Error readAt(std::uint64_t offset, void* buffer, std::size_t n);
    void close();

  private:
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = UINT64_MAX;
    std::string path_;
};

// A file created (or truncated) for writing with the given POSIX mode.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    Error create(const std::string& path, unsigned mode);
    Error write(const void* data, std::size_t n);
    // Flushes and closes; the error of a failed flush or close is the result.
    Error close();

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
};

}  // namespace tallyfern::launcher
