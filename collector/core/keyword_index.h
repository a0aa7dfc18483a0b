// Where each keyword of the list stands: its row, found by its text. A million keywords are kept
// as one block of text and an open-addressing table (some 40 bytes a keyword) instead of a heap
// string and node each, so building the index of a large list takes a fraction of the time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/core/result_map.h"

namespace tallyfern {

class KeywordIndex {
  public:
    KeywordIndex() = default;
    // The index of a whole list: each keyword's first row.
    explicit KeywordIndex(const std::vector<std::string>& keywords) {
        std::size_t bytes = 0;
        for (const auto& keyword : keywords) bytes += keyword.size();
        reserve(keywords.size(), bytes);
        constexpr std::size_t BLOCK = 16;
        std::array<std::size_t, BLOCK> hashes{};
        for (std::size_t first = 0; first < keywords.size(); first += BLOCK) {
            const std::size_t count = std::min(BLOCK, keywords.size() - first);
            for (std::size_t k = 0; k < count; ++k) {
                hashes[k] = TextPool::hash(keywords[first + k]);
                texts_.prefetch(hashes[k]);
            }
            for (std::size_t k = 0; k < count; ++k)
                add(keywords[first + k], static_cast<int>(first + k), hashes[k]);
        }
    }

    // The keyword's row; none when it is not in the list.
    std::optional<int> find(std::string_view keyword) const {
        const auto id = texts_.find(keyword);
        if (!id || *id >= rows_.size() || rows_[*id] < 0) return std::nullopt;
        return rows_[*id];
    }
    bool contains(std::string_view keyword) const { return find(keyword).has_value(); }

    // Adds a keyword at `row`; one already there keeps its first row.
    void add(std::string_view keyword, int row) { add(keyword, row, TextPool::hash(keyword)); }
    void add(std::string_view keyword, int row, std::size_t hash) {
        const std::uint32_t id = texts_.intern(keyword, hash);
        if (id >= rows_.size()) rows_.resize(std::size_t{id} + 1, -1);
        if (rows_[id] < 0) {
            rows_[id] = row;
        } else {
            repeats_ = true;
        }
    }
    // The keywords, numbered in the order they first came.
    const TextPool& texts() const { return texts_; }
    // Whether some keyword was added at a second row.
    bool has_repeats() const { return repeats_; }

    // Room for this many keywords of this many bytes in all (0: a guess).
    void reserve(std::size_t keywords, std::size_t bytes) {
        texts_.reserve(keywords, bytes != 0 ? bytes : keywords * 32);
        rows_.reserve(keywords + 1);
    }
    void clear() {
        texts_.clear();
        rows_.clear();
        repeats_ = false;
    }
    void swap(KeywordIndex& other) noexcept {
        std::swap(texts_, other.texts_);
        std::swap(rows_, other.rows_);
        std::swap(repeats_, other.repeats_);
    }

  private:
    TextPool texts_;
    std::vector<int> rows_;  // by text number; -1: no row (the empty text)
    bool repeats_ = false;
};

}  // namespace tallyfern
