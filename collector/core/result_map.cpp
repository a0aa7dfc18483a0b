/*
 * Holds results in memory as one flat array of cells, three in a row per keyword, while texts sit
 * in pools that number them with 32 bits. A keyword's number in its pool is also its slot, so slot
 * 2 with mode 1 is cell 2*3+1 = 7. Writes go through cell_for, which finds or adds the slot and
 * must run before the query is compared. Reads go from slot to cell to a view, or to a full record
 * with its query rebuilt. A working mark covers a record's status until a result overwrites it or
 * settle_working restores the earlier state.
 */
#include "collector/core/result_map.h"

#include <functional>
#include <limits>
#include <stdexcept>

#include "collector/core/phrase_index.h"

namespace tallyfern {

namespace {

std::size_t hash_text(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// The top 32 bits, while the slot comes from the low ones: with a 64-bit size_t, texts that meet
// in a slot still usually differ in their tag.
std::uint32_t tag_of(std::size_t hash) {
    return static_cast<std::uint32_t>(hash >> (sizeof(std::size_t) * 8 - 32));
}

// The enumerator's value is the offset within a keyword's three cells, so the modes must stay
// numbered 0 to 2.
std::size_t mode_index(Mode mode) {
    return static_cast<std::size_t>(mode);
}

}  // namespace

// ---- TextPool ----

TextPool::TextPool() {
    clear();
}

void TextPool::clear() {
    chars_.clear();
    // ends_[n] is where text n stops in chars_ and text n+1 starts.
    ends_.assign(1, 0);  // text 0: ""
    // Positions are masked, not divided, so the slot count must stay a power of two; grow() keeps
    // that by doubling.
    slots_.assign(16, Slot{});
    mask_ = slots_.size() - 1;
}

// Makes room so that `texts` additions need no rehash: 100 texts ask for 202 slots, so 16 doubles
// up to 256.
void TextPool::reserve(std::size_t texts, std::size_t bytes) {
    ends_.reserve(texts + 1);
    chars_.reserve(bytes);
    while (slots_.size() < (texts + 1) * 2) grow();
}

// Gives the slot holding the text, or the free one where it belongs. Probing wraps from the last
// slot to 0 and ends for an absent text because at least half of the slots are free.
std::size_t TextPool::slot_of(std::string_view text, std::size_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    std::size_t i = hash & mask_;
    for (; slots_[i].id_plus_one != 0; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        // The tag saves most text comparisons, but equal tags prove nothing, so the text decides.
        if (slot.tag == tag && this->text(slot.id_plus_one - 1) == text) break;
    }
    return i;
}

void TextPool::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id_plus_one == 0) continue;
        // A slot keeps just part of the hash, so it is computed again from the text. The texts are
        // distinct, so the first free slot will do.
        std::size_t i = hash_text(text(slot.id_plus_one - 1)) & mask_;
        while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}

std::optional<std::uint32_t> TextPool::find(std::string_view text) const {
    if (text.empty()) return 0;
    const Slot& slot = slots_[slot_of(text, hash_text(text))];
    if (slot.id_plus_one == 0) return std::nullopt;
    return slot.id_plus_one - 1;
}

std::size_t TextPool::hash(std::string_view text) {
    return hash_text(text);
}

