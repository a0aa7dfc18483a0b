/*
 * Pins the exact text that reals and JSON values are written as, and which texts the parser
 * accepts. Values go out through format_real or dump_json, and some come back through parse_json
 * to show that the output is still valid JSON. Expected strings are compared whole, so a change in
 * spacing, key order or escaping fails here.
 */
#include "collector/core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tallyfern {
namespace {

// The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs all seventeen.
// Whole values keep ".0"; exponents take over at 1e16 and at 0.00001, with a sign and at least two
// digits.
TEST(JsonText, RealsAsTheirShortestText) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {30.0, "30.0"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.25e-7, "1.25e-07"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text);
}

TEST(JsonText, OneLineKeepsOrderAndNonAscii) {
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = Json::array({1, 2.5, "Привет", true, nullptr});
    value["empty"] = Json::object();
    value["list"] = Json::array();
    value["ctl"] = std::string("q\"b\\n\n\t\x01\x7f");
    // Keys stay in insertion order, "zeta" before "alpha". Byte 0x01 is escaped, while 0x7F and
    // Cyrillic pass through raw.
    EXPECT_EQ(dump_json(value),
              "{\"zeta\": 1, \"alpha\": [1, 2.5, \"Привет\", true, null], \"empty\": {}, "
              "\"list\": [], \"ctl\": \"q\\\"b\\\\n\\n\\t\\u0001\x7f\"}");
    const auto back = parse_json(dump_json(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
}

TEST(JsonText, IndentedAndEdgeValues) {
    Json value = Json::object();
    value["a"] = Json::array({1, Json::object({{"b", "ё"}})});
    value["c"] = 1e16;
    EXPECT_EQ(dump_json(value, 2),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"ё\"\n    }\n  ],\n  \"c\": 1e+16\n}");
    // Texts that are not UTF-8 and reals JSON cannot carry still give valid JSON.
    Json odd = Json::array({std::string("a\xFFz"), std::nan(""), 18446744073709551615ULL});
    // NaN must become null here, since parse_json rejects a bare NaN. The last number is 2^64 - 1,
    // which a signed 64-bit integer or a double would not keep exactly.
    EXPECT_EQ(dump_json(odd), "[\"a\uFFFDz\", null, 18446744073709551615]");
    EXPECT_TRUE(parse_json(dump_json(odd)));
}

TEST(JsonText, TruthValues) {
    struct Case {
        const char* json;
        bool truthy;
    };
    // Zero and emptiness decide, not content: "no" and [0] are true. The parse result is
    // dereferenced unchecked, so each row must be valid JSON.
    for (const auto& c : std::vector<Case>{{"true", true},
                                           {"false", false},
                                           {"null", false},
                                           {"1", true},
                                           {"0", false},
                                           {"0.0", false},
                                           {"-2.5", true},
                                           {"\"\"", false},
                                           {"\"no\"", true},
                                           {"[]", false},
                                           {"[0]", true},
                                           {"{}", false},
                                           {"{\"a\":1}", true}})
        EXPECT_EQ(json_truthy(*parse_json(c.json)), c.truthy) << c.json;
}

TEST(JsonText, ParseRejectsInvalidText) {
    for (const char* text : {"", "{", "{'a': 1}", "NaN", "[1,]", "{\"a\": 1} x"}) {
        EXPECT_FALSE(parse_json(text)) << text;
    }
    // Outer whitespace is accepted, unlike trailing text. Plain dump() puts no space after the
    // comma, where dump_json does.
    EXPECT_EQ(parse_json(" [1, \"x\"] ")->dump(), "[1,\"x\"]");
}

}  // namespace
}  // namespace tallyfern
