// Fakes for runs without a browser: a recording host, a clock that only pretends to wait, a
// scripted forecast site that answers per phrase, and a browser session over a FakePage.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collector/engine/engine.h"
#include "support/fake_page.h"

namespace tallyfern::test {

// Stands in for everything a run touches outside the engine, so a test can script the input and
// read back what happened. A test fills the site's event queue, hooks and phrase sets first; the
// run then sends requests to ScriptedSite, waits on FakeClock and reports to RecordingHost. The
// fakes keep plain public records in call order, which the test compares afterwards. SiteRef and
// FakeSession hold only references or pointers to objects the test owns, so those must outlive the
// run.
struct LoggedLine {
    std::string level;
    std::string message;
};

// Callbacks only append or count and give nothing back to the run, so recording cannot steer it.
// Assigning a fresh RecordingHost{} clears the records between two runs in one test.
class RecordingHost : public RunHost {
  public:
    std::vector<LoggedLine> lines;
    std::vector<std::string> statuses;
    std::vector<RunProgress> progress;
    struct Stored {
        std::string keyword, mode;
        ResultRecord record;
    };
    std::vector<Stored> stored;
    std::vector<std::vector<std::string>> working;
    struct Panel {
        bool waiting;
        std::string stage;
        int number;
    };
    std::vector<Panel> panel;
    std::vector<std::string> not_ready;
    int alerts = 0;
    int ended = 0;

    void log(const std::string& message, const std::string& level) override {
        lines.push_back({level, message});
    }
    void set_status(const std::string& message) override { statuses.push_back(message); }
    void set_progress(const RunProgress& p) override { progress.push_back(p); }
    void result_stored(const std::string& keyword, Mode mode, const ResultRecord& record) override {
        // The mode is kept by name, so tests can compare it as text.
        stored.push_back({keyword, std::string(mode_name(mode)), record});
    }
    void keywords_working(const std::vector<std::string>& keywords, Mode) override {
        working.push_back(keywords);
    }
    void manual_check_waiting(bool waiting, const std::string& stage, int number) override {
        panel.push_back({waiting, stage, number});
    }
    void manual_check_not_ready(const std::string& detail) override { not_ready.push_back(detail); }
    void alert_user() override { ++alerts; }
    std::vector<long long> regions_started;
    void region_started(long long region, std::size_t, std::size_t) override {
        regions_started.push_back(region);
    }
    // A counter, not a flag, so a test can tell one ending from two.
    void run_ended() override { ++ended; }

    // Lines containing `text`, at `level` when given.
    int count(const std::string& text, const std::string& level = "") const {
        int n = 0;
        // Adds 1 for a match and 0 otherwise. The text may be any part of the message, so a short
        // fragment also counts longer lines that contain it.
        for (const auto& l : lines)
            n += l.message.find(text) != std::string::npos && (level.empty() || l.level == level);
        return n;
    }
    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& w : working) out.push_back(w.size());
        return out;
    }
};

// Waits take no time: the clock moves on by the time asked, unless the wake event is set.
class FakeClock : public Clock {
  public:
    // Fixed starting points make times repeatable. Both clocks move by the same amount in wait and
    // stand still otherwise.
    double now = 1'700'000'000.0;
    double mono = 5000.0;
    std::vector<double> waits;
    // Called before each wait; may set events (a user pressing a button meanwhile).
    std::function<void(double seconds, Event* wake)> on_wait;

    double wall() override { return now; }
    double monotonic() override { return mono; }
    bool wait(Event* wake, double seconds) override {
        // Recorded before anything else, so a wait cut short by its event is listed too, with the
        // full time asked.
        waits.push_back(seconds);
        // Must run before the event is checked: a hook that sets the event makes this same wait
        // return true with the time unmoved. Without it, wait(nullptr, 2) moves both clocks on by
        // 2 and returns false.
        if (on_wait) on_wait(seconds, wake);
        if (wake && wake->is_set()) return true;
        now += seconds;
        mono += seconds;
        return false;
    }
    int count_waits(double seconds) const {
        int n = 0;
        // Exact comparison works because the value is stored just as it was passed, with no
        // arithmetic on it.
        for (double w : waits) n += w == seconds;
        return n;
    }
};

