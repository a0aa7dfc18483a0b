// Page operations of the protocol: reading markup, the CSRF token, endpoint discovery and the
// form posts. Requests are made by script inside the page, never by our own network code.
#include <algorithm>
#include <cctype>
#include <deque>

#include "collector/core/config.h"
#include "collector/forecast/forecast.h"
#include "collector/forecast/json_util.h"

namespace tallyfern {
namespace {

// Scripts are fetched one after another, each with its own time limit, so this cap also bounds how
// long discovery can take.
constexpr std::size_t MAX_EXTERNAL_SCRIPTS = 80;
constexpr double CSRF_INPUT_TIMEOUT_MS = 3000;
constexpr std::size_t ERRORS_REPORTED = 5;

// Serves two purposes: it is the command sent in the forecast form, and its presence in an
// external script marks that script as worth searching for handler paths.
constexpr const char* FORECAST_COMMAND = "ajaxDataForNewBudgetForecast";
constexpr const char* VALIDATION_COMMAND = "ajaxValidatePhrasesForForecast";

// The newline between scripts keeps the end of one from running into the start of the next and
// forming a path that neither contains.
constexpr const char* INLINE_SCRIPTS_JS =
    "() => Array.from(document.querySelectorAll('script'))"
    ".map((s) => s.textContent || '').join('\\n')";

// The src property, unlike the attribute, gives the resolved absolute address, which the origin
// prefix test in discovery depends on. Inline scripts yield an empty text.
constexpr const char* SCRIPT_SOURCES_JS =
    "() => Array.from(document.querySelectorAll('script')).map((s) => s.src || '')";

// One post or script fetch may not hold the run: the page aborts a script fetch after 30 s and
// a form post after 60 s. A timed-out post is an ordinary failure of its candidate (a temporary
// failure for the run), not a check or a login.
constexpr const char* FETCH_SCRIPT_JS = R"JS(async (url) => {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 30000);
  try {
    const response = await fetch(url, { credentials: 'include', signal: controller.signal });
    if (response.status < 200 || response.status > 299) return '';
    return await response.text();
  } finally {
    clearTimeout(timer);
  }
})JS";

// Returns whatever status the server gave and leaves judging it to the C++ side. The timer is
// cleared in the finally block, after the body is read, so the limit covers the whole exchange and
// not just the headers. The address returned is the one after redirects, which is how post_form
// can notice that it ended on a login or check page.
constexpr const char* POST_FORM_JS = R"JS(async ({ url, fields }) => {
  const body = new URLSearchParams();
  for (const [name, value] of fields) body.append(name, value);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 60000);
  try {
    const response = await fetch(url, {
      method: 'POST',
      credentials: 'include',
      redirect: 'follow',
      headers: {
        'Accept': 'application/json, text/javascript, */*; q=0.01',
        'Content-Type': 'application/x-www-form-urlencoded; charset=UTF-8',
        'X-Requested-With': 'XMLHttpRequest',
      },
      body: body.toString(),
      signal: controller.signal,
    });
    const text = await response.text();
    return {
      status: response.status,
      content_type: response.headers.get('content-type') || '',
      body: text,
      url: response.url || '',
    };
  } catch (error) {
    if (controller.signal.aborted) {
      throw new Error('Нет ответа за 60 с');
    }
    throw error;
  } finally {
    clearTimeout(timer);
  }
})JS";

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// After every candidate failed without an answer: reload the forecast page and see where the
// session stands. A check or a login (or anything outside the work area) is reported as such;
// otherwise the failure stays a temporary one.
void check_session_page(Page& page, RequestLedger* ledger) {
    if (ledger) ++ledger->page_loads;
    try {
        page.goto_(TARGET_URL(), "domcontentloaded", 120000);
    } catch (const std::exception&) {
        if (page.is_closed()) throw;
    }
    const std::string url = page.url();
    const std::string markup = safe_page_content(page);
    if (looks_like_challenge(markup, url)) {
        throw CaptchaRequired("Яндекс запросил ручную проверку CAPTCHA / антибот-проверку.",
                              "forecast", url);
    }
    if (looks_like_login(markup, url) || !in_direct_work_area(url)) {
        throw AuthRequired("Сессия Яндекса требует повторной авторизации.");
    }
}

