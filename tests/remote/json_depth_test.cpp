// Every JSON reading of the collector has the same nesting limit: a text nested to the limit is
// read, one level more is refused the way that reading refuses any text that is not JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "collector/browser/driver_frames.h"
#include "collector/core/config.h"
#include "collector/core/project_db.h"
#include "collector/forecast/forecast.h"
#include "collector/remote/check_in.h"
#include "collector/remote/manifest.h"
#include "tests/support/fake_page.h"

namespace tallyfern {
namespace {

// An object that each reading takes as valid content (a manifest of ours, a forecast answer, a
// configuration, a cache with a time), whose arrays nest it to `depth` levels in all.
std::string nested_text(std::size_t depth) {
    const std::size_t arrays = depth - 1;
    return R"({"product": "kavo_collector", "fetched_at": 5, "data_by_positions": [],)"
           R"( "key2phrase": {}, "deep": )" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

class JsonDepth : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ =
            std::filesystem::temp_directory_path() / ("json-depth-" + std::to_string(::getpid()));
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto path = home_ / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    std::filesystem::path home_;
};

TEST_F(JsonDepth, EveryReadingHasTheSameLimit) {
    struct Reading {
        const char* name;
        std::function<bool(const std::string&)> reads;  // whether the text was taken as JSON
    };
    const std::vector<Reading> readings = {
        {"parse_json",
         [](const std::string& text) {
             std::string error;
             const bool read = parse_json(text, &error).has_value();
             if (!read) {
                 EXPECT_NE(error.find("128"), std::string::npos) << error;
             }
             return read;
         }},
        {"manifest answer",
         [](const std::string& text) {
             try {
                 return manifest_from_answer(text).has_value();
             } catch (const MalformedAnswer&) {
                 return false;
             }
         }},
        {"cache file",
         [this](const std::string& text) {
             return load_remote_cache(write("cache.json", text)).fetched_at == 5;
         }},
        {"configuration",
         [this](const std::string& text) {
             write(std::filesystem::relative(config_file(), home_).string(), text);
             return load_config().contains("product");
         }},
        {"project settings",
         [this](const std::string& text) {
             const ProjectDB db(home_ / "p.kavo");
             db.init_schema();
             db.set_meta("settings", Json(text));
             return db.get_json_meta("settings").is_object();
         }},
        {"forecast answer",
         [](const std::string& text) {
             test::FakePage page;
             page.on_evaluate = [&](const std::string&, const Json&) -> Json {
                 return Json{{"status", 200},
                             {"content_type", "application/json"},
                             {"body", text},
                             {"url", "https://direct.example/registered/main.pl"}};
             };
             try {
                 request_forecast(page, "t", {"слон"}, 1, "year",
                                  {"https://direct.example/registered/main.pl"});
                 return true;
             } catch (const std::runtime_error&) {
                 return false;
             }
         }},
        {"driver message",
         [](const std::string& text) { return parse_driver_message(text).has_value(); }},
    };
    for (const auto& reading : readings) {
        EXPECT_TRUE(reading.reads(nested_text(JSON_MAX_DEPTH))) << reading.name;
        EXPECT_FALSE(reading.reads(nested_text(JSON_MAX_DEPTH + 1))) << reading.name;
    }
    // Brackets inside texts (an escaped quote included) are no nesting.
    const std::string brackets(4 * JSON_MAX_DEPTH, '[');
    EXPECT_TRUE(parse_json(R"({"a\"[": ")" + brackets + R"(\"", "b": 1})"));
}

}  // namespace
}  // namespace tallyfern
