/*
 * Runs two local HTTP servers, one in the place of Direct (page, scripts, captcha and form posts)
 * and one in the place of the account service, each on its own thread and a free port. A test
 * changes their behaviour through the setters, which write to one shared State under mutex_; the
 * handlers read the same State for each request, so a change applies from the next read on. A
 * forecast post is read and recorded, checked, optionally delayed and held, and then answered by
 * the strongest reply setting. stop_cv_ serves the delay, the hold and the shutdown together.
 * Tests read back what arrived through copies of the logs.
 */
#include "tests/support/fake_direct.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "standin/wire.h"
#include "tests/support/listening.h"

namespace tallyfern::test {
namespace {

// The tool's wire is the stand-in's.
using namespace tallyfern::standin;

constexpr const char* OBSERVED_PATH = "/oosppxqkpt/szzh.pX9fJxmgEXSD-j0V.hw";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The name must be given in lower case, as record() stores it: "Cookie" would find nothing. An
// absent header and an empty one look the same to the caller.
std::string RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// The first field with the name wins when it is repeated. Fields are filled for url-encoded
// bodies, so another kind of body gives "" here.
std::string RecordedRequest::field(const std::string& name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return "";
}

// The form is asked before the query. A post with its command in the body is found by that, and a
// load of target_url() by its query, which gives "advancedForecast". An empty cmd in the form
// counts as absent.
std::string RecordedRequest::cmd() const {
    std::string from_form = field("cmd");
    if (!from_form.empty()) return from_form;
    for (const auto& [key, value] : parse_form(query)) {
        if (key == "cmd") return value;
    }
    return "";
}

// Everything here is guarded by mutex_ and shared by the test's thread and the server threads. The
// first two groups are settings with their counters, the last one holds the logs that
// clear_requests() empties. The defaults describe a page that works, with its token in an input
// and strict checks of the posts.
struct FakeDirect::State {
    PageMode page_mode = PageMode::Work;
    CsrfPlacement csrf_placement = CsrfPlacement::Input;
    std::string csrf_token = "fake-csrf-7f3a9c";
    std::vector<std::string> markup_paths = {"/registered/main.markupA1.pl"};
    std::vector<std::string> inline_paths = {"/registered/main.inlineB2.pl"};
    std::vector<std::string> script_paths = {"/registered/main.scriptC3.pl"};
    std::vector<std::string> decoy_paths;
    // When this is set, the page also loads a script from the account origin that names this path;
    // empty means no such script.
    std::string foreign_path;
    bool keeps_navigating = false;

    ForecastReply standing = ForecastReply::Forecast;
    std::map<std::string, ForecastReply> per_path;
    std::map<std::string, ForecastReply> per_phrase;
    std::deque<ForecastReply> queued;
    std::set<std::string> missing;
    bool shows_by_region = false;
    bool strict = true;
    bool account_cors = true;
    bool hold = false;
    // The number of posts waiting at this moment, not a total: a post takes itself off again once
    // it is let go.
    int held = 0;
    // A counter rather than a flag, so that one release frees the posts that wait now and leaves
    // the hold in force for later ones.
    std::uint64_t release_generation = 0;
    // Kept as JSON and not as a number, so that a test can put null or a text where the number of
    // shows belongs.
    std::map<std::string, nlohmann::json> shows_override;
    bool require_validation = false;
    // Phrases taken by a successful validation post. They add up over the life of the server;
    // clear_requests() does not forget them.
    std::set<std::string> validated;
    std::string validation_error;
    int validation_status = 200;
    std::chrono::milliseconds delay{0};
    bool require_session = false;
    int session_counter = 0;

    std::vector<RecordedRequest> requests;
    // One entry for each forecast post that reached the checks, those refused by them included.
    std::vector<std::vector<std::string>> forecast_batches;
    std::vector<std::string> rejections;
};

// The order matters: both ports are bound first, so that the handlers can build addresses from
// them, then the handlers are registered, and then the threads begin to listen. A failed bind
// throws before a thread exists. The constructor returns after both servers listen, so a test can
// send a request at once.
FakeDirect::FakeDirect()
    : direct_(std::make_unique<httplib::Server>()),
      account_(std::make_unique<httplib::Server>()),
      state_(std::make_unique<State>()) {
    // One request per connection: a browser that outlives this server holds no idle
    // keep-alive connection that would delay the shutdown.
    direct_->set_keep_alive_max_count(1);
    account_->set_keep_alive_max_count(1);
    // Browsers open spare connections that may never carry a request; a short read limit keeps
    // them from holding a worker (and the shutdown) for long.
    direct_->set_read_timeout(0, 300000);
    // The two arguments are seconds and microseconds: 0 and 300000 make 0.3 s.
    account_->set_read_timeout(0, 300000);
    direct_->set_keep_alive_timeout(1);
    account_->set_keep_alive_timeout(1);
    port_ = direct_->bind_to_any_port("127.0.0.1");
    account_port_ = account_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0 || account_port_ <= 0) throw std::runtime_error("fake Direct: cannot bind");
    setup_direct();
    setup_account();
    direct_thread_ = std::thread([this] { direct_->listen_after_bind(); });
    account_thread_ = std::thread([this] { account_->listen_after_bind(); });
    test::wait_until_listening(*direct_);
    test::wait_until_listening(*account_);
}

// Handlers may be asleep in a delay or a hold, and joining would wait for them. So stopping_ is
// set under the mutex, which keeps a handler from missing it between its check and its sleep, the
// sleepers are woken, and after that the servers are stopped and the threads joined.
FakeDirect::~FakeDirect() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    direct_->stop();
    account_->stop();
    if (direct_thread_.joinable()) direct_thread_.join();
    if (account_thread_.joinable()) account_thread_.join();
}

