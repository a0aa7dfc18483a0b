// The results of one region and period in memory: per keyword, the record of each mode. A
// project of a million keywords has three million records, so they are kept compactly: one
// 32-byte cell per record in an array, texts interned (a run's errors, times and run ids repeat
// across thousands of records) and a record's query kept only where it is not the one built from
// its keyword. One hash look-up finds a keyword's three cells.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/core/phrases.h"
#include "collector/core/result_status.h"

namespace tallyfern {

// What is stored per (keyword, mode) for one region and period.
struct ResultRecord {
    std::string query;
    std::optional<long long> value;               // none when status is Error
    ResultStatus status = ResultStatus::Working;  // not settled until a value or error comes
    std::string error;
    std::string endpoint;
    std::string collected_at;
    std::string run_id;

    bool operator==(const ResultRecord&) const = default;
};

using ResultKey = std::pair<std::string, std::string>;  // (keyword, mode name)

// A record's fields as views, for setting one without copying its texts first (rows read from
// a file, say); the texts need only last the call.
struct ResultFields {
    std::string_view query;
    std::optional<long long> value;
    ResultStatus status = ResultStatus::Working;
    std::string_view error;
    std::string_view endpoint;
    std::string_view collected_at;
    std::string_view run_id;
};

// Texts kept once each, by number; 0 is the empty text. A text stays until clear(), so numbers
// never change meaning.
class TextPool {
  public:
    TextPool();
    std::uint32_t intern(std::string_view text) { return intern(text, hash(text)); }
    // The same with the text's hash() known: a block of texts can be hashed first and their
    // slots prefetched, so that the block waits for memory once instead of once a text.
    std::uint32_t intern(std::string_view text, std::size_t hash);
    static std::size_t hash(std::string_view text);
    void prefetch([[maybe_unused]] std::size_t hash) const {
#if defined(__GNUC__)
        __builtin_prefetch(&slots_[hash & mask_]);
#endif
    }
    std::optional<std::uint32_t> find(std::string_view text) const;
    std::string_view text(std::uint32_t id) const {
        const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
        return std::string_view(chars_).substr(begin, ends_[id] - begin);
    }
    std::size_t size() const {
        return ends_.size();
    }
    void reserve(std::size_t texts, std::size_t bytes);
    void clear();

  private:
    struct Slot {
        std::uint32_t id_plus_one = 0;  // 0: empty
        std::uint32_t tag = 0;          // high hash bits, to skip most text comparisons
    };
    std::size_t slot_of(std::string_view text, std::size_t hash) const;
    void grow();

    std::string chars_;
    std::vector<std::uint32_t> ends_;  // text i is chars_[ends_[i-1], ends_[i])
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// One stored record as kept: texts point into the map and hold until it changes.
struct ResultView {
    ResultStatus status = ResultStatus::Working;
    std::optional<long long> value;
    // The record's own query where it differs from the one built from the keyword and mode;
    // empty when it is that one (or empty).
    std::string_view own_query;
    std::string_view error;
    std::string_view endpoint;
    std::string_view collected_at;
    std::string_view run_id;
};

class ResultMap {
  public:
    // The three modes of one keyword, in the order of ALL_MODES; none: no record.
    using Row = std::array<std::optional<ResultView>, 3>;

    ResultMap() = default;

    std::size_t size() const { return records_; }
    bool empty() const { return records_ == 0; }
    void clear();
    void swap(ResultMap& other) noexcept { std::swap(*this, other); }
    // Room for this many keywords.
    void reserve(std::size_t keywords);
    // Only on an empty map: these become its keywords, in their order, as yet without records.
    // Records that then come in that order (a project's results over its list) find their
    // keyword by comparing it with the next one instead of hashing it.
    void start_from_keywords(TextPool keywords);

    std::optional<ResultView> find(std::string_view keyword, Mode mode) const;
    std::optional<ResultStatus> status(std::string_view keyword, Mode mode) const;
    // The same for a long series of look-ups that mostly follows the order in which keywords
    // first got records (a list's jobs over the results read from its project): the slot after
    // the last one found, carried in `next` (start at 0), is compared before the index is asked.
    // Going through the list in order then reads memory in order instead of at random.
    std::optional<ResultStatus> status_in_order(std::string_view keyword, Mode mode,
                                                std::uint32_t& next) const;
    // The same for the three modes of a keyword at once, in the order of ALL_MODES.
    using Statuses = std::array<std::optional<ResultStatus>, 3>;
    Statuses statuses_in_order(std::string_view keyword, std::uint32_t& next) const;
    bool contains(std::string_view keyword, Mode mode) const {
        return status(keyword, mode).has_value();
    }
    Row row(std::string_view keyword) const;
    // The record as it was set, its query included; none: no record.
    std::optional<ResultRecord> record(std::string_view keyword, Mode mode) const;

