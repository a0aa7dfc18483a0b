// Playwright's serialized values for the cases a JSON round trip through a page cannot show.
#include "collector/browser/js_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallyfern {
namespace {

// Checks the conversion between Json and the tagged objects the Playwright driver speaks:
// serialize_js_value on the way out, parse_js_value on the way back. Both tests walk a table of
// pairs and compare dumped text, so member order counts as well as content.
TEST(JsValue, SerializesJsonWithNamesForNonFiniteNumbers) {
    // Objects and arrays draw ids from one counter, parent before child: in the last case the
    // outer object gets 1, the array under "b" gets 2 and the empty object inside it 3. Scalars
    // carry no id.
    const std::vector<std::pair<Json, const char*>> cases = {
        {nullptr, R"({"v":"null"})"},
        {true, R"({"b":true})"},
        {-7, R"({"n":-7})"},
        {2.5, R"({"n":2.5})"},
        {std::numeric_limits<double>::quiet_NaN(), R"({"v":"NaN"})"},
        {-std::numeric_limits<double>::infinity(), R"({"v":"-Infinity"})"},
        {-0.0, R"({"v":"-0"})"},
        {"ёж", R"({"s":"ёж"})"},
        {Json::parse(R"({"b":[1,{}],"a":null})"),
         R"({"o":[{"k":"b","v":{"a":[{"n":1},{"o":[],"id":3}],"id":2}},{"k":"a","v":{"v":"null"}}],"id":1})"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(serialize_js_value(value).dump(), expected) << value.dump();
    }
}

TEST(JsValue, ParsesValuesJsonHasNoPlaceFor) {
    // What JSON cannot hold comes back as null or as text. The big integer stays a string so that
    // no digit is lost, and an error keeps only its message.
    const std::vector<std::pair<const char*, Json>> cases = {
        {R"({"v":"undefined"})", nullptr},
        {R"({"d":"2026-01-02T03:04:05.000Z"})", "2026-01-02T03:04:05.000Z"},
        {R"({"u":"https://example.com/"})", "https://example.com/"},
        {R"({"bi":"12345678901234567890"})", "12345678901234567890"},
        {R"({"r":{"p":"a+b","f":"gi"}})", "/a+b/gi"},
        {R"({"e":{"m":"сбой","n":"Error","s":"Error: сбой"}})", "сбой"},
        {R"({"a":[{"n":1},{"ref":1}],"id":1})", Json::parse("[1,null]")},
        {R"({"h":0})", nullptr},
        {R"({"o":[{"k":"z","v":{"n":1}},{"k":"a","v":{"s":"x"}}],"id":1})",
         Json::parse(R"({"z":1,"a":"x"})")},
    };
    for (const auto& [serialized, expected] : cases) {
        const Json parsed = parse_js_value(Json::parse(serialized));
        EXPECT_EQ(parsed, expected) << serialized;
        EXPECT_EQ(parsed.dump(), expected.dump()) << "member order kept: " << serialized;
    }
    // JSON text cannot write infinity, so the number itself is tested here instead of a dump.
    EXPECT_TRUE(std::isinf(parse_js_value(Json::parse(R"({"v":"Infinity"})")).get<double>()));
}

}  // namespace
}  // namespace tallyfern
