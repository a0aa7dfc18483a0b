// A ZIP archive written front to back, each member deflated as its text arrives. A member's
// text is cut into pieces that are deflated on worker threads (a piece ends with a flush to a
// byte boundary, so the pieces joined in order are one deflate stream) and written in order;
// the caller keeps producing text meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallyfern {

class ZipStream {
  public:
    // Bytes of a member's text handed on at a time.
    static constexpr std::size_t PIECE_BYTES = 1 << 19;

    // level: zlib's 1-9. threads: deflating threads besides the caller's (0: the caller alone).
    // Throws std::runtime_error when the file cannot be made.
    ZipStream(const std::filesystem::path& path, int level, unsigned threads);
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    void begin_member(std::string_view name);
    // The current member's text not yet handed on: append to it, then call `maybe_hand_on`.
    std::string& text() { return text_; }
    void maybe_hand_on() {
        if (text_.size() >= PIECE_BYTES) hand_on(false);
    }
    void add(std::string_view data) {
        text_ += data;
        maybe_hand_on();
    }
    void end_member();
    // Writes the central directory and closes the file; throws on any failed write.
    void close();

  private:
    struct Piece {
        std::string in;
        std::string out;
        std::size_t in_size = 0;
        std::uint32_t crc = 0;
        bool last = false;
        bool done = false;
        std::exception_ptr error;
    };
    struct Member {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t packed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };

    void hand_on(bool last);
    void deflate_piece(Piece& piece) const;
    void write_ready(bool all);
    void write_piece(Piece& piece);
    void put(const void* data, std::size_t size);
    void worker();
    // Deflates the first queued piece with the lock let go, and marks it done under the lock.
    void deflate_next(std::unique_lock<std::mutex>& lock);

    std::FILE* file_ = nullptr;
    int level_;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
    std::uint64_t written_ = 0;
    std::vector<Member> members_;
    bool in_member_ = false;
    std::string text_;
    std::size_t max_pending_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable piece_done_;
    std::deque<Piece*> queue_;                    // pieces no thread has taken yet
    std::deque<std::unique_ptr<Piece>> pending_;  // in file order, not yet written
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // joined by the destructor
};

}  // namespace tallyfern