// `hash` must be what hash() gives for this text; another value would miss the stored copy and add
// a second one.
std::uint32_t TextPool::intern(std::string_view text, std::size_t hash) {
    if (text.empty()) return 0;
    std::size_t i = slot_of(text, hash);
    if (slots_[i].id_plus_one != 0) return slots_[i].id_plus_one - 1;
    // Offsets and numbers are 32 bits to keep the index small.
    if (chars_.size() + text.size() > std::numeric_limits<std::uint32_t>::max() ||
        ends_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
        throw std::length_error("Слишком много данных в памяти");
    // Taken before the push: the first text of a new pool gets 1, as 0 is the empty text.
    const auto id = static_cast<std::uint32_t>(ends_.size());
    chars_ += text;
    ends_.push_back(static_cast<std::uint32_t>(chars_.size()));
    // Kept at most half full, so probes stay short.
    if (ends_.size() * 2 > slots_.size()) {
        // The mask has changed, so the free slot is looked up again. The new text is not in the
        // table yet and is entered once, below. With 16 slots this comes at the eighth text.
        grow();
        i = slot_of(text, hash);
    }
    slots_[i] = Slot{id + 1, tag_of(hash)};
    return id;
}

// ---- ResultMap ----

void ResultMap::clear() {
    last_text_ = {};
    // Stands for "no last keyword". Adding 1 wraps to slot 0, so cell_for needs no special case.
    plain_slot_ = 0xFFFFFFFFu;
    // Indexed by slot like the cells, so it must go when the keywords are numbered anew.
    plainness_.clear();
    keywords_.clear();
    texts_.clear();
    cells_.clear();
    records_ = 0;
}

void ResultMap::reserve(std::size_t keywords) {
    // A keyword is some tens of bytes; a guess is enough, the pool grows past it.
    keywords_.reserve(keywords, keywords * 32);
    // One keyword more than asked, for slot 0, which belongs to the empty text.
    cells_.reserve((keywords + 1) * ALL_MODES.size());
}

void ResultMap::start_from_keywords(TextPool keywords) {
    // Cells are found by keyword number, so another pool under existing cells would attach them to
    // the wrong keywords.
    if (!cells_.empty()) throw std::logic_error("ResultMap: keywords given to a map in use");
    keywords_ = std::move(keywords);
    plain_slot_ = 0xFFFFFFFFu;
}

std::optional<std::uint32_t> ResultMap::slot_of(std::string_view keyword) const {
    const auto slot = keywords_.find(keyword);
    // A keyword only looked up has no cells.
    if (!slot || std::size_t{*slot} * 3 >= cells_.size()) return std::nullopt;
    return slot;
}

ResultView ResultMap::view(std::uint32_t slot, std::size_t m) const {
    const Cell& cell = cells_[std::size_t{slot} * 3 + m];
    ResultView v;
    v.status = cell.status;
    if (cell.has_value) v.value = cell.value;
    // own_query stays unset for a query that make_mode_query would give; record() builds it again.
    if (cell.query != BUILT_QUERY) v.own_query = texts_.text(cell.query);
    // A marked record keeps its error for settling, but shows none.
    if (!cell.marked) v.error = texts_.text(cell.error);
    v.endpoint = texts_.text(cell.endpoint);
    v.collected_at = texts_.text(cell.collected_at);
    v.run_id = texts_.text(cell.run_id);
    return v;
}

std::optional<ResultView> ResultMap::find(std::string_view keyword, Mode mode) const {
    const auto slot = slot_of(keyword);
    if (!slot || !cells_[std::size_t{*slot} * 3 + mode_index(mode)].present) return std::nullopt;
    return view(*slot, mode_index(mode));
}

std::optional<ResultStatus> ResultMap::status(std::string_view keyword, Mode mode) const {
    const auto slot = slot_of(keyword);
    if (!slot) return std::nullopt;
    const Cell& cell = cells_[std::size_t{*slot} * 3 + mode_index(mode)];
    if (!cell.present) return std::nullopt;
    return cell.status;
}

// `next` is the caller's cursor: a walk in slot order costs one text comparison per keyword and no
// hashing. On a mismatch the keyword is looked up and the cursor moves behind it; when it is not
// found, the cursor stays.
std::optional<std::uint32_t> ResultMap::slot_in_order(std::string_view keyword,
                                                      std::uint32_t& next) const {
    std::uint32_t slot = next;
    if (std::size_t{slot} * 3 >= cells_.size() || keywords_.text(slot) != keyword) {
        const auto found = slot_of(keyword);
        if (!found) return std::nullopt;
        slot = *found;
    }
    next = slot + 1;
    return slot;
}

std::optional<ResultStatus> ResultMap::status_in_order(std::string_view keyword, Mode mode,
                                                       std::uint32_t& next) const {
    const auto slot = slot_in_order(keyword, next);
    if (!slot) return std::nullopt;
    const Cell& cell = cells_[std::size_t{*slot} * 3 + mode_index(mode)];
    if (!cell.present) return std::nullopt;
    return cell.status;
}

ResultMap::Statuses ResultMap::statuses_in_order(std::string_view keyword,
                                                 std::uint32_t& next) const {
    Statuses out;
    const auto slot = slot_in_order(keyword, next);
    if (!slot) return out;
    for (std::size_t m = 0; m < out.size(); ++m) {
        const Cell& cell = cells_[std::size_t{*slot} * 3 + m];
        if (cell.present) out[m] = cell.status;
    }
    return out;
}

ResultMap::Row ResultMap::row(std::string_view keyword) const {
    Row out;
    const auto slot = slot_of(keyword);
    if (!slot) return out;
    for (std::size_t m = 0; m < out.size(); ++m)
        if (cells_[std::size_t{*slot} * 3 + m].present) out[m] = view(*slot, m);
    return out;
}

std::optional<ResultRecord> ResultMap::record(std::string_view keyword, Mode mode) const {
    const auto slot = slot_of(keyword);
    if (!slot) return std::nullopt;
    const Cell& cell = cells_[std::size_t{*slot} * 3 + mode_index(mode)];
    if (!cell.present) return std::nullopt;
    const ResultView v = view(*slot, mode_index(mode));
    ResultRecord r;
    r.query = cell.query == BUILT_QUERY ? make_mode_query(keyword, mode) : std::string(v.own_query);
    r.value = v.value;
    r.status = v.status;
    r.error = v.error;
    r.endpoint = v.endpoint;
    r.collected_at = v.collected_at;
    r.run_id = v.run_id;
    return r;
}

std::size_t ResultMap::count(Mode mode, ResultStatus status) const {
    std::size_t n = 0;
    // Steps through one mode's column: for mode 1 the cells 1, 4, 7 and so on.
    for (std::size_t i = mode_index(mode); i < cells_.size(); i += 3)
        if (cells_[i].present && cells_[i].status == status) ++n;
    return n;
}

// The cell may be new and not present; the caller sets it and counts the record. The reference
// holds until the next call, which may resize cells_. Also leaves plain_ describing this keyword,
// which built_query relies on.
ResultMap::Cell& ResultMap::cell_for(std::string_view keyword, Mode mode) {
    // A keyword's modes usually come one after another, or a mode's keywords in the order they
    // first came: the last keyword and the one after it are tried first.
    std::uint32_t slot = plain_slot_;
    if (slot >= keywords_.size() || keywords_.text(slot) != keyword) {
        slot = plain_slot_ + 1;
        if (slot >= keywords_.size() || keywords_.text(slot) != keyword)
            slot = keywords_.intern(keyword);
    }
    if (slot != plain_slot_) {
        plain_slot_ = slot;
        // List keywords are normally plain already, which spares building their queries.
        if (slot >= plainness_.size()) plainness_.resize(std::size_t{slot} + 1, 0);
        // 0 is not checked yet, 1 plain, 2 not plain, so each slot is checked once.
        std::uint8_t& known = plainness_[slot];
        if (known == 0) known = core_detail::is_plain(keyword) ? 1 : 2;
        plain_ = known == 1;
    }
    if (cells_.size() < (std::size_t{slot} + 1) * 3) cells_.resize((std::size_t{slot} + 1) * 3);
    return cells_[std::size_t{slot} * 3 + mode_index(mode)];
}

// Neighbouring records often share these texts, so each field remembers its last number and a
// repeat skips the hashing.
std::uint32_t ResultMap::intern_repeated(std::size_t field, std::string_view text) {
    std::uint32_t& last = last_text_[field];
    if (last >= texts_.size() || texts_.text(last) != text) last = texts_.intern(text);
    return last;
}

// Valid just after cell_for for the same keyword. A plain keyword's query is compared without
// building a string.
bool ResultMap::built_query(std::string_view query, std::string_view keyword, Mode mode) {
    if (plain_) return core_detail::matches_query(query, keyword, mode);
    return query == make_mode_query(keyword, mode);
}

void ResultMap::set_fields(std::string_view keyword, Mode mode, const ResultFields& record) {
    Cell& cell = cell_for(keyword, mode);
    if (!cell.present) ++records_;
    cell.present = true;
    // A stored result ends the mark, so settle_working will not put the old status back over it.
    cell.marked = false;
    cell.status = record.status;
    cell.has_value = record.value.has_value();
    cell.value = record.value.value_or(0);
    if (record.query.empty()) {
        // An empty query is kept as empty, apart from BUILT_QUERY, so record() does not invent
        // one.
        cell.query = 0;
    } else {
        cell.query =
            built_query(record.query, keyword, mode) ? BUILT_QUERY : texts_.intern(record.query);
    }
    cell.error = intern_repeated(0, record.error);
    cell.endpoint = intern_repeated(1, record.endpoint);
    cell.collected_at = intern_repeated(2, record.collected_at);
    cell.run_id = intern_repeated(3, record.run_id);
}

// Shows a record as being worked on, unless it is already Ok. Its other fields stay in the cell
// for settle_working.
bool ResultMap::mark_working(std::string_view keyword, Mode mode) {
    Cell& cell = cell_for(keyword, mode);
    if (cell.present && cell.status == ResultStatus::Ok) return false;
    // A second mark must not save Working as the earlier status: Error marked twice still settles
    // to Error.
    if (!cell.marked) {
        cell.marked = true;
        cell.present_before = cell.present;
        cell.before = cell.status;
    }
    if (!cell.present) {
        cell.present = true;
        ++records_;
    }
    cell.status = ResultStatus::Working;
    return true;
}

std::size_t ResultMap::settle_working() {
    std::size_t changed = 0;
    for (Cell& cell : cells_) {
        if (!cell.marked) continue;
        ++changed;
        // The record existed just through its mark, so it disappears and leaves the count.
        if (!cell.present_before) {
            cell = Cell{};
            --records_;
            continue;
        }
        cell.marked = false;
        cell.status = cell.before;
    }
    return changed;
}

// The keyword keeps its slot and its texts stay in the pools, so other slots do not move and a
// returning keyword gets the same cells.
bool ResultMap::erase(std::string_view keyword, Mode mode) {
    const auto slot = slot_of(keyword);
    if (!slot) return false;
    Cell& cell = cells_[std::size_t{*slot} * 3 + mode_index(mode)];
    if (!cell.present) return false;
    cell = Cell{};
    --records_;
    return true;
}

void ResultMap::erase(std::string_view keyword) {
    for (const Mode mode : ALL_MODES) erase(keyword, mode);
}

std::vector<std::pair<ResultKey, ResultRecord>> ResultMap::records() const {
    std::vector<std::pair<ResultKey, ResultRecord>> out;
    out.reserve(records_);
    for_each([&](std::string_view keyword, Mode mode, const ResultView&) {
        out.emplace_back(ResultKey(keyword, mode_name(mode)), *record(keyword, mode));
    });
    return out;
}

// Compares full records, since slots and text numbers depend on the order of insertion. With equal
// sizes, finding each record of this map in the other is enough.
bool ResultMap::operator==(const ResultMap& other) const {
    if (size() != other.size()) return false;
    bool same = true;
    for_each([&](std::string_view keyword, Mode mode, const ResultView&) {
        // The walk is not cut short, so after the first difference the remaining comparisons are
        // skipped.
        if (same) same = record(keyword, mode) == other.record(keyword, mode);
    });
    return same;
}

}  // namespace tallyfern
