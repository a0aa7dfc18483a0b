// The forecast posts and script fetches of a run's page against the fake Direct, through a real
// browser session: a full-size batch goes through, and a post or fetch that fails or never
// answers costs a bounded time and reads as a temporary failure.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>

#include "collector/browser/session.h"
#include "collector/forecast/forecast.h"
#include "tests/browser/browser_fixture.h"
#include "tests/support/fake_direct.h"

namespace tallyfern::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The run's page with shorter limits in its scripts (60 s per post, 30 s per script fetch), so
// that the scripts' own abort can be watched in a test. Everything else goes straight through.
class ShortLimitPage : public Page {
  public:
    // Keeps a reference only, so the wrapped page has to outlive this object.
    explicit ShortLimitPage(Page& page) : page_(page) {}
    // Counts the limits replaced so far. The tests check it, because a script without these
    // literals would run unchanged and the test would not be watching a shortened limit.
    int shortened = 0;

    std::string url() override { return page_.url(); }
    std::string content() override { return page_.content(); }
    Json evaluate(const std::string& source, const Json& arg = nullptr) override {
        std::string text = source;
        // 60000 ms becomes 1500 and 30000 ms becomes 1000. The match is on plain text and takes
        // the first occurrence of each number in a script, so a limit written in another way, or
        // passed through arg, stays as it is.
        for (auto [from, to] : {std::pair{"60000", "1500"}, std::pair{"30000", "1000"}}) {
            if (auto at = text.find(from); at != std::string::npos) {
                text.replace(at, std::string(from).size(), to);
                ++shortened;
            }
        }
        return page_.evaluate(text, arg);
    }
    void goto_(const std::string& url, const std::string& wait_until = "domcontentloaded",
               std::optional<double> timeout_ms = std::nullopt) override {
        page_.goto_(url, wait_until, timeout_ms);
    }
    void wait_for_timeout(double ms) override { page_.wait_for_timeout(ms); }
    void bring_to_front() override { page_.bring_to_front(); }
    bool is_closed() override { return page_.is_closed(); }
    int query_count(const std::string& selector) override { return page_.query_count(selector); }
    std::string input_value(const std::string& s, std::optional<double> t) override {
        return page_.input_value(s, t);
    }
    std::string inner_text(const std::string& s, std::optional<double> t) override {
        return page_.inner_text(s, t);
    }
    std::optional<std::string> get_attribute(const std::string& s, const std::string& name,
                                             std::optional<double> t) override {
        return page_.get_attribute(s, name, t);
    }
    bool is_visible(const std::string& s) override { return page_.is_visible(s); }
    void fill(const std::string& s, const std::string& v, std::optional<double> t) override {
        page_.fill(s, v, t);
    }
    void click(const std::string& s, std::optional<double> t) override { page_.click(s, t); }
    void scroll_into_view_if_needed(const std::string& s, std::optional<double> t) override {
        page_.scroll_into_view_if_needed(s, t);
    }

  private:
    Page& page_;
};

// A port that takes connections and never answers on them.
class SilentPort {
  public:
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in the zeroed address is 0, so bind picks a free one and getsockname reads it
        // back. After listen the kernel completes connections by itself, up to the backlog. Since
        // accept is not called, a client connects, sends its request and waits.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("silent port: cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { close(fd_); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Each test gets a fake Direct and a real headless browser session. The fake's environment
// variables are set before the session is launched and before a test asks for the forecast page's
// address.
class FormPosts : public BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        fake_ = std::make_unique<FakeDirect>();
        fake_->set_env();
        session_ = launch_browser_session(headless_options());
    }
    void TearDown() override {
        // The browser goes first, which ends its connections before the server is destroyed. The
        // base TearDown has to come last: it waits for processes on the profile and deletes the
        // folder.
        session_.reset();
        fake_.reset();
        // These also cover the origin that a test has set by hand, so nothing carries over to the
        // next test in the same process.
        for (const char* name :
             {"TALLYFERN_DIRECT_ORIGIN", "TALLYFERN_ACCOUNT_ORIGIN", "TALLYFERN_YANDEX_DOMAIN"}) {
            unsetenv(name);
        }
        BrowserTest::TearDown();
    }
    Page& page() { return session_->page(); }
    // Token and candidates as the run takes them from the forecast page.
    std::pair<std::string, std::vector<std::string>> open_forecast_page() {
        // The token and the endpoints are both read from the loaded page, so the navigation has to
        // come first.
        page().goto_(TARGET_URL(), "domcontentloaded", 30000);
        return {find_csrf(page()), discover_forecast_endpoints(page())};
    }

    std::unique_ptr<FakeDirect> fake_;
    std::unique_ptr<BrowserSession> session_;
};

