// The forecast answers and the page recognisers: any answer body gives values, a clear
// refusal or nothing; any markup or address gives an answer to each question asked of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/forecast/forecast.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    // The same bytes as markup, as an address and as an answer body.
    (void)looks_like_challenge(text, text);
    (void)looks_like_login(text, text);
    if (const auto token = find_csrf_in_markup(text)) {
        require(text.find(*token) != std::string_view::npos, "a token is taken from the markup");
    }
    for (const auto& path : extract_main_hash_paths(text)) {
        require(path.starts_with("/registered/main.") && path.ends_with(".pl"),
                "a hashed handler path has its shape");
    }
    (void)resolve_direct_address(text);
    (void)safe_endpoint(text);

    const auto answer = parse_json(text);
    if (!answer) return 0;
    std::vector<std::string> phrases = {"купить слона", "слон", ""};
    if (answer->is_object()) {
        if (const auto map = answer->find("key2phrase"); map != answer->end() && map->is_object()) {
            for (auto it = map->begin(); it != map->end(); ++it) {
                if (it->is_string()) phrases.push_back(it->get<std::string>());
            }
        }
    }
    (void)is_forecast_answer(*answer);
    try {
        const ForecastValues values = parse_forecast(*answer, phrases);
        for (const auto& [phrase, shows] : values) {
            require(std::find(phrases.begin(), phrases.end(), phrase) != phrases.end(),
                    "values are given for phrases sent");
        }
    } catch (const std::runtime_error&) {
        // A malformed answer is refused with its reason.
    }
    (void)dump_json(response_debug_summary(*answer, phrases, phrases));
    return 0;
}
