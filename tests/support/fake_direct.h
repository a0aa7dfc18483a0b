// A local stand-in for the Direct web interface and the account service, for tests that drive
// a real browser (or plain HTTP) against it. Two servers on 127.0.0.1, each on its own port and
// thread: the Direct origin and the account origin (reached as passport.localhost, which the
// browser resolves to the loopback address). Behaviours are switched per test; every request
// is recorded for assertions.
//
// The forecast and validation handlers check what they are sent, as Direct does: a CSRF token
// other than the page's is refused with 403, a form whose fields, order or fixed values differ
// from the tool's own, or a batch over 200 phrases or 3,900 characters (joined; a single longer
// phrase may travel alone), with 400, both with a JSON "error". Unvalidated phrases get the
// "needs validation" answer when validation is demanded. Form bodies of any size are read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace tallyfern::test {

// How a forecast handler answers one request.
enum class ForecastReply {
    Forecast,         // 200 JSON with data_by_positions, key2phrase and phrase2key
    Empty,            // 200 JSON forecast with no entries
    NoKey2Phrase,     // 200 JSON object with data_by_positions only (not a forecast)
    NeedsValidation,  // 200 JSON object without a forecast, as Direct does for unchecked phrases
    ChallengeError,   // 200 JSON {"error": "...не робот..."}
    NotObject,        // 200 JSON array
    Captcha,          // 302 to the CAPTCHA page on the Direct origin
    TooManyRequests,  // 429
    LoginRedirect,    // 302 to the login page on the account origin
    ServerError,      // 500 with markup
    Markup,           // 200 text/html instead of JSON
    NotFound,         // 404
    DropConnection,   // headers of a 200 answer, then the connection closes without a body
};

// Where the forecast page puts its CSRF token.
enum class CsrfPlacement {
    Input,            // <input type="hidden" name="csrf_token" value="...">
    EmptyInput,       // the input is empty; the token is a member in an inline script
    ScriptOnly,       // no input; the token is a member in an inline script
    ValueBeforeName,  // an input tag with the value attribute before the name attribute
    None,             // no token anywhere
};

// What a GET of the forecast page shows.
enum class PageMode {
    Work,     // the logged-in forecast tool
    Captcha,  // a redirect to the CAPTCHA page
    Login,    // a redirect to the login page of the account origin
};

struct RecordedRequest {
    std::string origin;  // "direct" or "account"
    std::string method;
    std::string path;
    std::string query;                                        // raw query text, without "?"
    std::vector<std::pair<std::string, std::string>> fields;  // form body, in order
    std::multimap<std::string, std::string> headers;          // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const;
    std::string field(const std::string& name) const;  // first value, "" when absent
    std::string cmd() const;                           // the form's or query's "cmd"
};

