// JSON reading and writing, the Python-style text forms and the stored settings: any text
// parses to a value or is refused; what is written reads back to the same text, in both
// layouts; a stored settings dictionary put back into the window gives the same settings.
#include <cstddef>
#include <cstdint>

#include "collector/core/json_text.h"
#include "collector/core/settings.h"
#include "collector/forecast/json_util.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = parse_json(fuzz::as_text(data, size));
    if (!value) return 0;
    for (const int indent : {-1, 2}) {
        // Non-finite reals are written as null, so the written text is what must hold still.
        const std::string written = dump_json(*value, indent);
        const auto again = parse_json(written);
        require(again.has_value(), "written JSON reads back");
        require(dump_json(*again, indent) == written, "written JSON reads back the same");
    }
    (void)json_text_form(*value);
    (void)json_truthy(*value);
    if (const auto input = settings_input_from(*value)) {
        try {
            const Json settings = current_settings(*input);
            const auto back = settings_input_from(settings);
            require(back.has_value(), "settings read back");
            require(dump_json(current_settings(*back)) == dump_json(settings),
                    "settings read back the same");
        } catch (const SettingsError&) {
            // Stored values the window refuses (no mode ticked among them): the user sees the
            // message and nothing is stored.
        }
    }
    return 0;
}
