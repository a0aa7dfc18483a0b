// A local stand-in for Direct's forecast tool and the account service, for watching a whole run
// without an account (demo mode), for the crash tests and for the run benchmark. Two HTTP servers
// on 127.0.0.1: the Direct origin and the account origin (reached as passport.localhost, which the
// browser resolves to the loopback address).
//
// It speaks the tool's protocol as the collector expects it: the forecast page with its CSRF
// token and handler paths, the forecast and validation form posts (checked field by field; a
// stale token is refused with 403), deterministic yearly figures (the same phrase and region
// always give the same figure, about one phrase in eight gives 0), and, at the rates chosen,
// answers that leave phrases out, demand validation, answer 429 or send the browser to a CAPTCHA
// page that a person passes by pressing its button. Optionally the tool first asks for a login
// on the account origin's page.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace tallyfern::standin {

struct Options {
    int port = 0;          // 0: any free port
    int account_port = 0;  // 0: any free port
    // Each forecast answer waits this long first (Direct's own answering time).
    int batch_delay_ms = 0;
    // Per forecast post: chance of a 429, of a CAPTCHA redirect, of a validation demand.
    double rate_429 = 0.0;
    double rate_captcha = 0.0;
    double rate_validation = 0.0;
    // Per phrase of an answered post: chance that the answer leaves it out.
    double rate_missing = 0.0;
    // The forecast post with this number (1, 2, ...) is sent to the CAPTCHA page; 0: none.
    int captcha_at_post = 0;
    // Every post whose number is a multiple of this is sent to the CAPTCHA page; 0: none.
    int captcha_every = 0;
    // Share of phrases, chosen by the phrase (and the seed), that the first answer holding them
    // leaves out; later answers hold them. Unlike rate_missing, what ends collected does not
    // depend on the order of the requests.
    double rate_missing_once = 0.0;
    // The page names this many further handlers before the live one; each answers 404.
    int dead_handlers = 0;
    // From the forecast post with this number on (1: from the first), answers take this shape:
    // "" (the tool's own), "no-key2phrase" (no phrase maps: no forecast to the collector) or
    // "renamed-key" (entries keyed by "hash" instead of "md5": nothing can be matched).
    std::string answer_shape;
    int shape_from_post = 1;
    // The forecast page sends a visitor without the session cookie to the login page.
    bool require_login = false;
    // Seed of the "now and then" decisions; the figures never depend on it.
    std::uint64_t seed = 1;
    // One JSON line per request of the tool (forecast and validation posts, page loads, CAPTCHA
    // and login passes), written and flushed as it is answered. Empty: no log.
    std::string request_log;
};

class Standin {
  public:
    explicit Standin(Options options);
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    std::string origin() const;          // "http://127.0.0.1:<port>"
    std::string account_origin() const;  // "http://passport.localhost:<port>"
    std::string target_url() const;      // the forecast tool page

    // The yearly figure of a phrase for a region.
    static std::int64_t shows_for(const std::string& phrase, long long region);

    // Seconds spent answering forecast and validation posts, summed; posts answered.
    double answering_seconds() const;
    long long forecast_posts() const;

    // Every request of the tool, by kind, since the start.
    struct Counts {
        long long forecast_posts = 0;  // to any path but the validation's, unknown ones included
        long long validation_posts = 0;
        long long page_loads = 0;  // the forecast page and its script
        long long captchas = 0;    // posts and page loads sent to the CAPTCHA page
        long long total() const { return forecast_posts + validation_posts + page_loads; }
    };
    Counts counts() const;

  private:
    struct State;
    void setup_direct();
    void setup_account();
    void log_line(const std::string& line);
    bool chance(double rate);

    Options options_;
    std::unique_ptr<httplib::Server> direct_;
    std::unique_ptr<httplib::Server> account_;
    std::thread direct_thread_;
    std::thread account_thread_;
    int port_ = 0;
    int account_port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::unique_ptr<State> state_;
    std::FILE* log_ = nullptr;
    std::atomic<long long> answering_us_{0};
    std::atomic<long long> forecast_posts_{0};
    Counts counts_;  // under mutex_
};

}  // namespace tallyfern::standin
