// The protocol end to end: Debian's Chromium through the driver client, against the fake Direct.
// One browser per test process, shared by the cases of the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "collector/browser/playwright.h"
#include "collector/core/config.h"
#include "collector/forecast/forecast.h"
#include "tests/support/fake_direct.h"
#include "tests/support/processes.h"

namespace tallyfern {
namespace {

using test::CsrfPlacement;
using test::FakeDirect;
using test::ForecastReply;
using test::PageMode;

// Reads the CSRF token and the endpoint candidates from a live page, posts phrases through that
// page, and checks both the results and the requests the server received. The browser context and
// its temporary root last for the whole suite, while each case gets its own fake server and data
// directory. A case sets up the fake before it opens the page, since token and candidates come
// from the document as it was served. The page itself may be left over from the previous case, so
// its content means nothing until the case navigates.
class ForecastBrowser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                          ("forecast-browser-" + std::to_string(::getpid())));
        // A process id can be reused, so a directory left by an earlier run is cleared before the
        // browser gets a profile in it.
        std::filesystem::remove_all(*root_);
        std::filesystem::create_directories(*root_);
        LaunchOptions options;
        options.user_data_dir = *root_ / "browser-profile";
        const char* chromium = std::getenv("TALLYFERN_TEST_CHROMIUM");
        // The variable counts only when it is set and not empty; otherwise the system path is
        // used.
        options.executable_path = chromium && *chromium ? chromium : "/usr/bin/chromium";
        options.headless = true;
        // Ownership passes to the raw static pointer, and TearDownTestSuite has to delete it.
        context_ = launch_persistent_context(options).release();
    }

    static void TearDownTestSuite() {
        // The order matters: the browser is closed first, then the process check can succeed, and
        // the profile directory goes last because a running browser would still be using it.
        delete context_;
        context_ = nullptr;
        EXPECT_TRUE(test::wait_until_no_processes_left(root_->string(), 10000))
            << "a driver or browser process outlived the suite";
        std::error_code ec;
        // The error_code overload does not throw, so a file that cannot be removed does not
        // disturb the teardown.
        std::filesystem::remove_all(*root_, ec);
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        // A failed assertion here makes gtest skip the test body, so no case dereferences a null
        // context.
        ASSERT_NE(context_, nullptr);
        // The counter gives home-1, home-2 and so on. With a shared directory, an endpoint saved
        // by one case could become a candidate in the next.
        home_ = *root_ / ("home-" + std::to_string(++counter_));
        std::filesystem::create_directories(home_);
        // The final 1 overwrites the value set by the previous case; with 0 the first home would
        // stay in force for the whole process.
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
        // The fake is constructed anew for each case, so its environment is set again before
        // TARGET_URL() is used.
        fake_.set_env();
        auto pages = context_->pages();
        page_ = pages.empty() ? context_->new_page() : pages.front();
    }

    // Waits until the document is parsed but not for images and the like, which is enough for
    // reading markup and inline scripts.
    void open_target() { page_->goto_(TARGET_URL(), "domcontentloaded", 30000); }

    // Token and candidates as a run takes them from a freshly opened forecast page.
    std::pair<std::string, std::vector<std::string>> token_and_endpoints() {
        open_target();
        // Braced initialisers are evaluated left to right, so a page without a token throws
        // AuthRequired before the endpoints are looked for.
        return {find_csrf(*page_), discover_forecast_endpoints(*page_)};
    }

    static std::filesystem::path* root_;
    static BrowserContext* context_;
    static int counter_;
    std::filesystem::path home_;
    FakeDirect fake_;
    std::shared_ptr<PlaywrightPage> page_;
};

std::filesystem::path* ForecastBrowser::root_ = nullptr;
BrowserContext* ForecastBrowser::context_ = nullptr;
int ForecastBrowser::counter_ = 0;