// 200 mode queries of every form whose joined text is exactly `chars` code points.
std::vector<std::string> full_batch(std::size_t chars) {
    const char* forms[] = {"слон %", "\"!слон %\"", "[слон %]", "+слон -даром %"};
    std::vector<std::string> out;
    // Joining 200 phrases takes 199 separators. For 3900 characters 3701 remain: 18 for each
    // phrase and one more for the first 101. Padding only lengthens, so the share must not be
    // below the longest unpadded phrase, which is 16 code points for "+слон -даром 199".
    std::size_t letters = chars - 199;
    for (std::size_t i = 0; i < 200; ++i) {
        std::string phrase = forms[i % 4];
        // The index makes each phrase of the batch different.
        phrase.replace(phrase.find('%'), 1, std::to_string(i));
        std::size_t length = 0;
        // Counts code points by skipping UTF-8 continuation bytes, whose top two bits are 10.
        // "слон 0" has 10 bytes and counts as 6.
        for (unsigned char c : phrase) length += (c & 0xC0) != 0x80;
        const std::size_t want = letters / 200 + (i < letters % 200 ? 1 : 0);
        const bool closing = phrase.back() == '"' || phrase.back() == ']';
        // The padding goes in front of a closing quote or bracket, so the operator still encloses
        // the whole phrase. "ё" is two bytes but one code point, which is why length grows by 1.
        // "[слон 2]" has 8 code points and gets 11 letters to reach 19.
        for (; length < want; ++length) phrase.insert(phrase.size() - (closing ? 1 : 0), "ё");
        out.push_back(phrase);
    }
    return out;
}

TEST_F(FormPosts, AFullSizeBatchGoesThroughEndToEnd) {
    const auto phrases = full_batch(3900);
    // Counted again from the finished phrases, starting with the 199 separators, so a mistake in
    // the builder's arithmetic shows up here and not as a puzzling answer later.
    std::size_t chars = phrases.size() - 1;
    for (const auto& p : phrases) {
        for (unsigned char c : p) chars += (c & 0xC0) != 0x80;
    }
    ASSERT_EQ(chars, 3900u);
    fake_->set_shows_by_region(true);
    fake_->set_require_validation(true);
    auto [token, endpoints] = open_forecast_page();

    // As a run does it: the forecast demands validation, then answers the whole batch.
    EXPECT_THROW(request_forecast(page(), token, phrases, 213, "year", endpoints),
                 ForecastValidationRequired);
    validate_phrases(page(), token, phrases);
    // The same token, phrases and region as in the refused call; only the validation in between is
    // new.
    ForecastResponse response = request_forecast(page(), token, phrases, 213, "year", endpoints);
    ForecastValues values = parse_forecast(response.data, phrases);
    ASSERT_EQ(values.size(), 200u);
    int zeros = 0;
    for (const auto& phrase : phrases) {
        EXPECT_EQ(values[phrase], FakeDirect::shows_for(phrase, 213)) << phrase;
        zeros += values[phrase] == 0;
    }
    // Without a zero in the batch the test would not show that a figure of 0 is kept as a figure
    // and not taken for a missing phrase.
    EXPECT_GT(zeros, 0) << "some figures are 0";
    EXPECT_TRUE(fake_->rejections().empty()) << fake_->rejections().front();
    const auto batches = fake_->forecast_batches();
    ASSERT_FALSE(batches.empty());
    // The last forecast post carried the whole batch in its original order, so it was not split.
    EXPECT_EQ(batches.back(), phrases);
    EXPECT_GT(fake_->posts("ajaxDataForNewBudgetForecast").back().body.size(), 8192u)
        << "more than cpp-httplib takes without a content reader";
}

