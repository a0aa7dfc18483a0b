/*
 * Wraps C streams in two owning classes that report failures as Error texts naming the path.
 * InputFile takes the size once at open; readAt checks each range against it and seeks only when
 * the tracked position differs. OutputFile goes from create through write to close, and close can
 * be the first place where a failure to write buffered data shows up, since the destructor
 * discards it.
 */
#include "launcher/file_streams.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "launcher/platform/files.h"

namespace tallyfern::launcher {

namespace {

std::string systemErrorText(int code) {
    return std::strerror(code);
}

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      size_(other.size_),
      position_(other.position_),
      path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, nullptr);
        size_ = other.size_;
        position_ = other.position_;
        path_ = std::move(other.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    close();
}

// UINT64_MAX marks the position as unknown. Clearing file_ keeps a second close, or the destructor
// after it, from closing the stream twice.
void InputFile::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    position_ = UINT64_MAX;
}

Error InputFile::open(const std::string& path) {
    close();
    path_ = path;
    std::FILE* f = files::openForReading(path);
    if (!f) return errorf("open %s: %s", path, systemErrorText(errno));
    std::uint64_t size = 0;
    bool directory = false;
    if (!files::describeOpen(f, size, directory)) {
        // fclose may change errno, so the code is saved first.
        int code = errno;
        std::fclose(f);
        return errorf("stat %s: %s", path, systemErrorText(code));
    }
    if (directory) {
        std::fclose(f);
        return errorf("read %s: %s", path, systemErrorText(EISDIR));
    }
    file_ = f;
    size_ = size;
    position_ = 0;
    return {};
}

Error InputFile::readAt(std::uint64_t offset, void* buffer, std::size_t n) {
    if (!file_) return errorf("read %s: file is not open", path_);
    // Testing offset first keeps size_ - offset from wrapping, and no sum is formed that could
    // overflow. With size 100, offset 90 and n 20, 20 > 10 is refused.
    if (offset > size_ || n > size_ - offset)
        return errorf("read %s: unexpected end of file", path_);
    if (position_ != offset) {
        int rc = files::seekTo(file_, offset);
        if (rc != 0) {
            position_ = UINT64_MAX;
            return errorf("seek %s: %s", path_, systemErrorText(errno));
        }
        position_ = offset;
    }
    std::size_t got = std::fread(buffer, 1, n, file_);
    // A short read leaves the stream position uncertain, so the next readAt has to seek.
    position_ = got == n ? offset + n : UINT64_MAX;
    if (got != n) {
        if (std::ferror(file_)) {
            int code = errno;
            std::clearerr(file_);
            return errorf("read %s: %s", path_, systemErrorText(code));
        }
        std::clearerr(file_);
        return errorf("read %s: unexpected end of file", path_);
    }
    return {};
}

OutputFile::~OutputFile() {
    if (file_) std::fclose(file_);
}

Error OutputFile::create(const std::string& path, unsigned mode) {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    path_ = path;
    std::FILE* f = files::openForWriting(path, false, mode);
    if (!f) return errorf("open %s: %s", path, systemErrorText(errno));
    file_ = f;
    return {};
}

Error OutputFile::write(const void* data, std::size_t n) {
    if (!file_) return errorf("write %s: file is not open", path_);
    if (n > 0 && std::fwrite(data, 1, n, file_) != n) {
        return errorf("write %s: %s", path_, systemErrorText(errno));
    }
    return {};
}

Error OutputFile::close() {
    if (!file_) return {};
    // The member is cleared before flushing, so a repeated close gives success. fclose runs even
    // after a failed flush, to release the stream, and its code replaces the flush's if both fail.
    std::FILE* f = std::exchange(file_, nullptr);
    bool flushed = std::fflush(f) == 0;
    int code = errno;
    bool closed = std::fclose(f) == 0;
    if (!closed) code = errno;
    if (!flushed || !closed) return errorf("close %s: %s", path_, systemErrorText(code));
    return {};
}

}  // namespace tallyfern::launcher