TEST_F(ForecastBrowser, OpensThePageFindsTheTokenAndTheHandlers) {
    const std::string o = fake_.origin();
    // The same handler is given as a relative and as an absolute address, and again among the
    // inline paths below, to check that it is listed once.
    fake_.set_markup_paths({"/registered/main.markupA1.pl", o + "/registered/main.markupA1.pl"});
    fake_.set_inline_paths({"/registered/main.inlineB2.pl", "/registered/main.markupA1.pl"});
    fake_.set_script_paths({"/registered/main.scriptC3.pl"});
    fake_.set_decoy_script_paths({"/registered/main.decoy.pl"});
    fake_.set_foreign_script_path("/registered/main.foreign.pl");
    update_config([&](Json& c) { c["last_success_endpoint"] = o + "/registered/main.kept.pl"; });

    open_target();
    EXPECT_TRUE(in_direct_work_area(page_->url()));
    std::string markup = safe_page_content(*page_);
    EXPECT_NE(markup.find("Прогноз бюджета"), std::string::npos);
    EXPECT_FALSE(looks_like_challenge(markup, page_->url()));
    EXPECT_EQ(find_csrf(*page_), fake_.csrf_token());
    // The order is part of the check: the kept endpoint, then markup, inline and script finds,
    // then the two fixed paths. markupA1 is offered three times but stays at its first position,
    // and the decoy and foreign paths must not appear.
    EXPECT_EQ(discover_forecast_endpoints(*page_),
              (std::vector<std::string>{
                  o + "/registered/main.kept.pl", o + "/registered/main.markupA1.pl",
                  o + "/registered/main.inlineB2.pl", o + "/registered/main.scriptC3.pl",
                  o + OBSERVED_FORECAST_PATH, o + "/registered/main.pl"}));

    // The other token placements of the page.
    const CsrfPlacement placements[] = {CsrfPlacement::EmptyInput, CsrfPlacement::ScriptOnly,
                                        CsrfPlacement::ValueBeforeName};
    for (auto placement : placements) {
        // A new token for each placement, so a value remembered from the previous load fails the
        // comparison.
        fake_.set_csrf_token("tok-" + std::to_string(static_cast<int>(placement)));
        fake_.set_csrf_placement(placement);
        open_target();
        EXPECT_EQ(find_csrf(*page_), fake_.csrf_token()) << static_cast<int>(placement);
    }
    fake_.set_csrf_placement(CsrfPlacement::None);
    open_target();
    // A page without a token is treated as a missing login, not as an empty token.
    EXPECT_THROW(find_csrf(*page_), AuthRequired);
}

TEST_F(ForecastBrowser, ForecastAnsweredAndParsed) {
    const std::vector<std::string> phrases = {"купить слона", "\"!купить !слона\"", "[слон москва]",
                                              "+на слона -даром", "нет ответа"};
    fake_.set_missing_phrases({"нет ответа"});
    // The figure is sent as a string here, and parse_forecast must still turn it into the number
    // 1200.
    fake_.set_shows_override("[слон москва]", "1200");
    fake_.set_forecast_delay(std::chrono::milliseconds(200));
    auto [token, endpoints] = token_and_endpoints();

    ForecastResponse response = request_forecast(*page_, token, phrases, 213, "year", endpoints);
    // The first candidate answers, so the others are not tried; the single recorded post below
    // confirms it.
    EXPECT_EQ(response.endpoint, endpoints.front());
    ForecastValues values = parse_forecast(response.data, phrases);
    EXPECT_EQ(values["купить слона"], FakeDirect::shows_for("купить слона"));
    EXPECT_EQ(values["\"!купить !слона\""], FakeDirect::shows_for("\"!купить !слона\""));
    EXPECT_EQ(values["[слон москва]"], 1200);
    EXPECT_EQ(values["+на слона -даром"], FakeDirect::shows_for("+на слона -даром"));
    // An unanswered phrase has no value, which keeps it apart from a real figure of 0.
    EXPECT_EQ(values["нет ответа"], std::nullopt);
    // The endpoint that answered is saved in the config, from where discovery puts it ahead of the
    // other candidates.
    EXPECT_EQ(load_config().value("last_success_endpoint", ""), response.endpoint);

    Json summary = response_debug_summary(response.data, phrases, {"нет ответа"});
    // Five phrases were sent and one was left unanswered, which leaves 4.
    EXPECT_EQ(summary["returned_count"], 4);
    EXPECT_EQ(summary["missing_phrases"], Json::array({"нет ответа"}));

    // What Direct saw: the page's cookies, the three headers, the fields in order.
    auto posts = fake_.posts("ajaxDataForNewBudgetForecast");
    // Must be an ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(posts.size(), 1u);
    const auto& post = posts.front();
    EXPECT_NE(post.header("cookie").find(std::string(FakeDirect::SESSION_COOKIE) + "="),
              std::string::npos);
    EXPECT_EQ(post.header("x-requested-with"), "XMLHttpRequest");
    EXPECT_EQ(post.header("accept"), "application/json, text/javascript, */*; q=0.01");
    EXPECT_EQ(post.header("content-type"), "application/x-www-form-urlencoded; charset=UTF-8");
    std::vector<std::string> names;
    for (const auto& field : post.fields) names.push_back(field.first);
    // Comparing whole vectors checks the order and the number of fields as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"csrf_token", "cmd", "advanced_forecast", "period",
                                               "period_num", "phrases", "json_minus_words", "geo",
                                               "unglue", "fixate_stopwords", "currency"}));
    EXPECT_EQ(post.field("phrases"), phrases[0] + "\n" + phrases[1] + "\n" + phrases[2] + "\n" +
                                         phrases[3] + "\n" + phrases[4]);
    EXPECT_EQ(post.field("csrf_token"), fake_.csrf_token());
    EXPECT_EQ(post.field("geo"), "213");
}

