// The text tests run on every answer and every page read, so their cost must stay bounded by
// their sample sizes however large the markup is; parsing runs once per batch of up to 200.
#include <benchmark/benchmark.h>

#include "collector/forecast/forecast.h"

namespace {

using tallyfern::Json;

// Cyrillic markup of about `bytes` bytes without any marker.
std::string markup_of(std::size_t bytes) {
    std::string text = "<html><body>";
    while (text.size() < bytes) text += "<div class=\"row\">Прогноз показов по фразе</div>\n";
    return text;
}

void BM_LooksLikeChallenge(benchmark::State& state) {
    const std::string text = markup_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tallyfern::looks_like_challenge(text, "https://direct/x"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LooksLikeChallenge)->Arg(64 << 10)->Arg(4 << 20);

void BM_LooksLikeLogin(benchmark::State& state) {
    const std::string text = markup_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tallyfern::looks_like_login(text, ""));
}
BENCHMARK(BM_LooksLikeLogin)->Arg(4 << 20);

// Worst case: the token only in a script at the very end, so all three patterns scan it all.
void BM_FindCsrfInMarkup(benchmark::State& state) {
    std::string text = markup_of(static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < 2000; ++i) text += "<input name=\"x\" value=\"y\">";
    text += "<script>var s = {csrf_token: \"abc\"};</script>";
    for (auto _ : state) benchmark::DoNotOptimize(tallyfern::find_csrf_in_markup(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindCsrfInMarkup)->Arg(4 << 20);

void BM_ExtractMainHashPaths(benchmark::State& state) {
    std::string text = markup_of(static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < 500; ++i) text += "'/registered/main.h" + std::to_string(i % 50) + ".pl' ";
    for (auto _ : state) benchmark::DoNotOptimize(tallyfern::extract_main_hash_paths(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractMainHashPaths)->Arg(4 << 20);

std::pair<Json, std::vector<std::string>> answer_of(int count) {
    Json answer = {{"data_by_positions", Json::array()},
                   {"key2phrase", Json::object()},
                   {"phrase2key", Json::object()}};
    std::vector<std::string> phrases;
    for (int i = 0; i < count; ++i) {
        std::string phrase = "купить слона недорого в москве " + std::to_string(i);
        std::string key = "k" + std::to_string(i * 7919);
        answer["data_by_positions"].push_back(Json{{"md5", key}, {"shows", i * 13}});
        answer["key2phrase"][key] = phrase;
        answer["phrase2key"][phrase] = key;
        phrases.push_back(phrase);
    }
    return {answer, phrases};
}

void BM_ParseForecast(benchmark::State& state) {
    auto [answer, phrases] = answer_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tallyfern::parse_forecast(answer, phrases));
}
BENCHMARK(BM_ParseForecast)->Arg(200);

// Every key found only through the reverse map: the linear search per entry.
void BM_ParseForecastReverseMapOnly(benchmark::State& state) {
    auto [answer, phrases] = answer_of(static_cast<int>(state.range(0)));
    answer["key2phrase"] = Json::object();
    for (auto _ : state) benchmark::DoNotOptimize(tallyfern::parse_forecast(answer, phrases));
}
BENCHMARK(BM_ParseForecastReverseMapOnly)->Arg(200);

void BM_ResponseDebugSummary(benchmark::State& state) {
    auto [answer, phrases] = answer_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tallyfern::response_debug_summary(answer, phrases, {}));
    }
}
BENCHMARK(BM_ResponseDebugSummary)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
