#include "collector/export/zip_stream.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "collector/core/timestamps.h"

namespace tallyfern {

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_DIRECTORY = 0x06054b50;
constexpr std::uint16_t VERSION = 20;  // 2.0: deflate
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint16_t UTF8_NAME = 1 << 11;
// Without ZIP64 every size and offset is 32 bits.
constexpr std::uint64_t ZIP32_LIMIT = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error("Не удалось записать XLSX: " + reason);
}

class Bytes {
  public:
    void u16(std::uint32_t v) {
        out_ += static_cast<char>(v & 0xFF);
        out_ += static_cast<char>((v >> 8) & 0xFF);
    }
    void u32(std::uint64_t v) {
        u16(static_cast<std::uint32_t>(v & 0xFFFF));
        u16(static_cast<std::uint32_t>((v >> 16) & 0xFFFF));
    }
    void text(std::string_view s) { out_ += s; }
    const std::string& str() const { return out_; }

  private:
    std::string out_;
};

// Offsets up to 4 GiB, where long is 32 bits too.
bool seek(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace

ZipStream::ZipStream(const std::filesystem::path& path, int level, unsigned threads)
    : level_(level), max_pending_(static_cast<std::size_t>(threads) + 1) {
#ifdef _WIN32
    file_ = _wfopen(path.c_str(), L"wb");
#else
    file_ = std::fopen(path.c_str(), "wb");
#endif
    if (file_ == nullptr) fail(std::strerror(errno));
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    const std::tm local = local_time(std::time(nullptr));
    const int year = local.tm_year + 1900 < 1980 ? 0 : local.tm_year + 1900 - 1980;
    dos_time_ = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                           (local.tm_sec / 2));
    dos_date_ = static_cast<std::uint16_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    text_.reserve(PIECE_BYTES + PIECE_BYTES / 8);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

ZipStream::~ZipStream() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_) t.join();
    if (file_ != nullptr) std::fclose(file_);
}

void ZipStream::put(const void* data, std::size_t size) {
    if (written_ + size > ZIP32_LIMIT) fail("файл больше 4 ГБ");
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) fail(std::strerror(errno));
    written_ += size;
}

void ZipStream::begin_member(std::string_view name) {
    if (in_member_) throw std::logic_error("ZipStream: a member is open");
    Member m;
    m.name = std::string(name);
    m.offset = written_;
    Bytes h;
    h.u32(LOCAL_HEADER);
    h.u16(VERSION);
    h.u16(UTF8_NAME);
    h.u16(DEFLATED);
    h.u16(dos_time_);
    h.u16(dos_date_);
    h.u32(0);  // crc and sizes: filled in when the member ends
    h.u32(0);
    h.u32(0);
    h.u16(static_cast<std::uint32_t>(name.size()));
    h.u16(0);
    h.text(name);
    put(h.str().data(), h.str().size());
    members_.push_back(std::move(m));
    in_member_ = true;
}

void ZipStream::deflate_piece(Piece& piece) const {
    z_stream zs{};
    if (deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("Не удалось записать XLSX: ошибка сжатия");
    piece.out.resize(deflateBound(&zs, static_cast<uLong>(piece.in.size())) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(piece.in.data());
    zs.avail_in = static_cast<uInt>(piece.in.size());
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc = Z_OK;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(piece.out.data()) + zs.total_out;
        zs.avail_out = static_cast<uInt>(piece.out.size() - zs.total_out);
        rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) break;
        if (piece.last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
        piece.out.resize(piece.out.size() * 2);
    }
    piece.out.resize(zs.total_out);
    piece.out.shrink_to_fit();  // waits in order with the others: only what it holds
    deflateEnd(&zs);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("Не удалось записать XLSX: ошибка сжатия");
    piece.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(piece.in.data()), piece.in.size()));
    piece.in = std::string();
}

void ZipStream::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        deflate_next(lock);
        piece_done_.notify_all();
    }
}