TEST_F(ForecastBrowser, ValidationDemandedThenAnswered) {
    const std::vector<std::string> phrases = {"слон", "слон купить"};
    fake_.set_require_validation(true);
    auto [token, endpoints] = token_and_endpoints();
    // The demand has its own exception type, so a caller can validate the phrases and repeat the
    // same request with the same token.
    EXPECT_THROW(request_forecast(*page_, token, phrases, 1, "year", endpoints),
                 ForecastValidationRequired);
    validate_phrases(*page_, token, phrases);
    ForecastResponse response = request_forecast(*page_, token, phrases, 1, "year", endpoints);
    EXPECT_EQ(parse_forecast(response.data, phrases)["слон"], FakeDirect::shows_for("слон"));

    fake_.set_validation_error("Фраза слишком длинная");
    try {
        validate_phrases(*page_, token, {"очень длинная фраза"});
        FAIL();
    } catch (const std::runtime_error& e) {
        // The server's own text is passed on after a fixed prefix.
        EXPECT_STREQ(e.what(), "Яндекс отклонил фразы: Фраза слишком длинная");
    }
}

TEST_F(ForecastBrowser, ChecksAndLoginsEndTheRequestAtOnce) {
    auto [token, endpoints] = token_and_endpoints();
    // With a single candidate, the one-post check below would pass even if the request went on to
    // further endpoints.
    ASSERT_GT(endpoints.size(), 2u);

    struct Case {
        const char* name;
        ForecastReply reply;
        const char* raises;
        // Read only in the CaptchaRequired handler, so the login row's value plays no part.
        std::string url_part;
    };
    // A 429 and a JSON error involve no redirect, so the endpoint itself is reported as the
    // challenge address; the CAPTCHA page reports the address it redirected to.
    const Case cases[] = {
        {"429", ForecastReply::TooManyRequests, "captcha", endpoints.front()},
        {"CAPTCHA page", ForecastReply::Captcha, "captcha", "/showcaptcha?retpath="},
        {"challenge in a JSON error", ForecastReply::ChallengeError, "captcha", endpoints.front()},
        {"login redirect", ForecastReply::LoginRedirect, "auth", ""},
    };
    for (const auto& c : cases) {
        // The post count below is per row, so earlier rows must be forgotten.
        fake_.clear_requests();
        fake_.set_forecast_reply(c.reply);
        std::string raised;
        try {
            request_forecast(*page_, token, {"слон"}, 1, "year", endpoints);
        } catch (const CaptchaRequired& e) {
            raised = "captcha";
            EXPECT_EQ(e.stage, "forecast") << c.name;
            EXPECT_NE(e.challenge_url.find(c.url_part), std::string::npos)
                << c.name << ": " << e.challenge_url;
        } catch (const AuthRequired&) {
            raised = "auth";
        }
        // If nothing was thrown, raised is still empty and the comparison fails.
        EXPECT_EQ(raised, c.raises) << c.name;
        EXPECT_EQ(fake_.posts("ajaxDataForNewBudgetForecast").size(), 1u) << c.name;
    }

    // The forecast page itself behind a check or a login.
    fake_.set_page_mode(PageMode::Captcha);
    open_target();
    EXPECT_TRUE(looks_like_challenge(safe_page_content(*page_), page_->url()));
    EXPECT_FALSE(in_direct_work_area(page_->url()));
    fake_.set_page_mode(PageMode::Login);
    open_target();
    EXPECT_TRUE(looks_like_login(safe_page_content(*page_), page_->url()));
    EXPECT_THROW(find_csrf(*page_), AuthRequired);
}