std::string FakeDirect::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// The host name differs from that of origin() although both servers are bound to 127.0.0.1.
// Cookies are not kept apart by port, so a different port alone would let the two origins share
// them.
std::string FakeDirect::account_origin() const {
    return "http://passport.localhost:" + std::to_string(account_port_);
}

std::string FakeDirect::target_url() const {
    return origin() + "/registered/main.pl?cmd=advancedForecast";
}

// Changes the environment of the whole process, so it belongs before the code that reads these
// variables and before other threads that might read the environment. The values stay after this
// object is gone; a later instance with other ports has to set them again.
void FakeDirect::set_env() const {
    setenv("TALLYFERN_DIRECT_ORIGIN", origin().c_str(), 1);
    setenv("TALLYFERN_ACCOUNT_ORIGIN", account_origin().c_str(), 1);
    setenv("TALLYFERN_YANDEX_DOMAIN", "127.0.0.1", 1);
}

std::string FakeDirect::md5_hex(const std::string& text) {
    return standin::md5_hex(text);
}

// The number comes from the phrase alone, so a test can work out the expected value without asking
// the server. Six hex digits of the hash are reduced to 0..499999 and raised by 10, which makes
// the range 10..500009 and rules out zero. Digits "0f4240" are 1000000, the remainder is 0 and the
// result 10.
std::int64_t FakeDirect::shows_for(const std::string& phrase) {
    std::string key = md5_hex(phrase);
    return static_cast<std::int64_t>(std::stoul(key.substr(0, 6), nullptr, 16) % 500000) + 10;
}

// The region goes into the hash, so the same phrase generally gets different numbers in different
// regions. A hash divisible by 8 gives 0 shows, about one phrase in eight; the others fall in
// 1..900000. Digits "0f4240" (1000000) give 0, and "0f4241" (1000001) leave 100001 and give
// 100002.
std::int64_t FakeDirect::shows_for(const std::string& phrase, long long region) {
    const auto hash =
        std::stoul(md5_hex(phrase + "@" + std::to_string(region)).substr(0, 6), nullptr, 16);
    if (hash % 8 == 0) return 0;
    return static_cast<std::int64_t>(hash % 900000) + 1;
}

// --- settings ------------------------------------------------------------------------------

#define FAKE_SET(expr)                \
    do {                              \
        std::lock_guard lock(mutex_); \
        expr;                         \
    } while (0)

