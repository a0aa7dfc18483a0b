// The collection settings: validation of the window's entry texts into the settings dictionary,
// and the reverse mapping used when a project's stored settings are put back into the window.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/core/json_text.h"

namespace tallyfern {

// A validation failure; the message is what the user sees.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raw state of the window's parameter controls. Defaults are those of a fresh start.
struct SettingsInput {
    std::string region_id = "29630";          // region_var
    std::string batch_size = "100";           // batch_var
    bool adaptive_batch = true;               // adaptive_batch_var
    std::string batch_delay = "1.0";          // batch_delay_var
    std::string challenge_cooldown = "30.0";  // challenge_cooldown_var
    bool mode_base = false;
    bool mode_phrase = false;
    bool mode_exact = true;

    bool operator==(const SettingsInput&) const = default;
};

// Ticked modes in canonical order.
std::vector<std::string> selected_modes(const SettingsInput& input);

// The region list of the region field: ids separated by commas or spaces, in the typed order.
// One id gives today's checks and messages; a longer list names the bad item (not a number, not
// positive, a repeat, an empty item). Throws SettingsError.
std::vector<long long> parse_regions(const std::string& text);

// The regions of stored settings: "regions" when it lists more than one, else "region_id" alone
// (DEFAULT_REGION when missing or not a whole number).
std::vector<long long> settings_regions(const Json& settings);

// The settings dictionary with keys region_id, (regions, only for more than one region),
// batch_size, adaptive_batch, adaptive_batch_candidates, forecast_text_limit, batch_delay,
// challenge_cooldown, period, period_label, modes (in this order). Throws SettingsError.
Json current_settings(const SettingsInput& input, bool require_modes = true);

// Stored settings -> control states (apply_settings). nullopt for an empty or non-object value:
// the window then changes nothing. Missing keys give the defaults ("1.0", "30.0", ...); modes
// missing or empty give exact only. Values are not validated here.
std::optional<SettingsInput> settings_input_from(const Json& settings);

}  // namespace tallyfern