std::string ascii_lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Recognised by the wording of the message, so a change in the browser layer's texts would make
// safe_page_content raise these errors at once instead of retrying.
bool is_navigation_error(const PageError& error) {
    std::string message = ascii_lowered(error.what());
    return message.find("navigating") != std::string::npos ||
           message.find("changing the content") != std::string::npos;
}

// One phrase per line, with no newline after the last.
std::string joined_phrases(const std::vector<std::string>& phrases) {
    std::string text;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (i) text += '\n';
        text += phrases[i];
    }
    return text;
}

// Resolves before comparing, so a bare path and the full address of the same handler count as one
// candidate. The list order is the order of trying, and a repeated address keeps its first place.
void add_candidate(std::vector<std::string>& list, std::string_view address) {
    std::string absolute = resolve_direct_address(address);
    if (absolute.empty()) return;
    if (std::find(list.begin(), list.end(), absolute) == list.end()) list.push_back(absolute);
}

void add_paths_from(std::vector<std::string>& list, std::string_view text) {
    for (const auto& path : extract_main_hash_paths(text)) add_candidate(list, path);
}

// Expects an object, which post_form has checked. A missing member or one that is not a text reads
// as "".
std::string string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// An empty stage is turned into "unknown", so handlers can rely on the field having some text.
CaptchaRequired::CaptchaRequired(const std::string& message, const std::string& stage_,
                                 std::string challenge_url_)
    : std::runtime_error(message),
      stage(stage_.empty() ? "unknown" : stage_),
      challenge_url(std::move(challenge_url_)) {}

std::string TARGET_URL() {
    return direct_origin() + "/registered/main.pl?cmd=advancedForecast";
}

std::string safe_page_content(Page& page, int attempts, int delay_ms) {
    // At least one read is made even if the caller passes zero or less.
    attempts = std::max(attempts, 1);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            return page.content();
        } catch (const PageError& error) {
            // Just the navigation errors are worth repeating. With the defaults there are twelve
            // reads and eleven pauses of 250 ms, so about 2.75 seconds of waiting before the empty
            // text is returned.
            if (!is_navigation_error(error)) throw;
        }
        // Between two documents: give the navigation time to settle (not after the last try).
        if (attempt < attempts) {
            // A failed pause is ignored because the next read will meet the same trouble and
            // report it.
            try {
                page.wait_for_timeout(delay_ms);
            } catch (const std::exception&) {
            }
        }
    }
    return "";
}

std::string find_csrf(Page& page) {
    try {
        Locator input = page.locator("input[name=\"csrf_token\"]");
        // Counting first avoids the timed read when the page has no such input. An input with an
        // empty value is passed over too, and the markup search follows.
        if (input.count() > 0) {
            std::string value = input.first().input_value(CSRF_INPUT_TIMEOUT_MS);
            if (!value.empty()) return value;
        }
    } catch (const std::exception&) {
        // The markup patterns below still have a chance.
    }
    // This stands outside the try block, so a closed page is reported as its own error and not as
    // a missing login.
    if (auto token = find_csrf_in_markup(safe_page_content(page))) return *token;
    throw AuthRequired(
        "Не удалось получить CSRF token. Возможно, требуется повторная ручная авторизация.");
}