// Like the setters below, this holds the mutex for one assignment. Two settings changed by two
// calls are therefore not one step: a request can be handled between them.
void FakeDirect::set_page_mode(PageMode mode) {
    FAKE_SET(state_->page_mode = mode);
}
void FakeDirect::set_csrf_placement(CsrfPlacement p) {
    FAKE_SET(state_->csrf_placement = p);
}
void FakeDirect::set_csrf_token(const std::string& token) {
    FAKE_SET(state_->csrf_token = token);
}
std::string FakeDirect::csrf_token() const {
    std::lock_guard lock(mutex_);
    return state_->csrf_token;
}
void FakeDirect::set_markup_paths(std::vector<std::string> p) {
    FAKE_SET(state_->markup_paths = std::move(p));
}
void FakeDirect::set_inline_paths(std::vector<std::string> p) {
    FAKE_SET(state_->inline_paths = std::move(p));
}
void FakeDirect::set_script_paths(std::vector<std::string> p) {
    FAKE_SET(state_->script_paths = std::move(p));
}
void FakeDirect::set_decoy_script_paths(std::vector<std::string> p) {
    FAKE_SET(state_->decoy_paths = std::move(p));
}
void FakeDirect::set_foreign_script_path(const std::string& p) {
    FAKE_SET(state_->foreign_path = p);
}
void FakeDirect::set_page_keeps_navigating(bool on) {
    FAKE_SET(state_->keeps_navigating = on);
}
void FakeDirect::set_forecast_reply(ForecastReply r) {
    FAKE_SET(state_->standing = r);
}
void FakeDirect::set_forecast_reply(const std::string& path, ForecastReply r) {
    FAKE_SET(state_->per_path[path] = r);
}
// Queued replies are used up one for each forecast post that gets as far as choosing a reply, in
// the order they were pushed.
void FakeDirect::push_forecast_reply(ForecastReply r) {
    FAKE_SET(state_->queued.push_back(r));
}
// Forecast removes the entry instead of storing it. A stored one would win over the replies set
// for the path and for all posts, while removal gives the phrase back to them.
void FakeDirect::set_phrase_reply(const std::string& phrase, ForecastReply r) {
    FAKE_SET(if (r == ForecastReply::Forecast) state_->per_phrase.erase(phrase);
             else state_->per_phrase[phrase] = r);
}
void FakeDirect::set_shows_by_region(bool on) {
    FAKE_SET(state_->shows_by_region = on);
}
void FakeDirect::set_strict(bool on) {
    FAKE_SET(state_->strict = on);
}
void FakeDirect::set_account_cors(bool on) {
    FAKE_SET(state_->account_cors = on);
}
// The notification matters when the hold is switched off: the posts already waiting check the flag
// again and go on.
void FakeDirect::set_hold_forecast_posts(bool on) {
    FAKE_SET(state_->hold = on);
    stop_cv_.notify_all();
}
// Frees the posts that wait now while the hold stays on. A post that came at generation 0 sees 1
// and goes on; one that comes afterwards notes 1 and waits for 2.
void FakeDirect::release_held_posts() {
    FAKE_SET(++state_->release_generation);
    stop_cv_.notify_all();
}
// Lets a test wait until posts are really in flight before it acts on them. The mutex is given up
// during the wait, so the handlers can raise the count. False means that the time ran out with
// fewer posts held.
bool FakeDirect::wait_for_held_posts(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return stop_cv_.wait_for(lock, timeout, [&] { return state_->held >= count; });
}
void FakeDirect::set_missing_phrases(std::set<std::string> p) {
    FAKE_SET(state_->missing = std::move(p));
}
void FakeDirect::set_shows_override(const std::string& phrase, nlohmann::json value) {
    FAKE_SET(state_->shows_override[phrase] = std::move(value));
}
void FakeDirect::set_require_validation(bool on) {
    FAKE_SET(state_->require_validation = on);
}
void FakeDirect::set_validation_error(const std::string& e) {
    FAKE_SET(state_->validation_error = e);
}
void FakeDirect::set_validation_status(int s) {
    FAKE_SET(state_->validation_status = s);
}
void FakeDirect::set_forecast_delay(std::chrono::milliseconds d) {
    FAKE_SET(state_->delay = d);
}
void FakeDirect::set_require_session_cookie(bool on) {
    FAKE_SET(state_->require_session = on);
}
// Lifts the captcha from the page and from the standing reply. Captcha replies set for a path or a
// phrase, or still queued, stay as they are.
void FakeDirect::pass_captcha() {
    FAKE_SET(if (state_->page_mode == PageMode::Captcha) state_->page_mode = PageMode::Work;
             if (state_->standing == ForecastReply::Captcha) state_->standing =
                 ForecastReply::Forecast);
}

#undef FAKE_SET

// Returns a copy, so the caller can go through it while requests keep arriving.
std::vector<RecordedRequest> FakeDirect::requests() const {
    std::lock_guard lock(mutex_);
    return state_->requests;
}

std::vector<RecordedRequest> FakeDirect::posts(const std::string& cmd) const {
    std::vector<RecordedRequest> found;
    // The loop runs over the copy that requests() returns, so moving entries out of it leaves the
    // log itself whole.
    for (auto& request : requests()) {
        if (request.method == "POST" && request.cmd() == cmd) found.push_back(std::move(request));
    }
    return found;
}

std::vector<std::vector<std::string>> FakeDirect::forecast_batches() const {
    std::lock_guard lock(mutex_);
    return state_->forecast_batches;
}

// The sum over all timed form posts, from microseconds to seconds. Waits in a delay or a hold are
// part of it, and posts handled at the same time each add their own time, so it can exceed the
// time on the clock.
double FakeDirect::handler_seconds() const {
    return static_cast<double>(handler_us_.load()) / 1e6;
}

// Counts posts and not successes: a batch is logged before the strict checks, so a refused one is
// in the number.
std::size_t FakeDirect::forecast_post_count() const {
    std::lock_guard lock(mutex_);
    return state_->forecast_batches.size();
}

std::vector<std::string> FakeDirect::rejections() const {
    std::lock_guard lock(mutex_);
    return state_->rejections;
}

