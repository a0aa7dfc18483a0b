// Forecast answers: parsing, reduced addresses and the diagnostic summary.
#include <gtest/gtest.h>

#include "collector/forecast/forecast.h"

namespace tallyfern {
namespace {

Json answer_for(const std::vector<std::tuple<std::string, std::string, Json>>& rows) {
    Json answer = {{"data_by_positions", Json::array()},
                   {"key2phrase", Json::object()},
                   {"phrase2key", Json::object()}};
    for (const auto& [key, phrase, shows] : rows) {
        answer["data_by_positions"].push_back({{"md5", key}, {"shows", shows}});
        answer["key2phrase"][key] = phrase;
        answer["phrase2key"][phrase] = key;
    }
    return answer;
}

TEST(ForecastParse, ValuesPerPhraseAsSent) {
    Json answer = answer_for({{"k1", "купить  слона", 100},
                              {"k2", "Слон", 5},
                              {"k3", "text", "1200"},
                              {"k4", "fraction", 12.7},
                              {"k5", "negative fraction", -3.9},
                              {"k6", "none", nullptr},
                              {"k7", "word", "много"},
                              {"k8", "\"!купить !слона\"", 7},
                              {"k9", "underscored", "1_000"},
                              {"k10", "padded", " 42 "}});
    std::vector<std::string> sent = {
        "купить слона",      "слон",        "text",  "fraction",
        "negative fraction", "none",        "word",  "\"!купить !слона\"",
        "not returned",      "underscored", "padded"};
    ForecastValues values = parse_forecast(answer, sent);

    struct Case {
        const char* phrase;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"купить слона", 100},   // inner spacing differs from the echo
        {"слон", std::nullopt},  // letter case must come back as sent
        {"text", 1200},
        {"fraction", 12},
        {"negative fraction", -3},
        {"none", std::nullopt},
        {"word", std::nullopt},
        {"\"!купить !слона\"", 7},
        {"not returned", std::nullopt},
        {"underscored", 1000},
        {"padded", 42},
    };
    EXPECT_EQ(values.size(), sent.size());
    for (const auto& c : cases) {
        ASSERT_TRUE(values.count(c.phrase)) << c.phrase;
        EXPECT_EQ(values[c.phrase], c.value) << c.phrase;
    }
}

TEST(ForecastParse, ReverseMapLaterEntriesAndDuplicates) {
    Json answer = Json::parse(R"({
        "data_by_positions": [{"md5": "a", "shows": 1}, {"md5": "b", "shows": 2},
                              {"md5": 77, "shows": 3}, {"md5": "c", "shows": 4},
                              {"md5": "unknown", "shows": 5}, {"shows": 6},
                              {"md5": null, "shows": 8}],
        "key2phrase": {"a": "first", "b": ""},
        "phrase2key": {"second": "b", "third": 77, "first  ": "c", "fourth": null}})");
    ForecastValues values = parse_forecast(answer, {"first", "second", "third", "first", "fourth"});
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(values["first"], 4);   // a later entry with the same normalised phrase wins
    EXPECT_EQ(values["second"], 2);  // empty key2phrase entry: reverse map
    EXPECT_EQ(values["third"], 3);   // key compared in its text form
    EXPECT_EQ(values["fourth"], 8);  // a null key too, and only a missing one is ""
}

TEST(ForecastParse, MissingOrNullMembersAreEmptyMalformedOnesRaise) {
    EXPECT_EQ(parse_forecast(Json{{"data_by_positions", nullptr}, {"key2phrase", nullptr}}, {"a"})
                  .at("a"),
              std::nullopt);
    const char* malformed[] = {
        R"({"data_by_positions": [1], "key2phrase": {}})",
        R"({"data_by_positions": [], "key2phrase": [1, 2]})",
        R"({"data_by_positions": [], "key2phrase": {}, "phrase2key": "x"})",
        R"({"data_by_positions": {"md5": "a"}, "key2phrase": {}})",
    };
    for (const char* text : malformed) {
        EXPECT_THROW(parse_forecast(Json::parse(text), {"a"}), std::runtime_error) << text;
    }
}