    // Records of this mode with this status.
    std::size_t count(Mode mode, ResultStatus status) const;

    void set(std::string_view keyword, Mode mode, const ResultRecord& record) {
        set_fields(keyword, mode,
                   ResultFields{record.query, record.value, record.status, record.error,
                                record.endpoint, record.collected_at, record.run_id});
    }
    void set_fields(std::string_view keyword, Mode mode, const ResultFields& record);
    // A record of the batch being asked: Working with no error, unless it is Ok (then nothing
    // changes). Created when missing. True when something changed.
    bool mark_working(std::string_view keyword, Mode mode);
    // A run is over: records still marked Working go back to what they were (a missing one
    // goes, an error gets its text back). Returns how many changed.
    std::size_t settle_working();
    bool erase(std::string_view keyword, Mode mode);
    void erase(std::string_view keyword);

    // Every record, in the order keywords first got one.
    template <typename F>
    void for_each(F&& visit) const {
        // Slots past the last one with cells (the empty keyword's, say) have no records.
        for (std::uint32_t slot = 0; std::size_t{slot} * 3 < cells_.size(); ++slot) {
            for (std::size_t m = 0; m < ALL_MODES.size(); ++m) {
                const Cell& cell = cells_[std::size_t{slot} * 3 + m];
                if (cell.present) visit(keywords_.text(slot), ALL_MODES[m], view(slot, m));
            }
        }
    }

    // Every record as a copy, keyed by keyword and mode name: for checks and small maps.
    std::vector<std::pair<ResultKey, ResultRecord>> records() const;

    bool operator==(const ResultMap& other) const;

  private:
    static constexpr std::uint32_t BUILT_QUERY = 0xFFFFFFFFu;
    struct Cell {
        long long value = 0;
        std::uint32_t query = 0;  // BUILT_QUERY: the one built from keyword and mode
        std::uint32_t error = 0;
        std::uint32_t endpoint = 0;
        std::uint32_t collected_at = 0;
        std::uint32_t run_id = 0;
        ResultStatus status = ResultStatus::Working;
        ResultStatus before = ResultStatus::Working;  // the status mark_working replaced
        bool present : 1 = false;
        bool has_value : 1 = false;
        bool marked : 1 = false;          // Working by mark_working, not yet settled
        bool present_before : 1 = false;  // whether it existed before being marked
    };
    static_assert(sizeof(Cell) <= 32);

    // The slot of a keyword that has cells; none otherwise.
    std::optional<std::uint32_t> slot_of(std::string_view keyword) const;
    // The same, trying the slot `next` first; on success `next` moves past the slot found.
    std::optional<std::uint32_t> slot_in_order(std::string_view keyword, std::uint32_t& next) const;
    Cell& cell_for(std::string_view keyword, Mode mode);
    std::uint32_t intern_repeated(std::size_t field, std::string_view text);
    // Whether `query` is the one built from the keyword (plain_ must be the keyword's).
    bool built_query(std::string_view query, std::string_view keyword, Mode mode);
    ResultView view(std::uint32_t slot, std::size_t m) const;

    TextPool keywords_;  // a keyword's number is its slot: cells_[slot * 3 + mode]
    TextPool texts_;     // queries, errors, endpoints, times, run ids
    std::vector<Cell> cells_;
    std::size_t records_ = 0;
    // Records arrive in runs that share their texts (one run id, one time per batch, the same
    // error) and in list order, a keyword's modes together or one mode after another: the last
    // text of each field, the last keyword and the one after it are checked before any hashing.
    std::array<std::uint32_t, 4> last_text_{};
    std::uint32_t plain_slot_ = 0xFFFFFFFFu;  // the last keyword set, whose plainness is plain_
    bool plain_ = false;
    // Each slot's keyword plain (1) or not (2), 0 not yet known: records that come a mode at a
    // time through the list change keyword with every record.
    std::vector<std::uint8_t> plainness_;
};

}  // namespace tallyfern