// Empties the three logs and nothing else. Settings, validated phrases and the session counter
// carry over, so a test can look at one phase after another without setting the server up again.
void FakeDirect::clear_requests() {
    std::lock_guard lock(mutex_);
    state_->requests.clear();
    state_->forecast_batches.clear();
    state_->rejections.clear();
}

// The body comes as an argument because a post read through a content reader does not leave it in
// the request. The mutex is taken here for the final step, so callers must not hold it already.
void FakeDirect::record(const char* which, const httplib::Request& req, const std::string& body) {
    RecordedRequest r;
    r.origin = which;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    // The query is cut from the raw target and stays encoded; RecordedRequest::cmd() decodes it
    // when asked.
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) r.headers.emplace(lowered(name), value);
    r.body = body;
    // Compared by its beginning, since the header may go on with a charset, and in lower case,
    // since media types ignore case.
    if (lowered(req.get_header_value("Content-Type"))
            .starts_with("application/x-www-form-urlencoded")) {
        r.fields = parse_form(body);
    }
    std::lock_guard lock(mutex_);
    state_->requests.push_back(std::move(r));
}

// The wait ends early for the shutdown alone. Other notifications on the same condition variable,
// such as those of held posts, wake it, find stopping_ unset and let it go on. The mutex is free
// during the wait, so other requests are served.
void FakeDirect::wait_delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// --- the Direct origin ---------------------------------------------------------------------