TEST(ForecastParse, HugeNumbersGiveNoValue) {
    Json answer = answer_for({{"a", "big", 1e30}, {"b", "big text", "99999999999999999999"}});
    ForecastValues values = parse_forecast(answer, {"big", "big text"});
    EXPECT_EQ(values["big"], std::nullopt);
    EXPECT_EQ(values["big text"], std::nullopt);
}

TEST(ForecastParse, ForecastAnswerNeedsBothMembers) {
    EXPECT_TRUE(is_forecast_answer(Json{{"data_by_positions", nullptr}, {"key2phrase", 1}}));
    EXPECT_FALSE(is_forecast_answer(Json{{"data_by_positions", Json::array()}}));
    EXPECT_FALSE(is_forecast_answer(Json::array()));
}

TEST(ForecastSafeEndpoint, KeepsSchemeHostAndPathOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://direct.yandex.ru/registered/main.pl?cmd=advancedForecast",
         "https://direct.yandex.ru/registered/main.pl"},
        {"https://user:secret@direct.yandex.ru:8443/a/b;params?q=1#frag",
         "https://direct.yandex.ru:8443/a/b"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"", ""},
        {"/registered/main.pl?cmd=x", "/registered/main.pl?cmd=x"},
        {"not an address", "not an address"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(safe_endpoint(input), expected) << input;
}

TEST(ForecastDebugSummary, MembersOrderAndSecretFiltering) {
    Json answer = Json::parse(R"({
        "data_by_positions": [{"md5": "k1", "shows": 10}, {"md5": "k2"}, {"md5": "k3"}],
        "key2phrase": {"k1": "one"},
        "phrase2key": {"two": "k2"},
        "csrf_token": "SECRET-VALUE",
        "Session_Info": {"id": "SECRET-VALUE"},
        "userAuthState": true,
        "positions": [1, 2, 3],
        "meta": {"a": 1, "b": 2},
        "currency": "BYN",
        "rate": 1.5,
        "flag": null})");
    Json summary = response_debug_summary(answer, {"one", "two", "three"}, {"three"});

    std::vector<std::string> names;
    for (auto it = summary.begin(); it != summary.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"input_count", "missing_count", "input_phrases",
                                               "missing_phrases", "returned_count", "returned",
                                               "phrase2key", "key2phrase", "top_level_keys",
                                               "extra_fields"}));
    EXPECT_EQ(summary["input_count"], 3);
    EXPECT_EQ(summary["missing_count"], 1);
    EXPECT_EQ(summary["returned_count"], 3);
    EXPECT_EQ(summary["returned"], Json::parse(R"([{"md5":"k1","phrase":"one","shows":10},
                              {"md5":"k2","phrase":"two","shows":null},
                              {"md5":"k3","phrase":null,"shows":null}])"));
    EXPECT_EQ(summary["phrase2key"], Json::parse(R"([["two","k2"]])"));
    EXPECT_EQ(summary["key2phrase"], Json::parse(R"([["k1","one"]])"));
    EXPECT_EQ(summary["top_level_keys"],
              Json::parse(R"(["Session_Info","csrf_token","currency","data_by_positions","flag",
                              "key2phrase","meta","phrase2key","positions","rate","userAuthState"])"));
    EXPECT_EQ(summary["extra_fields"], Json::parse(R"({"positions":{"type":"list","size":3},
                              "meta":{"type":"dict","size":2},
                              "currency":"BYN","rate":1.5,"flag":null})"));
    // Secret members are named and nothing more.
    EXPECT_EQ(summary.dump().find("SECRET-VALUE"), std::string::npos);
}

}  // namespace
}  // namespace tallyfern