class FakeDirect {
  public:
    FakeDirect();
    ~FakeDirect();
    FakeDirect(const FakeDirect&) = delete;
    FakeDirect& operator=(const FakeDirect&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // "http://passport.localhost:<port>"
    std::string account_origin() const;
    // Forecast page address on this server.
    std::string target_url() const;
    int port() const { return port_; }
    int account_port() const { return account_port_; }

    // Points the collector's host settings (TALLYFERN_DIRECT_ORIGIN, TALLYFERN_ACCOUNT_ORIGIN,
    // TALLYFERN_YANDEX_DOMAIN) at this server, for the life of the process or until changed.
    void set_env() const;

    // Deterministic "shows" for a phrase, as the fake answers it, and Direct's md5 key.
    static std::int64_t shows_for(const std::string& phrase);
    // The figure when the answers depend on the region (set_shows_by_region): different per
    // region, and 0 for about one phrase in eight.
    static std::int64_t shows_for(const std::string& phrase, long long region);
    static std::string md5_hex(const std::string& text);

    // --- forecast page -------------------------------------------------------------------
    void set_page_mode(PageMode mode);
    void set_csrf_placement(CsrfPlacement placement);
    void set_csrf_token(const std::string& token);
    std::string csrf_token() const;
    // Handler paths the page names: in its markup (as absolute and relative addresses), in an
    // inline script, in an external script that mentions the forecast command, and in an
    // external script that does not (those must not be picked up).
    void set_markup_paths(std::vector<std::string> paths);
    void set_inline_paths(std::vector<std::string> paths);
    void set_script_paths(std::vector<std::string> paths);
    void set_decoy_script_paths(std::vector<std::string> paths);
    // An external script from the account origin naming this path (must be ignored).
    void set_foreign_script_path(const std::string& path);
    // When on, the forecast page's JavaScript keeps navigating to itself.
    void set_page_keeps_navigating(bool on);

    // --- handlers ------------------------------------------------------------------------
    // The standing answer of every forecast handler, and per-path overrides.
    void set_forecast_reply(ForecastReply reply);
    void set_forecast_reply(const std::string& path, ForecastReply reply);
    // One-shot answers, used (in order) before the standing ones by the next forecast posts.
    void push_forecast_reply(ForecastReply reply);
    // Any forecast post that carries this phrase gets this answer (one that fails for a phrase
    // however the batch is cut). Forecast removes the rule. One-shot answers still come first.
    void set_phrase_reply(const std::string& phrase, ForecastReply reply);
    // Phrases the forecast leaves out of its answer.
    void set_missing_phrases(std::set<std::string> phrases);
    // When on, forecasts answer shows_for(phrase, geo) instead of shows_for(phrase).
    void set_shows_by_region(bool on);
    // Raw "shows" values (a text, a fraction, null) for particular phrases.
    void set_shows_override(const std::string& phrase, nlohmann::json value);
    // Until the phrases of a forecast post were validated, answer NeedsValidation.
    void set_require_validation(bool on);
    // The validation handler answers this JSON "error" (empty: no error) or this status.
    void set_validation_error(const std::string& error);
    void set_validation_status(int status);
    // Every forecast answer waits this long first (a stopped server cuts the wait short).
    void set_forecast_delay(std::chrono::milliseconds delay);
    // While on, every forecast post waits (after its checks, before its answer) until
    // release_held_posts(), until holding is turned off or until the server stops.
    void set_hold_forecast_posts(bool on);
    void release_held_posts();
    // Waits until at least `count` forecast posts are being held; false after the timeout.
    bool wait_for_held_posts(int count, std::chrono::milliseconds timeout) const;
    // Off: the handlers accept any token, form and batch size (checks above).
    void set_strict(bool on);
    // Whether the account origin answers cross-origin requests (on by default). The real account
    // host sends no CORS headers, so a forecast post redirected to its login page fails in the
    // page with "Failed to fetch" instead of showing the login page.
    void set_account_cors(bool on);
    // When on, forecast posts without the session cookie are sent to the login page.
    void set_require_session_cookie(bool on);
    // Marks the CAPTCHA as passed (as the CAPTCHA form does), so the page shows work again.
    void pass_captcha();

    // --- records -------------------------------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    // Only the posts whose "cmd" equals the given command.
    std::vector<RecordedRequest> posts(const std::string& cmd) const;
    // The phrases of every forecast post, in arrival order (refused posts included), and how
    // many there were; kept until clear_requests().
    std::vector<std::vector<std::string>> forecast_batches() const;
    std::size_t forecast_post_count() const;
    // Time spent answering form posts (forecasts and validations), summed over all posts.
    double handler_seconds() const;
    // Why posts were refused ("403 ...", "400 ..."), in order.
    std::vector<std::string> rejections() const;
    void clear_requests();

    // Names of the cookies the forecast page sets ("Session_id" by HTTP header, "yandexuid" by
    // header, "fake_js_cookie" by script) and the local storage item it writes.
    static constexpr const char* SESSION_COOKIE = "Session_id";
    static constexpr const char* LOCAL_STORAGE_KEY = "fake_direct_state";

  private:
    struct State;
    void setup_direct();
    void setup_account();
    void wait_delay(std::chrono::milliseconds delay);
    void record(const char* which, const httplib::Request& req, const std::string& body);

    std::unique_ptr<httplib::Server> direct_;
    std::unique_ptr<httplib::Server> account_;
    std::thread direct_thread_;
    std::thread account_thread_;
    int port_ = 0;
    int account_port_ = 0;

    mutable std::mutex mutex_;
    // Wakes forecast delays and held posts (stop, release, holding off).
    mutable std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::unique_ptr<State> state_;
    std::atomic<long long> handler_us_{0};
};

}  // namespace tallyfern::test
