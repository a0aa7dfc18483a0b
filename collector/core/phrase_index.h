// Internal to the core: the open-addressing index over texts and plain-phrase helpers shared by
// de-duplication and job making.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collector/core/phrases.h"

namespace tallyfern::core_detail {

// Open-addressing set of texts owned elsewhere, addressed by index; sized once for the most
// entries it can get, so it never grows. Eight bytes a slot instead of a heap node per text keeps
// a million-entry set cheap.
template <typename KeyOf>
class IndexSet {
  public:
    IndexSet(std::size_t max_entries, KeyOf key_of) : key_of_(key_of) {
        if (max_entries >= 0xFFFFFFFFu) throw std::length_error("too many phrases");
        std::size_t capacity = 16;
        while (capacity < max_entries * 2) capacity <<= 1;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
    }

    static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

    // Starts loading the slot a hash lands on, so that a block of look-ups waits for memory
    // once instead of once per text.
    void prefetch([[maybe_unused]] std::size_t h) const {
#if defined(__GNUC__)
        __builtin_prefetch(&slots_[h & mask_]);
#endif
    }

    // Whether a text equal to `text` (whose hash is `h`) was added before.
    bool contains(std::string_view text, std::size_t h) const {
        for (std::size_t i = h & mask_; slots_[i].index_plus_one != 0; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.tag == tag_of(h) && key_of_(slot.index_plus_one - 1) == text) return true;
        }
        return false;
    }

    // Adds entry `index`, whose text (hash `h`) is not in the set yet.
    void add(std::size_t index, std::size_t h) {
        std::size_t i = h & mask_;
        while (slots_[i].index_plus_one != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{static_cast<std::uint32_t>(index + 1), tag_of(h)};
    }

  private:
    struct Slot {
        std::uint32_t index_plus_one = 0;  // 0: empty
        std::uint32_t tag = 0;             // high hash bits, to skip most text comparisons
    };

    static std::uint32_t tag_of(std::size_t h) {
        return static_cast<std::uint32_t>(h >> (sizeof(std::size_t) * 8 - 32));
    }

    KeyOf key_of_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// Texts hashed and prefetched together before their look-ups.
inline constexpr std::size_t LOOKUP_BLOCK = 16;

// Whether a phrase is its own plain phrase: normalised and free of quotes and "!".
bool is_plain(std::string_view text);
// Appends the query of a plain phrase in a mode to `out`.
void append_query(std::string& out, std::string_view plain, Mode mode);
// Whether `query` is what append_query writes for the phrase, found without writing it.
bool matches_query(std::string_view query, std::string_view plain, Mode mode);

}  // namespace tallyfern::core_detail
