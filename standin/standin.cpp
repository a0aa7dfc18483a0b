/*
 * Runs two HTTP servers on the loopback address: one plays the forecast tool with its CAPTCHA, the
 * other its login page. The constructor binds the ports, registers the routes and starts a thread
 * for each server; the destructor stops them in turn. The tool page hands out the session cookie,
 * the token and the handler paths, and a post is then checked for form, token and login before a
 * configured fault or an invented forecast answers it. Handlers run on several threads and share
 * the State, the counts and the log under mutex_. A CAPTCHA raised by one post holds back pages
 * and forecasts until it is passed.
 */
#include "standin/standin.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <vector>

#include "standin/wire.h"

namespace tallyfern::standin {
namespace {

constexpr const char* SESSION_COOKIE = "Session_id";
// One token for all sessions: the page embeds it and both kinds of post compare their first field
// with it.
constexpr const char* CSRF_TOKEN = "standin-csrf-5d1e";
constexpr const char* HANDLER_PATH = "/registered/main.standinF7.pl";

// Only the cookie's presence counts. No list of issued sessions is kept, so a cookie a browser
// kept from an earlier run is accepted too.
bool has_session(const httplib::Request& req) {
    return req.get_header_value("Cookie").find(std::string(SESSION_COOKIE) + "=") !=
           std::string::npos;
}

// The dead handlers' paths, in the order the page names them.
std::string dead_handler(int i) {
    // The post handler recognises these paths by their common beginning, so a change here must be
    // made there as well.
    return "/registered/main.standinDead" + std::to_string(i) + ".pl";
}

// Whether a phrase belongs to the share `rate` chosen by the phrase and the seed.
bool chosen(const std::string& phrase, std::uint64_t seed, double rate) {
    if (rate <= 0) return false;
    // Twelve hex digits are 48 bits, so dividing by 2^48 gives a share from 0 up to but not
    // including 1. A hash of 800000000000 gives 0.5, which is chosen at rate 0.6 but not at 0.5.
    // No random draw is used, so a phrase gets the same verdict in every post of a run.
    const auto hash =
        std::stoull(md5_hex(std::to_string(seed) + "#" + phrase).substr(0, 12), nullptr, 16);
    return static_cast<double>(hash) / static_cast<double>(1ULL << 48) < rate;
}

// Wall-clock time, for the log's timestamps; durations are measured with steady_clock instead.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// What the request handlers change between requests. They run on several threads, so every access
// from them is made with mutex_ held.
struct Standin::State {
    // Each draw advances it, so a seed repeats a run only when the requests arrive in the same
    // order.
    std::mt19937_64 random;
    // Set by a forecast post, cleared only by /checkcaptcha. It belongs to the whole server, not
    // to a session.
    bool captcha_pending = false;
    std::set<std::string> validated;
    std::set<std::string> answered_once;  // rate_missing_once: phrases already left out once
    // Last number given to a session cookie, shared by the tool page and the login form:
    // "standin-1", "standin-2" and so on.
    long long sessions = 0;
};

Standin::Standin(Options options)
    : options_(std::move(options)),
      direct_(std::make_unique<httplib::Server>()),
      account_(std::make_unique<httplib::Server>()),
      state_(std::make_unique<State>()) {
    state_->random.seed(options_.seed);
    if (!options_.request_log.empty()) {
        // Opened for appending, so the lines of earlier runs stay in the file.
        log_ = std::fopen(options_.request_log.c_str(), "a");
        if (!log_) throw std::runtime_error("cannot open the request log " + options_.request_log);
    }
    for (auto* server : {direct_.get(), account_.get()}) {
        // A browser that outlives the server holds no idle connection that delays the shutdown,
        // and spare connections that never carry a request do not hold a worker for long.
        server->set_keep_alive_max_count(1);
        server->set_tcp_nodelay(true);
        // The arguments are seconds and microseconds, so this is 0.3 seconds.
        server->set_read_timeout(0, 300000);
        server->set_keep_alive_timeout(1);
    }
    // A requested port must be free: if binding fails the result is -1, with no fallback to
    // another one. Port 0 lets the system pick, and the picked number is kept because origin()
    // builds its URLs from it.
    port_ = options_.port > 0 && direct_->bind_to_port("127.0.0.1", options_.port)
                ? options_.port
                : (options_.port > 0 ? -1 : direct_->bind_to_any_port("127.0.0.1"));
    account_port_ =
        options_.account_port > 0 && account_->bind_to_port("127.0.0.1", options_.account_port)
            ? options_.account_port
            : (options_.account_port > 0 ? -1 : account_->bind_to_any_port("127.0.0.1"));
    if (port_ <= 0 || account_port_ <= 0) {
        // A constructor that throws gets no destructor call, so the log has to be closed here.
        if (log_) std::fclose(log_);
        throw std::runtime_error("cannot listen on 127.0.0.1 (port taken?)");
    }
    // Routes come after binding and before the threads, since the servers read their route tables
    // without a lock once they listen.
    setup_direct();
    setup_account();
    direct_thread_ = std::thread([this] { direct_->listen_after_bind(); });
    account_thread_ = std::thread([this] { account_->listen_after_bind(); });
    // stop() only ends an accept loop that is already running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for both accept loops, so that a destructor running right after construction can stop
    // them. The deadline keeps a server that never starts from blocking here for good.
    while ((!direct_->is_running() || !account_->is_running()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: wake the delayed posts, stop both servers, join their threads, and only then
// close what the handlers use.
Standin::~Standin() {
    {
        // A delayed post tests the flag under this mutex. Changing it without the lock could fall
        // between that test and the sleep, and the post would miss the wake-up and wait out its
        // full delay.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    direct_->stop();
    account_->stop();
    if (direct_thread_.joinable()) direct_thread_.join();
    if (account_thread_.joinable()) account_thread_.join();
    // Last, because handlers still running before the joins may write a line.
    if (log_) std::fclose(log_);
}

std::string Standin::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Standin::account_origin() const {
    return "http://passport.localhost:" + std::to_string(account_port_);
}

std::string Standin::target_url() const {
    return origin() + "/registered/main.pl?cmd=advancedForecast";
}

// Made up from a hash of phrase and region, so the same pair gives the same number in every run.
// One hash in eight gives 0, the rest 1 to 900000: hash 16 gives 0, while 900001 leaves 1 when
// divided by 8 and becomes 1 + 1 = 2.
std::int64_t Standin::shows_for(const std::string& phrase, long long region) {
    const auto hash =
        std::stoull(md5_hex(phrase + "@" + std::to_string(region)).substr(0, 8), nullptr, 16);
    if (hash % 8 == 0) return 0;
    return static_cast<std::int64_t>(hash % 900000) + 1;
}

// Total time spent on the posts that forecast_posts() counts, including the configured delay and
// any wait for the mutex.
double Standin::answering_seconds() const {
    return static_cast<double>(answering_us_.load()) / 1e6;
}

// Counts posts with the forecast command on a handler that is not dead, refused ones included. The
// field of the same name in counts() is wider: it also takes in dead handlers, unknown commands
// and unknown paths.
long long Standin::forecast_posts() const {
    return forecast_posts_.load();
}

// Copied under the lock, so the numbers belong to one moment.
Standin::Counts Standin::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

// The caller must hold mutex_, because the draw changes the shared generator. A rate of 0 returns
// without drawing, so a fault that is switched off does not shift the random sequence of the
// others.
bool Standin::chance(double rate) {
    if (rate <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(state_->random) < rate;
}

// The caller must hold mutex_, which keeps lines from different threads apart and in order.
// Without a log file it does nothing.
void Standin::log_line(const std::string& line) {
    if (!log_) return;
    // One write and a flush per line, so a reader sees whole lines even while we run.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), log_);
    std::fflush(log_);
}

void Standin::setup_direct() {
    direct_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target_url());
    });

    // The forecast tool page.
    direct_->Get(
        "/registered/main.pl", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++counts_.page_loads;
            // The full URL with its query, so the visitor returns to the same page. It starts with
            // origin() and a "/", as the check's and the login's redirects demand.
            const std::string self = origin() + req.target;
            nlohmann::json line{{"at", now_seconds()}, {"kind", "page"}};
            // Login comes before the CAPTCHA: a visitor without a session is sent to log in even
            // while a check is pending.
            if (options_.require_login && !has_session(req)) {
                line["answer"] = "login";
                log_line(line.dump());
                res.set_redirect(account_origin() + "/auth?retpath=" + url_encode(self));
                return;
            }
            if (state_->captcha_pending) {
                ++counts_.captchas;
                line["answer"] = "captcha";
                log_line(line.dump());
                res.set_redirect("/showcaptcha?retpath=" + url_encode(self));
                return;
            }
            line["answer"] = "work";
            log_line(line.dump());
            // With require_login set, a visitor without a session has already been redirected, so
            // this hands out cookies only when no login is asked for. Max-Age is 365 days of 86400
            // seconds.
            if (!has_session(req)) {
                res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=standin-" +
                                                 std::to_string(++state_->sessions) +
                                                 "; Path=/; Max-Age=31536000; HttpOnly");
            }
            // What follows reads only options and constants, so other requests need not wait while
            // the page is built.
            lock.unlock();
            std::string links;
            std::string names;
            // Dead handlers are named before the real one, so a client that tries them in order
            // meets their 404 answers first. The comma after each name is fine because the real
            // path always follows.
            for (int i = 1; i <= options_.dead_handlers; ++i) {
                links += "<link rel=\"prefetch\" data-handler=\"" + dead_handler(i) + "\">\n";
                names += "\"" + dead_handler(i) + "\", ";
            }
            const std::string html = R"(<!DOCTYPE html>
<html lang="ru"><head><meta charset="utf-8"><title>Прогноз бюджета — Директ (демо)</title>
<script src="/static/forecast.js"></script>
)" + links + R"(<link rel="prefetch" data-handler=")" +
                                     std::string(HANDLER_PATH) +
                                     R"(">
<script>window.FORECAST_HANDLERS = [)" +
                                     names + "\"" + std::string(HANDLER_PATH) +
                                     R"("];</script>
<style>body{font-family:sans-serif;margin:24px}.note{color:#666}</style>
</head><body>
<h1>Прогноз бюджета</h1>
<p class="note">Демонстрационная замена Директа: цифры вымышленные, но одинаковые для одной и
той же фразы.</p>
<form id="forecast-form" action="/registered/main.pl" method="post" onsubmit="return false">
<input type="hidden" name="csrf_token" value=")" +
                                     std::string(CSRF_TOKEN) +
                                     R"(">
<textarea name="phrases" rows="10" cols="60" placeholder="Ключевые фразы"></textarea>
<button type="button" id="calc">Посчитать</button>
</form>
<div id="result"></div>
<script>
document.getElementById('calc').addEventListener('click', async () => {
  const form = document.getElementById('forecast-form');
  const body = new URLSearchParams([['csrf_token', form.querySelector('input').value],
    ['cmd', 'ajaxDataForNewBudgetForecast'], ['advanced_forecast', 'yes'], ['period', 'year'],
    ['period_num', ''], ['phrases', form.querySelector('textarea').value.trim()],
    ['json_minus_words', '[]'], ['geo', '225'], ['unglue', '1'], ['fixate_stopwords', '1'],
    ['currency', 'BYN']]);
  const r = await fetch('/registered/main.pl', {method: 'POST', body, credentials: 'include'});
  await r.text();
  // A check shows itself as the tool's own page would: the browser goes to it. The check's name
  // is spelled in pieces so that this page itself carries no marker of a check.
  if (r.url.includes('show' + 'cap' + 'tcha')) { location.href = r.url; return; }
  document.getElementById('result').textContent = r.ok ? 'Готово' : 'Ошибка ' + r.status;
});
</script>
</body></html>
)";
            res.set_content(html, HTML);
        });