// What the next forecast request meets instead of (or before) a normal answer.
struct SiteEvent {
    enum Kind { Captcha, Auth, Validation, Failure, Drop };
    // The defaults allow short scripts such as {SiteEvent::Captcha}. Text is read for Failure
    // alone, where an empty one becomes "HTTP 500". A Drop with no phrases gives a whole answer,
    // which is how a script puts a later event on the second request.
    SiteEvent(Kind k, std::string t = "", std::set<std::string> d = {})
        : kind(k), text(std::move(t)), dropped(std::move(d)) {}
    Kind kind;
    std::string text;
    std::set<std::string> dropped;  // Drop: phrases left out of this one answer
};

// Direct, per phrase: deterministic figures, phrases it never answers, one-shot events.
class ScriptedSite : public ForecastSite {
  public:
    std::string current_url = TARGET_URL();
    std::string markup = "<html><body>Прогноз бюджета</body></html>";
    std::string token = "token-1";
    std::vector<std::string> endpoint_list = {direct_origin() + "/registered/main.pl"};
    std::set<std::string> never_answered;
    std::deque<SiteEvent> events;
    // Before every forecast request (after the events queue is consulted); may throw.
    std::function<void(const std::vector<std::string>&)> before_request;
    // Filled before the request can be refused by an event or hook, so retries and failures count.
    // The entries of request_regions and tokens_used at the same index belong to the same request.
    std::vector<std::vector<std::string>> requests;
    std::vector<long long> request_regions;  // the region of each request
    // Figures depend on the region too, as Direct's do.
    bool by_region = false;
    std::vector<std::string> tokens_used;
    int validations = 0;
    int csrf_reads = 0;
    // Candidates that answer 404; the order each request was given.
    std::set<std::string> dead;
    std::vector<std::vector<std::string>> orders;
    // Every list with a phrase not validated before is refused, as Direct does when it demands
    // validation.
    bool demands_validation = false;
    std::set<std::string> validated;
    // What answers look like from the request with this number (1-based) on.
    enum class Shape { Forecast, RenamedKey, NoForecast };
    Shape shape = Shape::Forecast;
    std::size_t shape_from = 1;
    // Both ends are included: shape_from 3 with shape_until 4 reshapes the third and fourth
    // requests only.
    std::size_t shape_until = 0;  // last request with the shape; 0: to the end

    static long long shows(const std::string& phrase) {
        unsigned long long h = 1469598103934665603ULL;
        // Xor and multiply per byte, wrapping as unsigned arithmetic does, so a phrase gives the
        // same figure in each run. The unsigned char keeps the bytes of Cyrillic text from turning
        // negative.
        for (unsigned char c : phrase) h = (h ^ c) * 1099511628211ULL;
        // Some phrases get a true zero, which is a value and must not be taken for a missing one.
        // The rest fall between 0 and 99999.
        return h % 7 == 0 ? 0 : static_cast<long long>(h % 100000);
    }
    static long long shows(const std::string& phrase, long long region) {
        // The region becomes part of the hashed text, so the same phrase is hashed differently for
        // each region.
        return shows(phrase + "@" + std::to_string(region));
    }

