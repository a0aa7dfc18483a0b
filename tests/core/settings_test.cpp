/*
 * Checks the conversions between the text and flags of the settings controls (SettingsInput) and
 * the JSON a project stores. current_settings parses an input, checks its ranges and throws
 * SettingsError on a bad entry; settings_input_from turns stored JSON back into an input, and
 * settings_regions reads the regions from it. Several tests send a value there and back, so a
 * change to one direction has to be matched in the other. Messages and some dumps are compared as
 * exact text, down to key order and number format.
 */
#include "collector/core/settings.h"

#include <gtest/gtest.h>

namespace tallyfern {
namespace {

// Comparing the dumped text and not single values also pins what a reader of the file sees: the
// key order, 1.0 instead of 1, and Cyrillic left unescaped. It shows too that an untouched input
// passes every check.
TEST(Settings, DefaultsGiveTheDictionaryInItsKeyOrder) {
    EXPECT_EQ(dump_json(current_settings(SettingsInput{})),
              "{\"region_id\": 29630, \"batch_size\": 100, \"adaptive_batch\": true, "
              "\"adaptive_batch_candidates\": [100, 150, 200], \"forecast_text_limit\": 3900, "
              "\"batch_delay\": 1.0, \"challenge_cooldown\": 30.0, \"period\": \"year\", "
              "\"period_label\": \"Год\", \"modes\": [\"exact\"]}");
}

TEST(Settings, AcceptedEntries) {
    SettingsInput in;
    in.region_id = " 213 ";
    // 200 is the largest size accepted; the rejections below refuse 201.
    in.batch_size = "200";
    in.adaptive_batch = false;
    // A comma works as the decimal separator, so this is stored as the number 1.5.
    in.batch_delay = "1,5";
    in.challenge_cooldown = "900";
    in.mode_base = in.mode_phrase = true;
    in.mode_exact = false;
    const Json s = current_settings(in);
    EXPECT_EQ(s["region_id"], 213);
    EXPECT_EQ(s["batch_size"], 200);
    EXPECT_EQ(s["adaptive_batch"], false);
    EXPECT_EQ(s["batch_delay"], 1.5);
    // The type is checked apart from the value, since an integer 900 compares equal to 900.0 but
    // would be written to the file without its ".0".
    EXPECT_TRUE(s["batch_delay"].is_number_float());
    EXPECT_EQ(s["challenge_cooldown"], 900.0);
    EXPECT_TRUE(s["challenge_cooldown"].is_number_float());
    EXPECT_EQ(s["modes"], Json::array({"base", "phrase"}));

    struct Case {
        std::string delay;
        double value;
    };
    // Both ends of the range, 0 and 300, are allowed. A plus sign, a dot with digits on one side
    // only and an exponent are read as numbers, and a no-break space or tab around the entry is
    // dropped. 1e-400 is too small for a double and counts as 0, not as an error.
    for (const Case& c : std::vector<Case>{{"300", 300.0},
                                           {"0", 0.0},
                                           {"+2.", 2.0},
                                           {".5", 0.5},
                                           {"\u00A02,25\t", 2.25},
                                           {"1e2", 100.0},
                                           {"1e-400", 0.0}}) {
        SettingsInput d;
        d.batch_delay = c.delay;
        EXPECT_EQ(current_settings(d)["batch_delay"], c.value) << c.delay;
    }
}

// The order is: a mode must be chosen, then the entries are parsed, then the ranges are checked.
// An input with several faults therefore reports one predictable message.
TEST(Settings, RejectionsInTheirOrderOfChecks) {
    struct Case {
        const char* name;
        SettingsInput in;
        std::string message;
    };
    // Starts from the defaults, which are valid, so a case fails only for the entries it changes.
    const auto with = [](auto change) {
        SettingsInput in;
        change(in);
        return in;
    };
    // A region number too large for the integer type is reported as not an integer, never clamped.
    // Infinity and 1e400 count as numbers and fail the range, while "nan" is refused at parsing:
    // comparisons with NaN are false, so a test for "below 0 or above 300" would let it through.
    const std::vector<Case> cases = {
        {"no mode", with([](auto& s) {
             // Exact is the only mode ticked by default, so this leaves none. The bad region is
             // there to show that the mode check comes first.
             s.mode_exact = false;
             s.region_id = "x";
         }),
         "Выберите хотя бы один тип частотности."},
        {"region zero", with([](auto& s) { s.region_id = "0"; }), "Некорректный Region ID."},
        {"region negative", with([](auto& s) { s.region_id = "-5"; }), "Некорректный Region ID."},
        {"region letters", with([](auto& s) { s.region_id = "abc"; }),
         "Region ID: значение «abc» не является целым числом."},
        {"region real", with([](auto& s) { s.region_id = "2.5"; }),
         "Region ID: значение «2.5» не является целым числом."},
        {"region empty", with([](auto& s) { s.region_id = "  "; }),
         "Region ID: значение не указано."},
        {"region overflow", with([](auto& s) { s.region_id = "99999999999999999999"; }),
         "Region ID: значение «99999999999999999999» не является целым числом."},
        {"batch zero", with([](auto& s) { s.batch_size = "0"; }),
         "Размер ручной пачки должен быть от 1 до 200."},
        {"batch 201", with([](auto& s) { s.batch_size = "201"; }),
         "Размер ручной пачки должен быть от 1 до 200."},
        {"batch text", with([](auto& s) { s.batch_size = "сто"; }),
         "Размер ручной пачки: значение «сто» не является целым числом."},
        {"pause negative", with([](auto& s) { s.batch_delay = "-0,1"; }),
         "Пауза между пачками должна быть от 0 до 300 секунд."},
        {"pause above", with([](auto& s) { s.batch_delay = "300.01"; }),
         "Пауза между пачками должна быть от 0 до 300 секунд."},
        {"pause infinite", with([](auto& s) { s.batch_delay = "inf"; }),
         "Пауза между пачками должна быть от 0 до 300 секунд."},
        {"pause beyond a double", with([](auto& s) { s.batch_delay = "1e400"; }),
         "Пауза между пачками должна быть от 0 до 300 секунд."},
        {"pause nan", with([](auto& s) { s.batch_delay = "nan"; }),
         "Пауза между пачками: значение «nan» не является числом."},
        {"pause two commas", with([](auto& s) { s.batch_delay = "1,5,5"; }),
         "Пауза между пачками: значение «1,5,5» не является числом."},
        {"pause double sign", with([](auto& s) { s.batch_delay = "--1"; }),
         "Пауза между пачками: значение «--1» не является числом."},
        {"cooldown above", with([](auto& s) { s.challenge_cooldown = "901"; }),
         "Пауза после проверки должна быть от 0 до 900 секунд."},
        {"cooldown text", with([](auto& s) { s.challenge_cooldown = "30s"; }),
         "Пауза после проверки: значение «30s» не является числом."},
        // Every entry is parsed before any range is checked.
        {"parse before range", with([](auto& s) {
             // "0" parses and would fail only its range, so the error of the later field is the
             // one reported.
             s.region_id = "0";
             s.challenge_cooldown = "x";
         }),
         "Пауза после проверки: значение «x» не является числом."},
        {"first unparsable entry wins", with([](auto& s) {
             // Both entries are unparsable; batch size is parsed before the pause, so its message
             // comes out.
             s.batch_size = "b";
             s.batch_delay = "d";
         }),
         "Размер ручной пачки: значение «b» не является целым числом."},
        {"first range wins", with([](auto& s) {
             // All three parse and all three are out of range; the region's range is checked
             // first.
             s.batch_size = "0";
             s.batch_delay = "-1";
             s.region_id = "0";
         }),
         "Некорректный Region ID."},
    };
    for (const auto& c : cases) {
        try {
            current_settings(c.in);
            // Records the failure and lets the loop go on, so one accepted entry does not hide the
            // cases after it.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SettingsError& e) {
            // The message is a std::string, so this compares contents and not pointers.
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

// The second argument says whether a mode is required; calls that leave it out behave as with
// true. The names come in the order base, phrase, exact, whichever box was ticked first.
TEST(Settings, ModesMayBeEmptyWhenNotRequired) {
    SettingsInput in;
    in.mode_exact = false;
    EXPECT_EQ(current_settings(in, false)["modes"], Json::array());
    EXPECT_THROW(current_settings(in, true), SettingsError);
    EXPECT_TRUE(selected_modes(in).empty());
    in.mode_exact = in.mode_base = true;
    EXPECT_EQ(selected_modes(in), (std::vector<std::string>{"base", "exact"}));
}

TEST(Settings, StoredSettingsBackToControls) {
    // An empty object gives nothing, just like null or an array: there are no stored settings to
    // show.
    EXPECT_FALSE(settings_input_from(Json::object()));
    EXPECT_FALSE(settings_input_from(nullptr));
    EXPECT_FALSE(settings_input_from(Json::array({1})));

    // Missing keys show the defaults; modes fall back to exact only.
    const auto partial = settings_input_from(Json{{"region_id", 213}});
    // An assertion, not an expectation, because the lines below dereference the value.
    ASSERT_TRUE(partial);
    SettingsInput expected;
    expected.region_id = "213";
    EXPECT_EQ(*partial, expected);
    EXPECT_EQ(partial->batch_delay, "1.0");
    EXPECT_EQ(partial->challenge_cooldown, "30.0");

    struct Case {
        Json stored;
        SettingsInput shown;
    };
    const auto with = [](auto change) {
        SettingsInput in;
        change(in);
        return in;
    };
    // Stored values are shown, not checked: "abc" reaches the batch field as it is and is judged
    // only when current_settings reads it. Numbers keep their stored form, so the integer 2 shows
    // as "2" while the default shows as "1.0".
    const std::vector<Case> cases = {
        {{{"modes", Json::array()}}, SettingsInput{}},
        {{{"modes", Json::array({"phrase", "base"})}, {"adaptive_batch", false}}, with([](auto& s) {
             // The order of the stored list does not matter. Exact has to be switched off by hand
             // because a fresh input has it on.
             s.mode_base = s.mode_phrase = true;
             s.mode_exact = false;
             s.adaptive_batch = false;
         })},
        {{{"batch_delay", 2}, {"challenge_cooldown", 0.5}, {"batch_size", "abc"}},
         with([](auto& s) {
             s.batch_delay = "2";
             s.challenge_cooldown = "0.5";
             s.batch_size = "abc";
         })},
        // A stored list that names no mode leaves every box empty.
        {{{"modes", Json::array({1})}}, with([](auto& s) { s.mode_exact = false; })},
        {{{"region_id", nullptr}, {"adaptive_batch", 0}}, with([](auto& s) {
             // A stored null becomes the text "None", and the number 0 unticks the box.
             s.region_id = "None";
             s.adaptive_batch = false;
         })},
    };
    for (const auto& c : cases) {
        const auto shown = settings_input_from(c.stored);
        ASSERT_TRUE(shown) << c.stored;
        EXPECT_EQ(*shown, c.shown) << c.stored;
    }

    // A saved project without ticked modes opens with exact ticked.
    SettingsInput none;
    // Here the way back is not exact: an empty mode list is stored, but the input comes back with
    // exact ticked. The pause also changes its look, from "2,5" through the number 2.5 to "2.5".
    none.mode_exact = false;
    none.batch_delay = "2,5";
    const auto reopened = settings_input_from(current_settings(none, false));
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->mode_exact);
    EXPECT_FALSE(reopened->mode_base);
    EXPECT_EQ(reopened->batch_delay, "2.5");
    EXPECT_EQ(reopened->challenge_cooldown, "30.0");
    EXPECT_EQ(reopened->region_id, "29630");
}

}  // namespace
}  // namespace tallyfern

namespace tallyfern {
namespace {

// With one region there is no "regions" key at all, so the text has the same form as the defaults.
// With several, region_id holds the first and "regions" the whole list in typed order.
TEST(SettingsRegions, OneRegionStoresTodaysTextAndSeveralAddTheList) {
    SettingsInput one;
    one.region_id = " 213 ";
    const Json single = current_settings(one);
    EXPECT_EQ(dump_json(single),
              "{\"region_id\": 213, \"batch_size\": 100, \"adaptive_batch\": true, "
              "\"adaptive_batch_candidates\": [100, 150, 200], \"forecast_text_limit\": 3900, "
              "\"batch_delay\": 1.0, \"challenge_cooldown\": 30.0, \"period\": \"year\", "
              "\"period_label\": \"Год\", \"modes\": [\"exact\"]}");
    EXPECT_EQ(settings_regions(single), std::vector<long long>{213});
    EXPECT_EQ(settings_input_from(single)->region_id, "213");

    // Commas, spaces, no-break spaces and mixtures of them separate items alike, so the four
    // entries store the same list.
    for (const char* typed : {"213, 2, 225", "213 2 225", "213,2,225", " 213 ,2\u00A0 225 "}) {
        SettingsInput many;
        many.region_id = typed;
        const Json stored = current_settings(many);
        EXPECT_EQ(stored["region_id"], 213) << typed;
        EXPECT_EQ(stored["regions"], Json::array({213, 2, 225})) << typed;
        EXPECT_EQ(settings_regions(stored), (std::vector<long long>{213, 2, 225})) << typed;
        // Reopened, the field shows the list and stores the same text again.
        const auto shown = settings_input_from(stored);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->region_id, "213, 2, 225");
        // Storing what is shown changes nothing more: "213, 2, 225" is the settled form of the
        // list.
        EXPECT_EQ(dump_json(current_settings(*shown)), dump_json(stored));
    }
    const std::string text = dump_json(current_settings([] {
        SettingsInput in;
        in.region_id = "213, 2";
        return in;
    }()));
    // The list stands right after region_id and before batch_size.
    EXPECT_NE(text.find("{\"region_id\": 213, \"regions\": [213, 2], \"batch_size\""),
              std::string::npos)
        << text;