void ZipStream::deflate_next(std::unique_lock<std::mutex>& lock) {
    Piece* piece = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
        deflate_piece(*piece);
    } catch (...) {
        piece->error = std::current_exception();
    }
    lock.lock();
    piece->done = true;
}

void ZipStream::hand_on(bool last) {
    if (!in_member_) throw std::logic_error("ZipStream: no member is open");
    auto piece = std::make_unique<Piece>();
    piece->in = std::move(text_);
    piece->in_size = piece->in.size();
    piece->last = last;
    text_ = std::string();
    text_.reserve(PIECE_BYTES + PIECE_BYTES / 8);
    Member& m = members_.back();
    m.size += piece->in_size;
    if (m.size > ZIP32_LIMIT) fail("часть файла больше 4 ГБ");
    if (workers_.empty()) {
        deflate_piece(*piece);
        write_piece(*piece);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(piece.get());
        pending_.push_back(std::move(piece));
    }
    work_ready_.notify_one();
    write_ready(last);
}

void ZipStream::write_piece(Piece& piece) {
    if (piece.error) std::rethrow_exception(piece.error);
    Member& m = members_.back();
    put(piece.out.data(), piece.out.size());
    m.packed += piece.out.size();
    m.crc = static_cast<std::uint32_t>(
        crc32_combine(m.crc, piece.crc, static_cast<z_off_t>(piece.in_size)));
    piece.out = std::string();
}

void ZipStream::write_ready(bool all) {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!pending_.empty() && pending_.front()->done) {
            std::unique_ptr<Piece> piece = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            write_piece(*piece);
            lock.lock();
        }
        if (pending_.empty() || (!all && pending_.size() <= max_pending_)) return;
        // Too far ahead of the deflating threads: this thread deflates a piece too, rather than
        // wait idle.
        if (!queue_.empty()) {
            deflate_next(lock);
            continue;
        }
        piece_done_.wait(lock, [this] { return pending_.front()->done; });
    }
}

void ZipStream::end_member() {
    hand_on(true);
    write_ready(true);
    Member& m = members_.back();
    if (m.packed > ZIP32_LIMIT) fail("часть файла больше 4 ГБ");
    Bytes h;
    h.u32(m.crc);
    h.u32(m.packed);
    h.u32(m.size);
    // The local header's crc and sizes, now known.
    if (std::fflush(file_) != 0 || !seek(file_, m.offset + 14) ||
        std::fwrite(h.str().data(), 1, h.str().size(), file_) != h.str().size() ||
        !seek(file_, written_))
        fail(std::strerror(errno));
    in_member_ = false;
}

void ZipStream::close() {
    if (in_member_) throw std::logic_error("ZipStream: a member is open");
    const std::uint64_t directory = written_;
    Bytes d;
    for (const Member& m : members_) {
        d.u32(CENTRAL_HEADER);
        d.u16(VERSION);  // made by: MS-DOS attributes, 2.0
        d.u16(VERSION);
        d.u16(UTF8_NAME);
        d.u16(DEFLATED);
        d.u16(dos_time_);
        d.u16(dos_date_);
        d.u32(m.crc);
        d.u32(m.packed);
        d.u32(m.size);
        d.u16(static_cast<std::uint32_t>(m.name.size()));
        d.u16(0);  // extra
        d.u16(0);  // comment
        d.u16(0);  // disk
        d.u16(0);  // internal attributes
        d.u32(0);  // external attributes
        d.u32(m.offset);
        d.text(m.name);
    }
    const std::uint64_t size = d.str().size();
    d.u32(END_OF_DIRECTORY);
    d.u16(0);
    d.u16(0);
    d.u16(static_cast<std::uint32_t>(members_.size()));
    d.u16(static_cast<std::uint32_t>(members_.size()));
    d.u32(size);
    d.u32(directory);
    d.u16(0);
    put(d.str().data(), d.str().size());
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) fail(std::strerror(errno));
}

}  // namespace tallyfern