TEST_F(ForecastBrowser, EveryCandidateAnsweringMarkupReportsTheLastFive) {
    const std::string o = fake_.origin();
    fake_.set_markup_paths({"/registered/main.m1.pl", "/registered/main.m2.pl"});
    fake_.set_inline_paths({"/registered/main.m3.pl"});
    fake_.set_script_paths({"/registered/main.m4.pl"});
    fake_.set_forecast_reply(ForecastReply::Markup);
    // A reply set for one path overrides the standing one, so this candidate alone fails with a
    // status instead of markup.
    fake_.set_forecast_reply("/registered/main.pl", ForecastReply::ServerError);
    auto [token, endpoints] = token_and_endpoints();
    ASSERT_EQ(endpoints.size(), 6u);
    try {
        request_forecast(*page_, token, {"слон"}, 1, "year", endpoints);
        FAIL();
    } catch (const ForecastValidationRequired&) {
        // Handlers are tried in order, so a validation demand is caught here before the general
        // handler could take it.
        FAIL();
    } catch (const std::runtime_error& e) {
        const std::string markup = ": не JSON (text/html; charset=utf-8)";
        // Six candidates fail but the message keeps the last five, so m1 is absent and the list
        // starts at m2.
        EXPECT_EQ(std::string(e.what()),
                  "Не удалось получить прогноз: " + o + "/registered/main.m2.pl" + markup + " | " +
                      o + "/registered/main.m3.pl" + markup + " | " + o + "/registered/main.m4.pl" +
                      markup + " | " + o + OBSERVED_FORECAST_PATH + markup + " | " + o +
                      "/registered/main.pl: HTTP 500");
    }
    EXPECT_EQ(fake_.posts("ajaxDataForNewBudgetForecast").size(), 6u);
}

TEST_F(ForecastBrowser, NavigatingAndClosedPages) {
    fake_.set_page_keeps_navigating(true);
    // "commit" returns once the navigation has started loading; a page that keeps replacing itself
    // might not reach a later state.
    page_->goto_(TARGET_URL(), "commit", 30000);
    // Content either never settles (empty after the retries) or is caught between two loads;
    // what matters is that neither throws nor hangs.
    const std::string content = safe_page_content(*page_);
    EXPECT_TRUE(content.empty() || content.find("location.replace") != std::string::npos)
        << content;
    // Switched off before the next goto_, which waits for a document to finish parsing.
    fake_.set_page_keeps_navigating(false);

    // A second page is closed instead of page_, because page_ belongs to the shared context and
    // later cases may pick it up.
    auto other = context_->new_page();
    other->goto_(TARGET_URL(), "domcontentloaded", 30000);
    other->close();
    try {
        safe_page_content(*other);
        FAIL() << "a closed page must fail";
    } catch (const PageError& e) {
        EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
    }
    EXPECT_THROW(find_csrf(*other), PageError);
    // Unlike the token search, discovery does not throw on a closed page: it falls back to the two
    // fixed candidates. No forecast has succeeded in this case, so the config adds none.
    EXPECT_EQ(discover_forecast_endpoints(*other).size(), 2u);
}

}  // namespace
}  // namespace tallyfern
