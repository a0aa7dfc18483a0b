// The conversation with Direct's advanced-forecast tool. Every request is made by script inside
// the run's browser page, so it carries the page's cookies, origin and referrer. Everything here
// runs on the run worker thread (the only user of the page) and touches no widget.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/browser/page.h"
#include "collector/forecast/hosts.h"

namespace tallyfern {

// The forecast page. The Direct origin is a setting, so this is read at every call.
std::string TARGET_URL();
// A hashed handler path that serves forecasts; always the second-to-last candidate.
inline constexpr const char* OBSERVED_FORECAST_PATH = "/oosppxqkpt/szzh.pX9fJxmgEXSD-j0V.hw";
// Target of the validation form; always the last candidate.
inline constexpr const char* GENERIC_HANDLER_PATH = "/registered/main.pl";
// Configuration key of the last handler that returned a forecast.
inline constexpr const char* LAST_SUCCESS_ENDPOINT_KEY = "last_success_endpoint";

// A CAPTCHA / anti-bot check, or status 429 on a forecast post.
class CaptchaRequired : public std::runtime_error {
  public:
    explicit CaptchaRequired(const std::string& message, const std::string& stage = "unknown",
                             std::string challenge_url = "");
    // The step at which the check appeared: "validation", "forecast", "request", ...
    std::string stage;
    // The address that showed or caused the check ("" when none).
    std::string challenge_url;
};

// No candidate returned a forecast and at least one answered a JSON object without one.
class ForecastValidationRequired : public std::runtime_error {
  public:
    explicit ForecastValidationRequired(const std::string& message, Json answer_ = Json::object())
        : std::runtime_error(message), answer(std::move(answer_)) {}
    // The last such object, so that an answer that never becomes a forecast can be described.
    Json answer;
};

// A login page was met, or no CSRF token could be found.
class AuthRequired : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct PostResult {
    int status = 0;
    std::string content_type;
    std::string body;
    std::string final_url;
};

// What the protocol sent to Direct, added up over a run: every one of these is a request that
// may cost a check. Candidates that answered 404 are listed so that the run can put them last.
struct RequestLedger {
    long long forecast_posts = 0;
    long long validation_posts = 0;
    // Navigations of the forecast page and script fetches made to find the handlers.
    long long page_loads = 0;
    std::vector<std::string> not_found;  // in the order met; the reader clears it
};

struct ForecastResponse {
    std::string endpoint;  // the candidate that answered
    Json data;             // the answer object
};

// Phrase as sent -> yearly impressions, or none.
using ForecastValues = std::map<std::string, std::optional<std::int64_t>>;

// --- recognisers and text searches (pure) -------------------------------------------------

// CAPTCHA / anti-bot markers in the address and the first 100,000 characters of the text.
bool looks_like_challenge(std::string_view text, std::string_view url = "");
// Login markers in the address and the first 50,000 characters of the text.
bool looks_like_login(std::string_view text, std::string_view url = "");
// The CSRF token in markup by the three patterns, in order; nullopt when none matches.
std::optional<std::string> find_csrf_in_markup(std::string_view markup);
// Hashed handler paths ("/registered/main.<name>.pl"), each once, in order of first occurrence.
std::vector<std::string> extract_main_hash_paths(std::string_view text);
// An address or path resolved against the Direct origin; "" stays "".
std::string resolve_direct_address(std::string_view address);

// --- page operations ----------------------------------------------------------------------

// The page's markup; "" when every attempt met a page that was still navigating. Other page
// errors (a closed page, for one) are raised at once.
std::string safe_page_content(Page& page, int attempts = 12, int delay_ms = 250);
// The CSRF token: the token input first, then the markup patterns. Raises AuthRequired.
std::string find_csrf(Page& page);
// Ordered candidate list: remembered endpoint, markup, inline scripts, external scripts, the
// observed path, the generic handler. Never empty; page failures only skip their step.
std::vector<std::string> discover_forecast_endpoints(Page& page, RequestLedger* ledger = nullptr);
// Posts an urlencoded form from inside the page. Raises CaptchaRequired (with `stage`) or
// AuthRequired when the answer or its final address looks like a check or a login page.
PostResult post_form(Page& page, const std::string& url, const FormFields& fields,
                     const std::string& stage = "request");
// Posts the validation form; raises std::runtime_error when Direct refuses.
void validate_phrases(Page& page, const std::string& token, const std::vector<std::string>& phrases,
                      RequestLedger* ledger = nullptr);
// Tries the candidates in order until one returns a forecast.
ForecastResponse request_forecast(Page& page, const std::string& token,
                                  const std::vector<std::string>& phrases, long long region_id,
                                  const std::string& period,
                                  const std::vector<std::string>& endpoints,
                                  RequestLedger* ledger = nullptr);

// The two forms, fields in Direct's order.
FormFields validation_form(const std::string& token, const std::vector<std::string>& phrases);
FormFields forecast_form(const std::string& token, const std::vector<std::string>& phrases,
                         long long region_id, const std::string& period);

// --- answers (pure) -----------------------------------------------------------------------

// Whether an answer is a forecast: an object with "data_by_positions" and "key2phrase".
bool is_forecast_answer(const Json& data);
// Each phrase sent (as sent) -> its "shows". Raises std::runtime_error when an entry or one of
// the two maps is not an object.
ForecastValues parse_forecast(const Json& data, const std::vector<std::string>& phrases);
// Scheme, host and path of an address; anything else comes back unchanged.
std::string safe_endpoint(std::string_view url);
// Privacy-safe record of an answer for the "missing_shows" diagnostic.
Json response_debug_summary(const Json& data, const std::vector<std::string>& phrases,
                            const std::vector<std::string>& missing);

}  // namespace tallyfern