TEST_F(FormPosts, APostThatFailsOrNeverAnswersIsATemporaryFailure) {
    auto [token, endpoints] = open_forecast_page();
    // One candidate is passed to the forecast request, so its message names one endpoint and
    // carries one error.
    const std::string endpoint = fake_->origin() + "/registered/main.pl";
    ShortLimitPage limited(page());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string token;
        std::string error;  // the candidate's error text
    };
    // Each case prepares the fake, then posts with its token. The first one expects the text "60
    // с" although the limit is cut to 1.5 s, because ShortLimitPage changes the number in
    // milliseconds and not the wording.
    const Case cases[] = {
        {"a post held past its limit", [&] { fake_->set_hold_forecast_posts(true); }, token,
         "Нет ответа за 60 с"},
        {"a dropped connection", [&] { fake_->set_forecast_reply(ForecastReply::DropConnection); },
         token, "Failed to fetch"},
        {"a login page without CORS headers",
         [&] {
             fake_->set_account_cors(false);
             fake_->set_forecast_reply(ForecastReply::LoginRedirect);
         },
         token, "Failed to fetch"},
        {"a stale token", [] {}, "old-token", "HTTP 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto start = Clock::now();
        std::string message;
        // The three specific exceptions are caught before std::runtime_error, so that none of them
        // can pass for a temporary failure if it derives from that class.
        try {
            request_forecast(limited, c.token, {"слон"}, 213, "year", {endpoint});
            ADD_FAILURE() << "a forecast came back";
        } catch (const CaptchaRequired& e) {
            ADD_FAILURE() << "taken for a check: " << e.what();
        } catch (const AuthRequired& e) {
            ADD_FAILURE() << "taken for a login: " << e.what();
        } catch (const ForecastValidationRequired& e) {
            ADD_FAILURE() << "taken for validation: " << e.what();
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // Leaves ample room above the 1.5 s limit and is still far below the unshortened 60 s.
        EXPECT_LT(seconds_since(start), 10.0);
        EXPECT_EQ(message.rfind("Не удалось получить прогноз: " + endpoint + ": ", 0), 0u)
            << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
        // Back to the fake's normal behaviour, so the next case fails for its own reason. The
        // stale token case depends on this, as it arranges nothing itself.
        fake_->set_hold_forecast_posts(false);
        fake_->set_forecast_reply(ForecastReply::Forecast);
        fake_->set_account_cors(true);
    }
    // At least one limit was shortened for each of the four cases.
    EXPECT_GE(limited.shortened, 4);
    // One post for each case: a temporary failure is not repeated inside request_forecast.
    EXPECT_EQ(fake_->forecast_post_count(), 4u);

    // With the limits as they are, a stop reaches a held post at once.
    fake_->set_hold_forecast_posts(true);
    // post_form blocks until the post ends, so it runs on another thread and this one is free to
    // cancel. It uses the page itself and not the wrapper, which leaves the 60 s limit in place
    // and the cancel as the only quick way out.
    auto posting = std::async(std::launch::async, [&] {
        post_form(page(), endpoint, forecast_form(token, {"слон"}, 213, "year"), "forecast");
    });
    // Cancelling before the server holds the post would test a request that was perhaps never
    // sent.
    ASSERT_TRUE(fake_->wait_for_held_posts(1, std::chrono::seconds(10)));
    const auto stopped = Clock::now();
    session_->cancel();
    // get has no time limit, so the wait checks first that the post has ended.
    ASSERT_EQ(posting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // get rethrows here what post_form threw on the other thread.
    EXPECT_THROW(posting.get(), PageCancelled);
    EXPECT_LT(seconds_since(stopped), 1.0);
    session_->close();
}

TEST_F(FormPosts, AScriptFetchThatNeverAnswersIsSkipped) {
    // The Direct origin takes connections and never answers; the page names two of its scripts
    // (never run by the page itself: they are not JavaScript).
    SilentPort silent;
    LocalSite site({{"/",
                     "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                     "<script type=\"text/plain\" src=\"" +
                         silent.origin() +
                         "/static/a.js\"></script>"
                         "<script type=\"text/plain\" src=\"" +
                         silent.origin() + "/static/b.js\"></script></body></html>"}});
    // The page comes from the local site, as the silent origin could not deliver one. Only its
    // scripts point there.
    page().goto_(site.url("/"), "domcontentloaded", 10000);
    // Replaces the fake's origin set by the fixture, and has to happen before the endpoints are
    // looked up.
    setenv("TALLYFERN_DIRECT_ORIGIN", silent.origin().c_str(), 1);
    ShortLimitPage limited(page());
    const auto start = Clock::now();
    // With neither script readable, two fixed paths on the Direct origin remain, and their order
    // counts in the comparison.
    EXPECT_EQ(discover_forecast_endpoints(limited),
              (std::vector<std::string>{silent.origin() + OBSERVED_FORECAST_PATH,
                                        silent.origin() + "/registered/main.pl"}));
    EXPECT_EQ(limited.shortened, 2) << "both fetches ran with the script's own limit";
    // Two fetches of at most 1 s each take about 2 s even one after the other; with the script's
    // own 30 s a single one would already exceed this bound.
    EXPECT_LT(seconds_since(start), 8.0);
}

}  // namespace
}  // namespace tallyfern::test