std::vector<std::string> discover_forecast_endpoints(Page& page, RequestLedger* ledger) {
    std::vector<std::string> list;
    try {
        Json config = load_config();
        auto it = config.find(LAST_SUCCESS_ENDPOINT_KEY);
        if (it != config.end() && it->is_string()) add_candidate(list, it->get<std::string>());
    } catch (const std::exception&) {
    }
    try {
        add_paths_from(list, safe_page_content(page));
    } catch (const std::exception&) {
    }
    try {
        Json inline_text = page.evaluate(INLINE_SCRIPTS_JS);
        if (inline_text.is_string()) add_paths_from(list, inline_text.get<std::string>());
    } catch (const std::exception&) {
    }
    try {
        Json sources = page.evaluate(SCRIPT_SOURCES_JS);
        std::string own_prefix = direct_origin() + "/";
        std::vector<std::string> scripts;
        if (sources.is_array()) {
            for (const auto& source : sources) {
                if (!source.is_string()) continue;
                const auto& address = source.get_ref<const std::string&>();
                if (address.rfind(own_prefix, 0) == 0) scripts.push_back(address);
            }
        }
        if (scripts.size() > MAX_EXTERNAL_SCRIPTS) scripts.resize(MAX_EXTERNAL_SCRIPTS);
        for (const auto& address : scripts) {
            try {
                if (ledger) ++ledger->page_loads;
                Json text = page.evaluate(FETCH_SCRIPT_JS, address);
                if (!text.is_string()) continue;
                const auto& script = text.get_ref<const std::string&>();
                if (script.find(FORECAST_COMMAND) != std::string::npos)
                    add_paths_from(list, script);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    add_candidate(list, OBSERVED_FORECAST_PATH);
    add_candidate(list, GENERIC_HANDLER_PATH);
    return list;
}

// The single route for form posts. It runs the script in the page, unpacks the answer and raises
// if the result is a check or a login page, so callers receive an answer they can judge by status
// and body. HTTP error statuses are returned, not raised.
PostResult post_form(Page& page, const std::string& url, const FormFields& fields,
                     const std::string& stage) {
    // An array of pairs keeps the fields in the order given, which the members of a JSON object
    // need not do.
    Json pairs = Json::array();
    for (const auto& [name, value] : fields) pairs.push_back(Json::array({name, value}));
    Json answer = page.evaluate(POST_FORM_JS, Json{{"url", url}, {"fields", pairs}});
    if (!answer.is_object()) throw PageError("Unexpected answer of the form post");

    PostResult result;
    auto status = answer.find("status");
    // A missing status becomes 0, which request_forecast treats like any other status that is not
    // 200.
    result.status = status != answer.end() && status->is_number() ? status->get<int>() : 0;
    result.content_type = string_member(answer, "content_type");
    result.body = string_member(answer, "body");
    result.final_url = string_member(answer, "url");
    // Without a reported final address the requested one is used, so the tests below and the
    // exception still have an address.
    if (result.final_url.empty()) result.final_url = url;

    // The challenge test first: an answer that matches both is a check, not a login.
    if (looks_like_challenge(result.body, result.final_url)) {
        throw CaptchaRequired("Яндекс запросил ручную проверку CAPTCHA / антибот-проверку.", stage,
                              result.final_url);
    }
    if (looks_like_login(result.body, result.final_url)) {
        throw AuthRequired("Сессия Яндекса требует повторной авторизации.");
    }
    return result;
}

FormFields validation_form(const std::string& token, const std::vector<std::string>& phrases) {
    return {{"csrf_token", token},
            {"cmd", VALIDATION_COMMAND},
            {"phrases", joined_phrases(phrases)},
            {"json_minus_words", "[]"}};
}

// Takes the phrases in the same joined form as validation_form, so both requests describe the same
// list. The region and all other values travel as text, as an urlencoded form requires.
FormFields forecast_form(const std::string& token, const std::vector<std::string>& phrases,
                         long long region_id, const std::string& period) {
    return {{"csrf_token", token},
            {"cmd", FORECAST_COMMAND},
            {"advanced_forecast", "yes"},
            {"period", period},
            {"period_num", ""},
            {"phrases", joined_phrases(phrases)},
            {"json_minus_words", "[]"},
            {"geo", std::to_string(region_id)},
            {"unglue", "1"},
            {"fixate_stopwords", "1"},
            {"currency", "BYN"}};
}

void validate_phrases(Page& page, const std::string& token, const std::vector<std::string>& phrases,
                      RequestLedger* ledger) {
    if (ledger) ++ledger->validation_posts;
    PostResult answer = post_form(page, resolve_direct_address(GENERIC_HANDLER_PATH),
                                  validation_form(token, phrases), "validation");
    if (answer.status >= 400) {
        throw std::runtime_error("Проверка фраз: HTTP " + std::to_string(answer.status));
    }
    if (answer.body.empty()) return;
    auto data = parse_json(answer.body);
    if (!data || !data->is_object()) return;
    auto error = data->find("error");
    if (error != data->end() && json_truthy(*error)) {
        throw std::runtime_error("Яндекс отклонил фразы: " + json_text_form(*error));
    }
}

ForecastResponse request_forecast(Page& page, const std::string& token,
                                  const std::vector<std::string>& phrases, long long region_id,
                                  const std::string& period,
                                  const std::vector<std::string>& endpoints,
                                  RequestLedger* ledger) {
    const FormFields form = forecast_form(token, phrases, region_id, period);
    std::deque<std::string> errors;
    auto note = [&errors](std::string text) {
        errors.push_back(std::move(text));
        if (errors.size() > ERRORS_REPORTED) errors.pop_front();
    };
    int objects_without_forecast = 0;
    Json last_object;
    // Candidates whose post never got an answer (the fetch itself failed).
    std::size_t network_failures = 0;

    for (const auto& endpoint : endpoints) {
        PostResult answer;
        if (ledger) ++ledger->forecast_posts;
        try {
            answer = post_form(page, endpoint, form, "forecast");
        } catch (const CaptchaRequired&) {
            throw;
        } catch (const AuthRequired&) {
            throw;
        } catch (const std::exception& error) {
            if (page.is_closed()) throw;
            note(endpoint + ": " + first_line(error.what()));
            ++network_failures;
            continue;
        }
        if (answer.status == 429) {
            throw CaptchaRequired(
                "Яндекс временно ограничил запросы (HTTP 429). Требуется проверить браузер "
                "вручную.",
                "forecast", endpoint);
        }
        if (answer.status == 404 && ledger) ledger->not_found.push_back(endpoint);
        if (answer.status != 200) {
            note(endpoint + ": HTTP " + std::to_string(answer.status));
            continue;
        }
        auto data = parse_json(answer.body);
        if (!data) {
            note(endpoint + ": не JSON (" + answer.content_type + ")");
            continue;
        }
        if (is_forecast_answer(*data)) {
            try {
                update_config(
                    [&endpoint](Json& config) { config[LAST_SUCCESS_ENDPOINT_KEY] = endpoint; });
            } catch (const std::exception&) {
                // The forecast is in hand; an unwritable configuration only costs the shortcut
                // at the next discovery.
            }
            return {endpoint, std::move(*data)};
        }
        if (data->is_object()) {
            ++objects_without_forecast;
            auto error = data->find("error");
            if (error != data->end() && json_truthy(*error)) {
                std::string text = json_text_form(*error);
                if (looks_like_challenge(text)) throw CaptchaRequired(text, "forecast", endpoint);
            }
            last_object = std::move(*data);
            continue;
        }
        note(endpoint + ": нет data_by_positions");
    }

    // A logged-out session sends the in-page fetch to the account host, which allows no
    // cross-origin reads: every post fails alike and nothing can be read. The page tells.
    if (network_failures > 0 && network_failures == endpoints.size())
        check_session_page(page, ledger);

    if (objects_without_forecast > 0) {
        throw ForecastValidationRequired("Прямой прогноз потребовал предварительную проверку фраз.",
                                         std::move(last_object));
    }
    std::string message = "Не удалось получить прогноз: ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) message += " | ";
        message += errors[i];
    }
    throw std::runtime_error(message);
}

}  // namespace tallyfern