void FakeDirect::setup_direct() {
    // Posts are recorded by their handlers, once the body has been read; everything else
    // before routing.
    auto record_early = [this](const char* which) {
        return [this, which](const httplib::Request& req, httplib::Response&) {
            // Posts are left out here because their body has not been read yet. A post to a path
            // without a handler thus leaves no record.
            if (req.method != "POST") record(which, req, req.body);
            // Unhandled tells the server to go on to the normal routes; this handler just watches.
            return httplib::Server::HandlerResponse::Unhandled;
        };
    };
    direct_->set_pre_routing_handler(record_early("direct"));
    account_->set_pre_routing_handler(record_early("account"));

    // The forecast page.
    direct_->Get("/registered/main.pl", [this](const httplib::Request& req,
                                               httplib::Response& res) {
        // A unique_lock, because it is released by hand further down once all settings have been
        // copied into local strings.
        std::unique_lock lock(mutex_);
        State& s = *state_;
        // The full address with its query, so that passing the captcha leads back to exactly the
        // page that was asked for.
        std::string self = origin() + req.target;
        if (s.page_mode == PageMode::Captcha) {
            res.set_redirect("/showcaptcha?retpath=" + url_encode(self));
            return;
        }
        if (s.page_mode == PageMode::Login) {
            res.set_redirect(account_origin() + "/auth?retpath=" + url_encode(self));
            return;
        }
        // Both redirects above return before this, so a browser that is sent to the captcha or the
        // login gets no session cookie. Each page that is served gets a new number, though
        // forecast posts are checked for the presence of the cookie and not for its number.
        ++s.session_counter;
        // Max-Age is 365 days in seconds. It makes the cookie persistent, so a browser profile can
        // keep it over a restart, and HttpOnly hides it from scripts of the page.
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=fake-session-" +
                                         std::to_string(s.session_counter) +
                                         "; Path=/; Max-Age=31536000; HttpOnly");
        res.set_header("Set-Cookie", "yandexuid=4242424242; Path=/; Max-Age=31536000");

        std::string token_input;
        std::string token_script;
        // Each placement puts the same token elsewhere in the page, so that a reader of the page
        // is tried on all of them. The token is compared by strict posts whatever the placement.
        switch (s.csrf_placement) {
            case CsrfPlacement::Input:
                token_input = "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
                              html_escape(s.csrf_token) + "\">";
                break;
            // The input exists but is empty, and the token stands in a script under an unquoted
            // key. A reader that stops at the first input with the right name would come away with
            // an empty token.
            case CsrfPlacement::EmptyInput:
                token_input = "<input type=\"hidden\" name=\"csrf_token\" value=\"\">";
                token_script = "window.DIRECT_STATE = {csrf_token: \"" + s.csrf_token + "\"};";
                break;
            // The key is quoted here, unlike in the case above. In both the token goes into the
            // script as it is, without escaping, so it must hold no quotes or backslashes.
            case CsrfPlacement::ScriptOnly:
                token_script = "window.DIRECT_STATE = {\"csrf_token\": \"" + s.csrf_token + "\"};";
                break;
            // The value stands before the name, and the name is in single quotes: a search that
            // expects one order of attributes or one kind of quote does not find it.
            case CsrfPlacement::ValueBeforeName:
                token_input = "<input value=\"" + html_escape(s.csrf_token) +
                              "\" type=\"hidden\" name='csrf_token'>";
                break;
            case CsrfPlacement::None:
                break;
        }
        std::string markup_paths;
        for (const auto& path : s.markup_paths) {
            markup_paths += "<link rel=\"prefetch\" data-handler=\"" + html_escape(path) + "\">\n";
        }
        std::string inline_paths;
        // The comma after the last path is fine in a JavaScript array literal and adds no element.
        for (const auto& path : s.inline_paths) inline_paths += "\"" + path + "\",";
        std::string foreign;
        if (!s.foreign_path.empty()) {
            foreign = "<script src=\"" + account_origin() + "/static/widget.js\"></script>\n";
        }
        // With this on, the page replaces itself as soon as it loads. The old "&n=" is removed
        // before the new one is added, so the address changes each time without growing. It is
        // appended with "&", which relies on the address having a query already, as target_url()
        // does.
        std::string navigate = s.keeps_navigating
                                   ? "<script>location.replace(location.pathname + "
                                     "location.search.replace(/&n=\\d+/, '') + '&n=' + "
                                     "Date.now());</script>\n"
                                   : "";
        // From here on just the local copies are used; `s` must not be touched without the lock.
        lock.unlock();

        // The button sends its token as the first field because the strict check compares the
        // first field of the form with the token. The script also sets a cookie and a localStorage
        // entry, which gives a test something to look for in a browser profile.
        std::string html = R"(<!DOCTYPE html>
<html lang="ru"><head><meta charset="utf-8"><title>Прогноз бюджета — Директ</title>
)" + navigate + R"(<script src="/static/vendor.js"></script>
<script src="/static/forecast.js"></script>
)" + foreign + markup_paths +
                           R"(<script>
)" + token_script + R"(
window.FORECAST_HANDLERS = [)" +
                           inline_paths +
                           R"(];
document.cookie = "fake_js_cookie=1; path=/; max-age=31536000";
localStorage.setItem(")" + std::string(LOCAL_STORAGE_KEY) +
                           R"(", "kept");
</script>
</head><body>
<h1>Прогноз бюджета</h1>
<form id="forecast-form" action="/registered/main.pl" method="post" onsubmit="return false">
)" + token_input + R"(
<textarea name="phrases" rows="10" cols="60" placeholder="Ключевые фразы"></textarea>
<button type="button" id="calc">Посчитать</button>
</form>
<div id="result"></div>
<script>
document.getElementById('calc').addEventListener('click', async () => {
  const form = document.getElementById('forecast-form');
  const token = (form.querySelector('input[name="csrf_token"]') || {}).value || '';
  const body = new URLSearchParams({csrf_token: token, cmd: 'ajaxDataForNewBudgetForecast',
    phrases: form.querySelector('textarea').value});
  const r = await fetch('/registered/main.pl', {method: 'POST', body, credentials: 'include'});
  const text = await r.text();
  const out = document.getElementById('result');
  // The check's name is spelled in pieces so that this page itself carries no marker.
  const check = 'cap' + 'tcha';
  if (r.url.includes(check) || text.toLowerCase().includes(check)) {
    out.innerHTML = '<div class="' + check + '-box"><img src="/' + check + '/image.svg" ' +
      'width="200" height="60" alt="' + check + '"></div>';
  } else {
    out.textContent = 'Готово';
  }
});
</script>
</body></html>
)";
        res.set_content(html, HTML);
    });

    // The paths stand next to the name of the forecast command here, which marks this script as
    // one that speaks of forecast handlers.
    direct_->Get("/static/forecast.js", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        std::string js = "// forecast tool\nvar FORECAST_CMD = 'ajaxDataForNewBudgetForecast';\n";
        for (const auto& path : state_->script_paths) js += "var h = '" + path + "';\n";
        res.set_content(js, "application/javascript; charset=utf-8");
    });
    // Lists paths in the same form but without the command name, so a search that goes by the
    // command has no reason to take them.
    direct_->Get("/static/vendor.js", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        std::string js = "// vendor bundle\n";
        for (const auto& path : state_->decoy_paths) js += "var v = '" + path + "';\n";
        res.set_content(js, "application/javascript; charset=utf-8");
    });

    direct_->Get("/showcaptcha", [](const httplib::Request& req, httplib::Response& res) {
        // The address arrives decoded and is escaped again for the hidden input, which carries it
        // through the form to /checkcaptcha.
        std::string retpath = req.get_param_value("retpath");
        res.set_content(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ой!</title></head><body>"
            "<div class=\"CheckboxCaptcha\"><p>Подтвердите, что запросы отправляли вы, а не "
            "робот</p><form action=\"/checkcaptcha\" method=\"post\">"
            "<input type=\"hidden\" name=\"retpath\" value=\"" +
                html_escape(retpath) +
                "\"><img src=\"/captcha/image.svg\" width=\"200\" height=\"60\" alt=\"captcha\">"
                "<input name=\"captcha_answer\" type=\"text\">"
                "<button type=\"submit\">Я не робот</button></form></div></body></html>",
            HTML);
    });
    // The answer typed into the form is not looked at: posting the form is enough to pass.
    direct_->Post("/checkcaptcha", [this](const httplib::Request& req, httplib::Response& res) {
        // Both calls take the mutex themselves, so it must not be held here.
        record("direct", req, req.body);
        pass_captcha();
        std::string retpath;
        for (const auto& [name, value] : parse_form(req.body)) {
            if (name == "retpath") retpath = value;
        }
        // An address that does not begin with this origin, the empty one included, is replaced by
        // the forecast page, so the form leads back to this server.
        res.set_redirect(retpath.starts_with(origin()) ? retpath : target_url());
    });
    direct_->Get("/captcha/image.svg", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"60\">"
            "<rect width=\"200\" height=\"60\" fill=\"#ddd\"/></svg>",
            "image/svg+xml");
    });

    // Read with a content reader: cpp-httplib refuses url-encoded bodies over 8 KiB otherwise,
    // and a full batch of 200 phrases is about twice that once encoded.
    auto handler = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& content) {
        std::string body;
        // The body comes in pieces; returning true asks for the next one.
        content([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        // Recorded before the checks, so a refused post shows up in requests() too.
        record("direct", req, body);
        auto fields = parse_form(body);
        std::string cmd;
        std::string phrases_text;
        std::string geo;
        // For a repeated field the first value that is not empty counts.
        for (const auto& [name, value] : fields) {
            if (name == "cmd" && cmd.empty()) cmd = value;
            if (name == "phrases" && phrases_text.empty()) phrases_text = value;
            if (name == "geo" && geo.empty()) geo = value;
        }
        std::vector<std::string> phrases = split_lines(phrases_text);

        // Writes to the log of rejections without locking, so it may be called just where mutex_
        // is held, as in both strict blocks below. It returns nothing, which lets the handler
        // leave with `return refuse(...)`.
        auto refuse = [this, &res](int status, const std::string& why) {
            state_->rejections.push_back(std::to_string(status) + " " + why);
            res.status = status;
            res.set_content(nlohmann::json{{"error", why}}.dump(), JSON_TYPE);
        };
        const auto list_fault = [&phrases, &phrases_text] {
            return standin::list_fault(phrases, phrases_text);
        };

        // Validation is answered at the main path alone. The same command sent to another handler
        // path falls through to the "unknown command" answer.
        if (cmd == VALIDATION_COMMAND && req.path == "/registered/main.pl") {
            std::lock_guard lock(mutex_);
            if (state_->strict) {
                const std::string fault = validation_form_fault(fields);
                // The checks go from the form to the token to the list of phrases, and the first
                // fault is the one reported. A post with a wrong form and a wrong token is
                // therefore refused with 400, not 403.
                if (!fault.empty()) return refuse(400, "validation form: " + fault);
                // The token is expected in the first field. There is one for certain, because the
                // command was found among the fields.
                if (fields[0].second != state_->csrf_token) return refuse(403, "csrf token");
                if (auto f = list_fault(); !f.empty()) return refuse(400, f);
            }
            // A status other than 200 wins over an error text, and both win over success. The
            // phrases become validated in the last case alone, so after a failed validation a
            // forecast that requires it still asks for it.
            if (state_->validation_status != 200) {
                res.status = state_->validation_status;
                res.set_content("<html><body>Ошибка</body></html>", HTML);
            } else if (!state_->validation_error.empty()) {
                res.set_content(nlohmann::json{{"error", state_->validation_error}}.dump(),
                                JSON_TYPE);
            } else {
                state_->validated.insert(phrases.begin(), phrases.end());
                res.set_content(R"({"success":1})", JSON_TYPE);
            }
            return;
        }
        // This refusal does not go to rejections(); the post can be found in requests() like the
        // others.
        if (cmd != FORECAST_COMMAND) {
            res.status = 400;
            res.set_content(R"({"error":"unknown command"})", JSON_TYPE);
            return;
        }

        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            // Logged ahead of the checks, so that forecast_post_count() tells how many posts were
            // sent and not how many were accepted.
            state_->forecast_batches.push_back(phrases);
            if (state_->strict) {
                const std::string fault = forecast_form_fault(fields);
                if (!fault.empty()) return refuse(400, "forecast form: " + fault);
                if (!all_digits(geo)) return refuse(400, "forecast form: geo is \"" + geo + "\"");
                if (fields[0].second != state_->csrf_token) return refuse(403, "csrf token");
                if (auto f = list_fault(); !f.empty()) return refuse(400, f);
            }
            // Copied out because wait_delay() takes the mutex itself: the wait has to begin after
            // this block has released it.
            delay = state_->delay;
        }
        if (delay.count() > 0) wait_delay(delay);

        std::unique_lock lock(mutex_);
        if (state_->hold) {
            ++state_->held;
            // Wakes wait_for_held_posts(), which shares this condition variable with the held
            // posts.
            stop_cv_.notify_all();
            // Noted under the same lock that counted the post as held. A test that has seen the
            // count can thus release it without the release being missed.
            const auto generation = state_->release_generation;
            stop_cv_.wait(lock, [&] {
                return stopping_ || !state_->hold || state_->release_generation != generation;
            });
            --state_->held;
        }
        // The settings are read after the delay and the hold, so a reply that a test changes while
        // the post waits already applies to that post.
        State& s = *state_;
        // Later sources override earlier ones: the standing reply, the one for the path, the one
        // for a phrase, the queued one. With the standing Forecast and one TooManyRequests in the
        // queue, the first post gets 429 and the second a forecast.
        ForecastReply reply = s.standing;
        if (auto it = s.per_path.find(req.path); it != s.per_path.end()) reply = it->second;
        // The whole batch gets a single reply, so the first phrase in list order that has one of
        // its own decides for the rest.
        for (const auto& phrase : phrases) {
            if (auto it = s.per_phrase.find(phrase); it != s.per_phrase.end()) {
                reply = it->second;
                break;
            }
        }
        if (!s.queued.empty()) {
            // The entry is used up even if the session or validation rule below replaces the
            // reply.
            reply = s.queued.front();
            s.queued.pop_front();
        }
        // A missing session cookie outranks all the sources above, as a logged-out user would be
        // sent to the login whatever was asked.
        if (s.require_session && req.get_header_value("Cookie").find(std::string(SESSION_COOKIE) +
                                                                     "=") == std::string::npos) {
            reply = ForecastReply::LoginRedirect;
        }
        // Validation stands in the way of the ordinary answers alone; a captcha or an error chosen
        // above is sent as it is. One phrase that was not validated is enough to hold back the
        // whole batch.
        if (s.require_validation &&
            (reply == ForecastReply::Forecast || reply == ForecastReply::Empty)) {
            for (const auto& phrase : phrases) {
                if (!s.validated.count(phrase)) reply = ForecastReply::NeedsValidation;
            }
        }
        // At most 17 digits are converted, which fits into long long, so std::stoll cannot throw
        // for its range. Other text, such as a list of regions when strict is off, counts as
        // region 0.
        const long long region = all_digits(geo) && geo.size() < 18 ? std::stoll(geo) : 0;

        switch (reply) {
            case ForecastReply::Forecast:
            case ForecastReply::Empty:
            case ForecastReply::NoKey2Phrase: {
                nlohmann::ordered_json entries = nlohmann::ordered_json::array();
                nlohmann::ordered_json key2phrase = nlohmann::ordered_json::object();
                nlohmann::ordered_json phrase2key = nlohmann::ordered_json::object();
                // Empty passes over the phrases but still sends the list and both maps, all of
                // them empty.
                if (reply != ForecastReply::Empty) {
                    for (const auto& phrase : phrases) {
                        // A missing phrase is left out of the entries and of both maps, as if the
                        // service did not know it.
                        if (s.missing.count(phrase)) continue;
                        std::string key = md5_hex(phrase);
                        nlohmann::ordered_json shows =
                            s.shows_by_region ? shows_for(phrase, region) : shows_for(phrase);
                        // The override replaces the computed number for this phrase in all
                        // regions.
                        if (auto o = s.shows_override.find(phrase); o != s.shows_override.end()) {
                            shows = o->second;
                        }
                        // An entry carries the hash and not the phrase, so a reader needs
                        // key2phrase to tell whose numbers these are.
                        entries.push_back({{"md5", key},
                                           {"shows", shows},
                                           {"clicks", 3},
                                           {"ctr", 1.25},
                                           {"position", "first_place"}});
                        key2phrase[key] = phrase;
                        phrase2key[phrase] = key;
                    }
                }
                nlohmann::ordered_json answer;
                answer["data_by_positions"] = entries;
                // Without the maps the entries are still there, but a reader has to match them to
                // its phrases in another way, for example by computing the same hash.
                if (reply != ForecastReply::NoKey2Phrase) {
                    answer["key2phrase"] = key2phrase;
                    answer["phrase2key"] = phrase2key;
                }
                answer["currency"] = "BYN";
                answer["period"] = "year";
                res.set_content(answer.dump(), JSON_TYPE);
                break;
            }
            case ForecastReply::NeedsValidation:
                res.set_content(R"({"need_validation":1,"phrases_state":"unchecked"})", JSON_TYPE);
                break;
            case ForecastReply::ChallengeError:
                // Escaped, as Direct sends it: only the decoded text shows the words.
                res.set_content(
                    nlohmann::json{{"error", "Подтвердите, что вы не робот"}}.dump(-1, ' ', true),
                    JSON_TYPE);
                break;
            // Valid JSON of the wrong shape, for readers that would go straight for members of an
            // object.
            case ForecastReply::NotObject:
                res.set_content("[]", JSON_TYPE);
                break;
            case ForecastReply::Captcha:
                res.set_redirect("/showcaptcha?retpath=" + url_encode(target_url()));
                break;
            case ForecastReply::TooManyRequests:
                res.status = 429;
                res.set_content("Too Many Requests", "text/plain; charset=utf-8");
                break;
            // The redirect leads to the other origin. A script that follows it can read the login
            // page if the account server allows it, which set_account_cors() switches.
            case ForecastReply::LoginRedirect:
                res.set_redirect(account_origin() + "/auth?retpath=" + url_encode(target_url()));
                break;
            case ForecastReply::ServerError:
                res.status = 500;
                res.set_content("<html><body>Internal Server Error</body></html>", HTML);
                break;
            // Markup with status 200: the status alone does not show that this is no forecast.
            case ForecastReply::Markup:
                res.set_content("<!DOCTYPE html><html><body>Директ</body></html>", HTML);
                break;
            case ForecastReply::NotFound:
                res.status = 404;
                res.set_content("<html><body>Not Found</body></html>", HTML);
                break;
            // The headers promise 4096 bytes, so the client sees a transfer that broke off and not
            // an empty answer.
            case ForecastReply::DropConnection:
                // The provider fails before writing a byte of the promised body, so the server
                // closes the connection after the headers.
                res.set_content_provider(
                    4096, JSON_TYPE,
                    [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                break;
        }
    };
    // Every form post is timed, so a run can tell its own cost from the fake's.
    auto timed = [this, handler](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& content) {
        // The steady clock does not jump when the system time is set, so the difference cannot
        // turn negative.
        const auto started = std::chrono::steady_clock::now();
        // The handler is captured by copy because the local variable is gone by the time a request
        // arrives.
        handler(req, res, content);
        handler_us_ += std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    };
    // The paths are regular expressions, hence the escaped dots. The second pattern takes one name
    // between "main." and ".pl", as in the default "/registered/main.markupA1.pl"; a name with a
    // dot inside would not match.
    direct_->Post("/registered/main\\.pl", timed);
    direct_->Post("/registered/main\\.[A-Za-z0-9_-]+\\.pl", timed);
    // Registered by itself because it lies outside /registered/ and neither pattern matches it.
    direct_->Post(OBSERVED_PATH, timed);
}

// --- the account origin --------------------------------------------------------------------

void FakeDirect::setup_account() {
    // The login redirect of a forecast post arrives here from the Direct origin's script, so
    // answer as the account service would for its own pages: readable with credentials.
    auto allow = [this](const httplib::Request& req, httplib::Response& res) {
        {
            // The lock covers the look at the setting and ends before the headers are written.
            // With the setting off no CORS headers are sent, and a browser keeps the answer from a
            // script of the other origin.
            std::lock_guard lock(mutex_);
            if (!state_->account_cors) return;
        }
        allow_credentialed_origin(req, res);
    };
    // Answers the preflight a browser may send before a cross-origin request: 204 without a body
    // for each path, with the permission in the headers if it is switched on.
    account_->Options(".*", [allow](const httplib::Request& req, httplib::Response& res) {
        allow(req, res);
        res.status = 204;
    });
    account_->Get("/auth", [allow](const httplib::Request& req, httplib::Response& res) {
        allow(req, res);
        res.set_content(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Авторизация</title></head>"
            "<body><h1>Войти в аккаунт</h1><form><input name=\"login\"><input name=\"passwd\" "
            "type=\"password\"><button>Войти</button></form></body></html>",
            HTML);
    });
    // Has no CORS headers, unlike /auth, so a page of the other origin can open it but its scripts
    // cannot read it.
    account_->Get("/profile", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Профиль</title></head>"
            "<body><h1>Управление аккаунтом</h1></body></html>",
            HTML);
    });
    // Names the forecast command together with a path, just as the page's own script does, but
    // comes from another origin. The wildcard lets a script of the page fetch the text, as long as
    // it does so without credentials.
    account_->Get("/static/widget.js", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(
            "var c = 'ajaxDataForNewBudgetForecast', p = '" + state_->foreign_path + "';\n",
            "application/javascript; charset=utf-8");
    });
}

}  // namespace tallyfern::test
