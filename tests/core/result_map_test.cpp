#include "collector/core/result_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "collector/core/keyword_index.h"

namespace tallyfern {
namespace {

ResultRecord rec(std::string query, std::optional<long long> value, ResultStatus status,
                 std::string error = "", std::string at = "2025-03-01T10:00:00+03:00",
                 std::string run = "r1") {
    return ResultRecord{std::move(query), value,         status,        std::move(error),
                        "https://e",      std::move(at), std::move(run)};
}

// What goes in comes out, whatever the query: the built one is not stored but given back,
// another one is kept as the record's own, an empty one stays empty.
TEST(ResultMap, RecordsComeBackAsTheyWereSet) {
    struct Case {
        std::string keyword;
        Mode mode;
        ResultRecord record;
        std::string own_query;
    };
    const std::vector<Case> cases = {
        {"купить слона", Mode::Base, rec("купить слона", 5, ResultStatus::Ok), ""},
        {"купить слона", Mode::Phrase, rec("\"купить слона\"", 0, ResultStatus::Ok), ""},
        {"купить слона", Mode::Exact, rec("\"!купить !слона\"", {}, ResultStatus::Error, "x"), ""},
        {"окна", Mode::Exact, rec("окна пвх", 7, ResultStatus::Ok), "окна пвх"},
        {"!окна  пвх", Mode::Phrase, rec("\"окна пвх\"", 3, ResultStatus::Ok), ""},
        {"двери", Mode::Base, rec("", {}, ResultStatus::Working, "", "", ""), ""},
        {"", Mode::Base, rec("", 1, ResultStatus::Ok), ""},
    };
    ResultMap map;
    for (const auto& c : cases) map.set(c.keyword, c.mode, c.record);
    EXPECT_EQ(map.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword + " " + std::string(mode_name(c.mode)));
        EXPECT_EQ(map.record(c.keyword, c.mode), c.record);
        const auto view = map.find(c.keyword, c.mode);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->own_query, c.own_query);
        EXPECT_EQ(view->status, c.record.status);
        EXPECT_EQ(map.row(c.keyword)[static_cast<size_t>(c.mode)]->value, c.record.value);
    }
    EXPECT_FALSE(map.find("окна", Mode::Base));
    EXPECT_FALSE(map.status("нет такого", Mode::Base));
    EXPECT_FALSE(map.row("окна")[0].has_value());
}

TEST(ResultMap, OverwriteMarkEraseAndCountKeepTheSizeRight) {
    ResultMap map;
    map.set("a", Mode::Base, rec("a", 1, ResultStatus::Ok));
    map.set("a", Mode::Exact, rec("\"!a\"", {}, ResultStatus::Error, "лимит"));
    map.set("b", Mode::Exact, rec("\"!b\"", {}, ResultStatus::Error, "лимит"));
    map.set("a", Mode::Exact, rec("\"!a\"", {}, ResultStatus::Error, "другая"));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.record("a", Mode::Exact)->error, "другая");
    EXPECT_EQ(map.count(Mode::Exact, ResultStatus::Error), 2u);
    EXPECT_EQ(map.count(Mode::Base, ResultStatus::Error), 0u);

    // Marking leaves an ok record alone, turns an error into "working" without its text and
    // makes a missing record.
    EXPECT_FALSE(map.mark_working("a", Mode::Base));
    EXPECT_TRUE(map.mark_working("a", Mode::Exact));
    EXPECT_TRUE(map.mark_working("c", Mode::Phrase));
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.record("a", Mode::Base)->status, ResultStatus::Ok);
    EXPECT_EQ(map.record("a", Mode::Exact)->status, ResultStatus::Working);
    EXPECT_EQ(map.record("a", Mode::Exact)->error, "");
    EXPECT_EQ(map.record("c", Mode::Phrase),
              (ResultRecord{"", {}, ResultStatus::Working, "", "", "", ""}));

    // The run ends: what is still marked goes back to what it was.
    ResultMap settled = map;
    settled.set("c", Mode::Base, rec("c", 4, ResultStatus::Ok));  // collected meanwhile
    EXPECT_EQ(settled.settle_working(), 2u);
    EXPECT_EQ(settled.size(), 4u);
    EXPECT_EQ(settled.record("a", Mode::Exact), rec("\"!a\"", {}, ResultStatus::Error, "другая"));
    EXPECT_FALSE(settled.contains("c", Mode::Phrase));
    EXPECT_EQ(settled.record("c", Mode::Base)->value, 4);
    EXPECT_EQ(settled.settle_working(), 0u);

    EXPECT_TRUE(map.erase("b", Mode::Exact));
    EXPECT_FALSE(map.erase("b", Mode::Exact));
    map.erase("a");
    EXPECT_EQ(map.size(), 1u);
    EXPECT_FALSE(map.contains("a", Mode::Base));
    // An erased keyword can have records again.
    map.set("a", Mode::Phrase, rec("\"a\"", 9, ResultStatus::Ok));
    EXPECT_EQ(map.record("a", Mode::Phrase)->value, 9);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains("a", Mode::Phrase));
}