    std::string url() override { return current_url; }
    std::string content() override { return markup; }
    std::string find_csrf() override {
        // Counted before the check, so a read that fails for an empty token is included.
        ++csrf_reads;
        if (token.empty()) throw AuthRequired("Не удалось получить CSRF token.");
        return token;
    }
    std::vector<std::string> discover_endpoints() override { return endpoint_list; }
    void validate_phrases(const std::string&, const std::vector<std::string>& phrases) override {
        ++validations;
        ++ledger_.validation_posts;
        // Phrases add up over calls; request_forecast looks here when demands_validation is set.
        validated.insert(phrases.begin(), phrases.end());
    }
    ForecastResponse request_forecast(const std::string& tok,
                                      const std::vector<std::string>& phrases, long long region,
                                      const std::string&,
                                      const std::vector<std::string>& endpoints) override {
        // Noted even when every candidate is dead, so this list can be longer than requests.
        orders.push_back(endpoints);
        std::string answering;
        for (const auto& endpoint : endpoints) {
            ++ledger_.forecast_posts;
            // Stops at the first live candidate. With A dead and B live, the ledger gets two posts
            // and A under not_found, and B answers.
            if (!dead.count(endpoint)) {
                answering = endpoint;
                break;
            }
            ledger_.not_found.push_back(endpoint);
        }
        // Also reached with an empty candidate list. It throws before the request is recorded, so
        // requests does not grow and no event is used up.
        if (answering.empty()) throw std::runtime_error("Не удалось получить прогноз: HTTP 404");
        requests.push_back(phrases);
        request_regions.push_back(region);
        tokens_used.push_back(tok);
        // Comes before the event queue, so a request refused here leaves the next scripted event
        // for the one after it.
        if (demands_validation &&
            std::any_of(phrases.begin(), phrases.end(),
                        [this](const std::string& p) { return !validated.count(p); }))
            throw ForecastValidationRequired(
                "Прямой прогноз потребовал предварительную проверку фраз.");
        std::set<std::string> dropped;
        if (!events.empty()) {
            // Copied and removed before the switch can throw, so each event hits one request and
            // the retry meets the next.
            SiteEvent e = events.front();
            events.pop_front();
            switch (e.kind) {
                case SiteEvent::Captcha:
                    throw CaptchaRequired("Яндекс запросил ручную проверку CAPTCHA.", "forecast",
                                          "https://direct.yandex.ru/showcaptcha?x=1");
                case SiteEvent::Auth:
                    throw AuthRequired("Сессия Яндекса требует повторной авторизации.");
                case SiteEvent::Validation:
                    throw ForecastValidationRequired(
                        "Прямой прогноз потребовал предварительную проверку фраз.");
                case SiteEvent::Failure:
                    throw std::runtime_error(e.text.empty() ? "HTTP 500" : e.text);
                case SiteEvent::Drop:
                    dropped = e.dropped;
                    break;
            }
        }
        // Skipped when the event has thrown; with Drop or no event it still runs, and the request
        // is already in requests.
        if (before_request) before_request(phrases);
        // The current request is already counted in size(), which makes the numbers start at 1.
        const bool reshaped =
            requests.size() >= shape_from && (shape_until == 0 || requests.size() <= shape_until);
        const Shape now = reshaped ? shape : Shape::Forecast;
        Json entries = Json::array();
        Json key2phrase = Json::object();
        int n = 0;
        for (const auto& p : phrases) {
            // A left-out phrase is absent from both the entries and key2phrase and takes no key:
            // from a, b, c without b come k0 for a and k1 for c.
            if (never_answered.count(p) || dropped.count(p)) continue;
            const std::string key = "k" + std::to_string(n++);
            entries.push_back(
                {{now == Shape::RenamedKey ? "hash" : "md5", key}, {"shows", by_region ? shows(p, region) : shows(p)}});
            key2phrase[key] = p;
        }
        // Thrown only now because the exception carries the figures built above, but without
        // key2phrase to tie them to phrases.
        if (now == Shape::NoForecast)
            throw ForecastValidationRequired(
                "Прямой прогноз потребовал предварительную проверку фраз.",
                Json{{"data_by_positions", entries}, {"currency", "BYN"}});
        return {answering, Json{{"data_by_positions", entries}, {"key2phrase", key2phrase}}};
    }
};

// Forwards to a site the test owns.
class SiteRef : public ForecastSite {
  public:
    // Lets a run own and destroy its site while the test keeps the real one, with its records, to
    // inspect afterwards.
    explicit SiteRef(ForecastSite& site) : site_(site) {}
    std::string url() override { return site_.url(); }
    std::string content() override { return site_.content(); }
    std::string find_csrf() override { return site_.find_csrf(); }
    std::vector<std::string> discover_endpoints() override { return site_.discover_endpoints(); }
    // Forwarded so that posts are read from the wrapped site's ledger, where they are counted.
    RequestLedger& ledger() override { return site_.ledger(); }
    ForecastResponse request_forecast(const std::string& t, const std::vector<std::string>& p,
                                      long long r, const std::string& period,
                                      const std::vector<std::string>& e) override {
        return site_.request_forecast(t, p, r, period, e);
    }
    void validate_phrases(const std::string& t, const std::vector<std::string>& p) override {
        site_.validate_phrases(t, p);
    }

  private:
    ForecastSite& site_;
};

class FakeSession : public BrowserSession {
  public:
    explicit FakeSession(FakePage& page, int* closes) : page_(page), closes_(closes) {}
    Page& page() override { return page_; }
    // Needs a valid counter, as it is dereferenced without a check. The count lives with the test,
    // so it can be read after the session is gone.
    void close() override { ++*closes_; }
    // Only marks the page closed; a cancel is not counted as a close.
    void cancel() override { page_.closed = true; }

  private:
    FakePage& page_;
    int* closes_;
};

}  // namespace tallyfern::test