    direct_->Get("/static/forecast.js", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            // The script counts as a page load too: fetching the page and then its script adds
            // two.
            ++counts_.page_loads;
        }
        res.set_content(
            "// forecast tool\nvar FORECAST_CMD = 'ajaxDataForNewBudgetForecast';\n"
            "var FORECAST_HANDLER = '" +
                std::string(HANDLER_PATH) + "';\n",
            "application/javascript; charset=utf-8");
    });

    // The CAPTCHA page: a person passes it by pressing its button.
    direct_->Get("/showcaptcha", [](const httplib::Request& req, httplib::Response& res) {
        // The return address travels through the form's hidden field to /checkcaptcha. It comes
        // from the query, so it is escaped before it goes into the attribute.
        const std::string retpath = req.get_param_value("retpath");
        res.set_content(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ой!</title>"
            "<style>body{font-family:sans-serif;margin:40px}button{font-size:20px;padding:8px "
            "24px}</style></head><body>"
            "<div class=\"CheckboxCaptcha\"><h2>Подтвердите, что запросы отправляли вы, а не "
            "робот</h2><p>Демо: нажмите кнопку ниже.</p><form action=\"/checkcaptcha\" "
            "method=\"post\"><input type=\"hidden\" name=\"retpath\" value=\"" +
                html_escape(retpath) +
                "\"><img src=\"/captcha/image.svg\" width=\"200\" height=\"60\" "
                "alt=\"captcha\"><br>"
                "<button type=\"submit\">Я не робот</button></form></div></body></html>",
            HTML);
    });
    direct_->Post("/checkcaptcha", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string retpath = field(parse_form(req.body), "retpath");
        {
            std::lock_guard lock(mutex_);
            // One passed check frees every client, since the flag is shared.
            state_->captcha_pending = false;
            log_line(nlohmann::json{{"at", now_seconds()}, {"kind", "captcha_passed"}}.dump());
        }
        res.set_redirect(retpath.starts_with(origin() + "/") ? retpath : target_url());
    });
    direct_->Get("/captcha/image.svg", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"60\">"
            "<rect width=\"200\" height=\"60\" fill=\"#ddd\"/><text x=\"20\" y=\"38\" "
            "font-size=\"20\">демо</text></svg>",
            "image/svg+xml");
    });

    // The login page's form comes here, so the session cookie belongs to the Direct origin.
    direct_->Post("/standin-login", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string retpath = field(parse_form(req.body), "retpath");
        {
            std::lock_guard lock(mutex_);
            log_line(nlohmann::json{{"at", now_seconds()}, {"kind", "login"}}.dump());
            // Each login gets a new number, even if the browser already had a session. The number
            // is raised under the lock because the tool page uses the same counter.
            res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=standin-" +
                                             std::to_string(++state_->sessions) +
                                             "; Path=/; Max-Age=31536000; HttpOnly");
        }
        res.set_redirect(retpath.starts_with(origin() + "/") ? retpath : target_url());
    });

    // Form posts. Read with a content reader: cpp-httplib refuses url-encoded bodies over 8 KiB
    // otherwise, and a full batch is about twice that once encoded.
    auto handler = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& content) {
        // Started before the body is read, so a slow upload counts in the answer time.
        const auto started = std::chrono::steady_clock::now();
        std::string body;
        content([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        const Fields fields = parse_form(body);
        const std::string cmd = field(fields, "cmd");
        const std::string text = field(fields, "phrases");
        const std::string geo = field(fields, "geo");
        const std::vector<std::string> phrases = split_lines(text);
        // One log line per post: it is filled in along the way and written once, at whichever exit
        // the post takes.
        nlohmann::json line{{"at", now_seconds()}, {"phrases", phrases}, {"geo", geo}};
        // Sets the reply and the log's verdict together, so the two agree. It touches only this
        // request's data and needs no lock. Redirects do not go through it and set line["answer"]
        // themselves.
        auto answer = [&](const char* kind, int status, const std::string& content_text,
                          const char* type) {
            line["answer"] = kind;
            res.status = status;
            if (!content_text.empty()) res.set_content(content_text, type);
        };

        // Handled before any forecast counting, so a validation post does not move the post
        // numbers that the CAPTCHA and shape options refer to. On another path the same command
        // falls through and is refused or gets the dead handler's 404.
        if (cmd == VALIDATION_COMMAND && req.path == "/registered/main.pl") {
            line["kind"] = "validation";
            std::lock_guard lock(mutex_);
            ++counts_.validation_posts;
            const std::string fault = validation_form_fault(fields);
            if (!fault.empty() || !list_fault(phrases, text).empty()) {
                answer("refused", 400, nlohmann::json{{"error", "validation form"}}.dump(),
                       JSON_TYPE);
            } else if (fields[0].second != CSRF_TOKEN) {
                answer("refused", 403, R"({"error":"csrf token"})", JSON_TYPE);
            } else {
                // Later forecasts made up only of such phrases are no longer asked for validation.
                state_->validated.insert(phrases.begin(), phrases.end());
                answer("validated", 200, R"({"success":1})", JSON_TYPE);
            }
            log_line(line.dump());
            return;
        }
        line["kind"] = "forecast";
        {
            std::lock_guard lock(mutex_);
            // Counted before path and command are checked, so every request the client spent here
            // shows up.
            ++counts_.forecast_posts;
        }
        if (req.path.starts_with("/registered/main.standinDead")) {
            answer("dead", 404, "Not Found", "text/plain; charset=utf-8");
            std::lock_guard lock(mutex_);
            log_line(line.dump());
            return;
        }
        if (cmd != FORECAST_COMMAND) {
            answer("refused", 400, R"({"error":"unknown command"})", JSON_TYPE);
            std::lock_guard lock(mutex_);
            log_line(line.dump());
            return;
        }
        // Numbers start at 1, and a post refused below still uses one up. The options
        // captcha_at_post, captcha_every and shape_from_post all compare with this number.
        const long long post_number = ++forecast_posts_;

        // Held until the log line is written, so forecasts are answered one at a time, except
        // during the delay below.
        std::unique_lock lock(mutex_);
        const std::string fault = forecast_form_fault(fields);
        const std::string list = list_fault(phrases, text);
        // At most 17 digits always fit a long long, so the std::stoll further down cannot
        // overflow.
        if (!fault.empty() || !all_digits(geo) || geo.size() > 17 || !list.empty()) {
            // Names one fault only: the form's first, then the phrase list's, and "geo" when the
            // other two are in order.
            answer("refused", 400,
                   nlohmann::json{{"error", !fault.empty() ? fault
                                            : list.empty() ? "geo"
                                                           : list}}
                       .dump(),
                   JSON_TYPE);
        } else if (fields[0].second != CSRF_TOKEN) {
            answer("refused", 403, R"({"error":"csrf token"})", JSON_TYPE);
        } else if (options_.require_login && !has_session(req)) {
            line["answer"] = "login";
            // Returns to the tool page rather than to the posted path, because the browser comes
            // back with a GET.
            res.set_redirect(account_origin() + "/auth?retpath=" + url_encode(target_url()));
        } else {
            if (options_.batch_delay_ms > 0) {
                // Waiting releases the mutex, so several posts sit out their delays side by side,
                // and shutdown ends the wait early. The shared state may change meanwhile, which
                // is why it is read only after this point.
                stop_cv_.wait_for(lock, std::chrono::milliseconds(options_.batch_delay_ms),
                                  [this] { return stopping_; });
            }
            // A single phrase that was never validated is enough.
            const bool unchecked = std::any_of(phrases.begin(), phrases.end(), [&](auto& p) {
                return !state_->validated.count(p);
            });
            // With captcha_every at 3, posts 3, 6 and 9 lead to the check. The random draw comes
            // last and is skipped when an earlier condition already holds.
            if (state_->captcha_pending || post_number == options_.captcha_at_post ||
                (options_.captcha_every > 0 && post_number % options_.captcha_every == 0) ||
                chance(options_.rate_captcha)) {
                // Stays set, so later pages and well-formed posts are redirected as well until
                // someone passes the check.
                state_->captcha_pending = true;
                ++counts_.captchas;
                line["answer"] = "captcha";
                res.set_redirect("/showcaptcha?retpath=" + url_encode(target_url()));
            } else if (chance(options_.rate_429)) {
                // Drawn only when no CAPTCHA came up: with rates of 0.2 for the CAPTCHA and 0.5
                // for 429, about 0.8 × 0.5 = 0.4 of the posts end here.
                answer("429", 429, "Too Many Requests", "text/plain; charset=utf-8");
            } else if (unchecked && chance(options_.rate_validation)) {
                // Sent with status 200, so a client has to read the body to tell it from a
                // forecast.
                answer("validation", 200, R"({"need_validation":1,"phrases_state":"unchecked"})",
                       JSON_TYPE);
            } else {
                const long long region = std::stoll(geo);
                // The ordered JSON type keeps insertion order, so the entries follow the order of
                // the posted phrases.
                nlohmann::ordered_json entries = nlohmann::ordered_json::array();
                nlohmann::ordered_json key2phrase = nlohmann::ordered_json::object();
                nlohmann::ordered_json phrase2key = nlohmann::ordered_json::object();
                std::vector<std::string> omitted;
                // With shape_from_post at 5, posts 1 to 4 keep the usual shape and the fifth is
                // the first with the new one.
                const bool changed =
                    !options_.answer_shape.empty() && post_number >= options_.shape_from_post;
                for (const auto& phrase : phrases) {
                    // A fresh draw for each phrase in each post, so asking again may bring the
                    // phrase.
                    if (chance(options_.rate_missing)) {
                        omitted.push_back(phrase);
                        continue;
                    }
                    // The insert succeeds only the first time, so a chosen phrase is left out once
                    // and answered from then on. It must stay behind chosen(), or phrases outside
                    // the share would be recorded and left out too.
                    if (chosen(phrase, options_.seed, options_.rate_missing_once) &&
                        state_->answered_once.insert(phrase).second) {
                        omitted.push_back(phrase);
                        continue;
                    }
                    const std::string key = md5_hex(phrase);
                    const bool renamed = changed && options_.answer_shape == "renamed-key";
                    // Entries carry the phrase's hash, not its text. The renamed shape changes
                    // only this field's name; the two maps below keep their form.
                    entries.push_back({{renamed ? "hash" : "md5", key},
                                       {"shows", shows_for(phrase, region)},
                                       {"clicks", 3},
                                       {"ctr", 1.25},
                                       {"position", "first_place"}});
                    key2phrase[key] = phrase;
                    phrase2key[phrase] = key;
                }
                nlohmann::ordered_json out;
                out["data_by_positions"] = entries;
                // This shape drops both maps, so a client can match entries to phrases only by
                // hashing its own phrases.
                if (!(changed && options_.answer_shape == "no-key2phrase")) {
                    out["key2phrase"] = key2phrase;
                    out["phrase2key"] = phrase2key;
                }
                out["currency"] = "BYN";
                out["period"] = "year";
                answer("forecast", 200, out.dump(), JSON_TYPE);
                // Omitted phrases are named in the log alone; the answer itself gives no hint of
                // them.
                if (!omitted.empty()) line["omitted"] = omitted;
            }
        }
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
        // The early returns above skip this, so the total covers the same posts as forecast_posts_
        // and the two give an average.
        answering_us_ += spent;
        line["answer_ms"] = static_cast<double>(spent) / 1000.0;
        log_line(line.dump());
    };
    // Paths are regular expressions, hence the escaped dots. The second pattern needs a middle
    // part in the name, so it does not cover the plain main.pl.
    direct_->Post("/registered/main\\.pl", handler);
    direct_->Post("/registered/main\\.[A-Za-z0-9_-]+\\.pl", handler);
    // Any other post (a handler path the tool does not have) is a request too. Read like the
    // handlers' posts, so a long one is not refused before it is counted; content readers are
    // matched before plain handlers, so the check's and the login's forms are left out here.
    direct_->Post(
        "(?!/checkcaptcha$|/standin-login$)/.*",
        [this](const httplib::Request&, httplib::Response& res,
               const httplib::ContentReader& content) {
            // The body is read to its end and thrown away.
            content([](const char*, std::size_t) { return true; });
            std::lock_guard lock(mutex_);
            // Raises only the wide count; forecast_posts_ stays as it is, so stray posts do not
            // shift the numbered faults.
            ++counts_.forecast_posts;
            log_line(nlohmann::json{{"at", now_seconds()}, {"kind", "forecast"}, {"answer", "none"}}
                         .dump());
            res.status = 404;
        });
}

void Standin::setup_account() {
    // A logged-out forecast post is redirected here from the Direct origin's script.
    const auto allow = allow_credentialed_origin;
    // Answers the browser's preflight request, which precedes some cross-origin calls, with
    // headers and no body.
    account_->Options(".*", [allow](const httplib::Request& req, httplib::Response& res) {
        allow(req, res);
        res.status = 204;
    });
    account_->Get("/auth", [this, allow](const httplib::Request& req, httplib::Response& res) {
        allow(req, res);
        const std::string retpath = req.get_param_value("retpath");
        // The form posts to the tool's origin, not to this server. Its "login" field is sent
        // along, but /standin-login reads only retpath, so any name gets in.
        res.set_content(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Авторизация</title>"
            "<style>body{font-family:sans-serif;margin:40px}button{font-size:20px;padding:8px "
            "24px}</style></head><body><h1>Войти в аккаунт</h1>"
            "<p>Демо: пароль не нужен, просто нажмите «Войти».</p>"
            "<form method=\"post\" action=\"" +
                origin() + "/standin-login\"><input type=\"hidden\" name=\"retpath\" value=\"" +
                html_escape(retpath) +
                "\"><input name=\"login\" value=\"demo\"><br><br>"
                "<button type=\"submit\">Войти</button></form></body></html>",
            HTML);
    });
}

}  // namespace tallyfern::standin