// Many keywords and texts: the pools grow many times over and every record stays where it was.
TEST(ResultMap, GrowsWithoutLosingRecords) {
    // Some keywords carry operators: their built queries differ from the keyword.
    const auto keyword_of = [](int i) {
        return (i % 1000 == 3 ? "+запрос " : "запрос ") + std::to_string(i);
    };
    std::map<std::pair<std::string, int>, ResultRecord> expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string keyword = keyword_of(i);
        for (int m = 0; m < 3; m += 1 + i % 2) {
            const Mode mode = ALL_MODES[static_cast<size_t>(m)];
            expected[{keyword, m}] = i % 7
                                         ? rec(make_mode_query(keyword, mode), i * 3 + m,
                                               ResultStatus::Ok, "", "t" + std::to_string(i / 100))
                                         : rec("свой " + std::to_string(i), {}, ResultStatus::Error,
                                               "ошибка " + std::to_string(i % 5));
        }
    }
    // Records arrive a keyword's modes together, or (as a run writes them) a mode at a time
    // through the list, or in no order at all (the map's own key order).
    std::vector<std::pair<std::string, int>> keyword_major, mode_major, unordered;
    for (int i = 0; i < 20000; ++i)
        for (int m = 0; m < 3; ++m)
            if (expected.contains({keyword_of(i), m})) keyword_major.emplace_back(keyword_of(i), m);
    for (int m = 0; m < 3; ++m)
        for (const auto& key : keyword_major)
            if (key.second == m) mode_major.push_back(key);
    for (const auto& [key, r] : expected) unordered.push_back(key);

    for (const auto* order : {&keyword_major, &mode_major, &unordered}) {
        ResultMap map;
        map.reserve(10);
        for (const auto& key : *order)
            map.set(key.first, ALL_MODES[static_cast<size_t>(key.second)], expected.at(key));
        EXPECT_EQ(map.size(), expected.size());
        for (const auto& [key, r] : expected)
            ASSERT_EQ(map.record(key.first, ALL_MODES[static_cast<size_t>(key.second)]), r)
                << key.first;
        // Records come in the order their keywords first got one; a copy compares equal.
        const auto all = map.records();
        ASSERT_EQ(all.size(), expected.size());
        EXPECT_EQ(all.front().first.first, order->front().first);
        ResultMap copy = map;
        EXPECT_EQ(copy, map);
        copy.set("запрос 5", Mode::Base, rec("запрос 5", 1, ResultStatus::Ok));
        EXPECT_FALSE(copy == map);
    }
}

// The list's index gives each keyword its first row, grows by appending and copies whole.
TEST(KeywordIndex, FindsEachKeywordsFirstRow) {
    std::vector<std::string> list;
    for (int i = 0; i < 5000; ++i) list.push_back("слово " + std::to_string(i));
    list.push_back("слово 7");  // a repetition keeps the first row
    KeywordIndex index(list);
    EXPECT_EQ(index.find("слово 0"), 0);
    EXPECT_EQ(index.find("слово 4999"), 4999);
    EXPECT_EQ(index.find("слово 7"), 7);
    EXPECT_EQ(index.find("слово"), std::nullopt);
    EXPECT_EQ(index.find(""), std::nullopt);
    EXPECT_TRUE(index.has_repeats());
    list.pop_back();
    EXPECT_FALSE(KeywordIndex(list).has_repeats());
    KeywordIndex grown = index;
    grown.reserve(6000, 0);
    grown.add("новое", 5001);
    EXPECT_EQ(grown.find("новое"), 5001);
    EXPECT_EQ(grown.find("слово 4999"), 4999);
    EXPECT_FALSE(index.contains("новое"));
    index.swap(grown);
    EXPECT_TRUE(index.contains("новое"));
    index.clear();
    EXPECT_FALSE(index.contains("слово 1"));
    EXPECT_FALSE(index.has_repeats());
}

// Look-ups in record order answer as the plain ones do, whatever the order they come in: in
// order, backwards, repeated, for keywords with no record in that mode or none at all, and for
// a keyword whose slot exists only because it was looked up.
TEST(ResultMap, LookUpsInOrderAnswerAsPlainOnes) {
    ResultMap map;
    for (int i = 0; i < 50; ++i) {
        const std::string keyword = "к" + std::to_string(i);
        map.set(keyword, Mode::Base,
                rec(keyword, i, i % 3 ? ResultStatus::Ok : ResultStatus::Error));
        if (i % 2) map.set(keyword, Mode::Exact, rec(keyword, i, ResultStatus::Ok));
    }
    (void)map.status("ничей", Mode::Base);
    std::vector<std::string> in_order, backwards, mixed;
    for (int i = 0; i < 50; ++i) in_order.push_back("к" + std::to_string(i));
    backwards.assign(in_order.rbegin(), in_order.rend());
    mixed = {"к3", "к4", "нет", "к4", "к5", "", "ничей", "к49", "к0", "к1"};
    for (const auto* keywords : {&in_order, &backwards, &mixed}) {
        for (const Mode mode : ALL_MODES) {
            std::uint32_t next = 0;
            for (const std::string& keyword : *keywords)
                EXPECT_EQ(map.status_in_order(keyword, mode, next), map.status(keyword, mode))
                    << keyword << " " << mode_name(mode);
        }
    }
}

}  // namespace
}  // namespace tallyfern