    // A project without the list, or with a list of one, has its region_id alone.
    EXPECT_EQ(settings_regions(Json{{"region_id", 2}, {"regions", Json::array({2})}}),
              std::vector<long long>{2});
    // One item that is not a number discards the whole list: the result is region_id's 5, not the
    // readable 1.
    EXPECT_EQ(settings_regions(Json{{"regions", Json::array({1, "x"})}, {"region_id", 5}}),
              std::vector<long long>{5});
    EXPECT_EQ(settings_regions(Json::object()), std::vector<long long>{29630});
}

// Empty items are counted from 1, so "213, 2," names the third. Repeats are found by value, not
// spelling: in "213 +2 2" the "+2" already means 2. A region out of range is quoted only when the
// list has several items.
TEST(SettingsRegions, BadListsNameTheItem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"213, abc, 2", "Region ID: значение «abc» не является целым числом."},
        {"213 2.5", "Region ID: значение «2.5» не является целым числом."},
        {"213,,2", "Region ID: пустой элемент списка (№2)."},
        {"213, 2,", "Region ID: пустой элемент списка (№3)."},
        {", 213", "Region ID: пустой элемент списка (№1)."},
        {",", "Region ID: пустой элемент списка (№1)."},
        {"213, 2, 213", "Region ID: регион «213» указан в списке дважды."},
        {"213 +2 2", "Region ID: регион «2» указан в списке дважды."},
        {"213, 0", "Некорректный Region ID: «0»."},
        {"-1 5", "Некорректный Region ID: «-1»."},
        // One item keeps today's messages.
        {"0", "Некорректный Region ID."},
        {" ", "Region ID: значение не указано."},
    };
    for (const auto& [typed, message] : cases) {
        SettingsInput in;
        in.region_id = typed;
        try {
            current_settings(in);
            ADD_FAILURE() << typed << ": accepted";
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.what(), message) << typed;
        }
    }
}

}  // namespace
}  // namespace tallyfern
