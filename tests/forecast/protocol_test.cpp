// The page operations of the protocol against a scripted page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "collector/core/config.h"
#include "collector/forecast/forecast.h"
#include "tests/support/fake_page.h"

namespace tallyfern {
namespace {

using test::FakePage;

// The markup tests expect a retry both for this text and for "Frame is NAVIGATING to another
// document". What the two share, apart from letter case, is the words "is navigating", so the
// match has to ignore case and cannot rely on the whole sentence.
constexpr const char* NAVIGATING =
    "Unable to retrieve content because the page is navigating and changing the content.";
// Expected endpoints are built on this constant and compared as whole strings. That holds only
// while the code under test uses the same origin, which is why SetUp clears the environment
// overrides.
const std::string ORIGIN = "https://direct.yandex.ru";

// One scripted reply to a form post. A non-empty throws wins over the other members, so cases that
// use it fill them with 0 and empty strings that are not looked at.
struct Answer {
    // Declaring the constructor below stops the compiler from supplying a default one, so it is
    // asked for here; it yields status 200 and empty strings.
    Answer() = default;
    // Lets the tables write {200, "text/html", "body", ""} and leave out the error text. The last
    // four parameters are all strings, so swapped arguments still compile; the order is content
    // type, body, final address, error.
    Answer(int status_, std::string content_type_, std::string body_, std::string url_,
           std::string throws_ = "")
        : status(status_),
          content_type(std::move(content_type_)),
          body(std::move(body_)),
          url(std::move(url_)),
          throws(std::move(throws_)) {}
    int status = 200;
    std::string content_type;
    std::string body;
    std::string url;     // final address; "" = the requested one
    std::string throws;  // a page error instead of an answer
};

// GoogleTest builds a new fixture object for each test, so the page script and the recorded posts
// start out empty. The configuration lives on disk instead, and is reset by recreating the folder.
class ForecastPage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Overrides left in the shell that starts the tests would reach the code under test
        // through the process environment and could move the addresses away from ORIGIN.
        unsetenv("TALLYFERN_DIRECT_ORIGIN");
        unsetenv("TALLYFERN_ACCOUNT_ORIGIN");
        unsetenv("TALLYFERN_YANDEX_DOMAIN");
        // The process id keeps test processes running side by side out of each other's folder.
        // Tests within one process share the name one after another, hence the wipe in both SetUp
        // and TearDown.
        home_ = std::filesystem::temp_directory_path() /
                ("forecast-page-" + std::to_string(::getpid()));
        // Process ids are reused, so a run that died before TearDown may have left a folder of
        // this name. A last_success_endpoint surviving in it would put an extra entry at the head
        // of the discovery results.
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        // The final 1 replaces a value that is already set, so the tests do not write into the
        // real user's configuration. setenv copies the string, so home_ need not outlive the call.
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Answers every form post by its address; records the posts.
    void answer_posts(std::map<std::string, Answer> answers) {
        // The map is captured by value because the hook runs long after answer_posts has returned.
        // Calling answer_posts again replaces the script but leaves the recorded posts, so a test
        // that counts per step has to clear posted_ itself.
        page_.on_evaluate = [this, answers](const std::string&, const Json& arg) -> Json {
            // A form post is told from other evaluations by its argument: an object with a
            // "fields" member. Anything else gets a JSON null.
            if (!arg.is_object() || !arg.contains("fields")) return nullptr;
            std::string url = arg["url"];
            // Recording comes before the lookup and the throws below, so posted_ counts attempts,
            // including those that end in an error.
            posted_.push_back(url);
            posted_fields_.push_back(arg["fields"]);
            auto it = answers.find(url);
            // An address missing from the map behaves like a network failure, so tests list just
            // the candidates whose answer matters.
            if (it == answers.end()) throw PageError("TypeError: Failed to fetch");
            const Answer& a = it->second;
            if (!a.throws.empty()) throw PageError(a.throws);
            return Json{{"status", a.status},
                        {"content_type", a.content_type},
                        {"body", a.body},
                        {"url", a.url.empty() ? url : a.url}};
        };
    }

    std::filesystem::path home_;
    FakePage page_;
    // Entry i here and entry i of posted_fields_ belong to the same post. ForecastFailures clears
    // only this list between steps, so the two no longer line up there; it reads nothing but the
    // size.
    std::vector<std::string> posted_;
    std::vector<Json> posted_fields_;
};

// Carries the two key maps besides data_by_positions because ForecastFailures shows that
// data_by_positions alone is not taken for a forecast.
const std::string FORECAST_BODY =
    R"({"data_by_positions":[{"md5":"k","shows":5}],"key2phrase":{"k":"слон"},"phrase2key":{}})";

// Two queued errors use up the first two reads and the third returns the markup. Each failed read
// is followed by one wait of 250, the default pause.
TEST_F(ForecastPage, MarkupReadRetriesWhileNavigating) {
    page_.markup = "<html>ready</html>";
    page_.content_errors = {NAVIGATING, "Frame is NAVIGATING to another document"};
    EXPECT_EQ(safe_page_content(page_), "<html>ready</html>");
    EXPECT_EQ(page_.waits, (std::vector<double>{250, 250}));
}

// The default is 12 reads with a pause between them, so 11 waits: there is none after the last
// read. Running out of attempts gives an empty string instead of an exception, and callers have to
// treat "" as markup that could not be read.
TEST_F(ForecastPage, MarkupOfAPageThatKeepsNavigatingIsEmpty) {
    page_.content_errors.assign(12, NAVIGATING);
    page_.wait_error = "waiting failed too";  // a failing wait is ignored
    page_.markup = "never read";
    EXPECT_EQ(safe_page_content(page_), "");
    EXPECT_EQ(page_.count_calls("content"), 12);
    EXPECT_EQ(page_.waits.size(), 11u);

    FakePage once;
    once.content_errors = {NAVIGATING};
    EXPECT_EQ(safe_page_content(once, 0, 100), "");  // at least one attempt
    EXPECT_EQ(once.count_calls("content"), 1);
}

// Only navigation errors are worth another try. A closed page or a destroyed context goes straight
// to the caller, and the empty list of waits shows that no retry was started.
TEST_F(ForecastPage, OtherPageErrorsFailAtOnce) {
    page_.closed = true;
    EXPECT_THROW(safe_page_content(page_), PageError);
    EXPECT_TRUE(page_.waits.empty());

    FakePage other;
    other.content_errors = {"Execution context was destroyed"};
    EXPECT_THROW(safe_page_content(other), PageError);
}

// Input and markup hold different tokens, so the result tells which source won. Two inputs match
// the selector and the first one is read; the count of 0 for "content" shows that the markup is
// left alone once an input has given a value.
TEST_F(ForecastPage, CsrfFromTheInputWithItsTimeLimit) {
    const std::string input = "input[name=\"csrf_token\"]";
    page_.counts[input] = 2;
    page_.values[input + " >> nth=0"] = "from-input";
    page_.markup = R"(<script>csrf_token = "from-markup"</script>)";
    EXPECT_EQ(find_csrf(page_), "from-input");
    // The fake page logs calls as text: operation, selector, then the time limit of 3000. Changing
    // the limit or the way the first match is picked breaks this line even though the token stays
    // the same.
    EXPECT_EQ(page_.count_calls("input_value " + input + " >> nth=0 3000"), 1);
    EXPECT_EQ(page_.count_calls("content"), 0);
}

// The steps build on each other: each changes one thing on the same page and keeps the rest.
// Together they walk through an empty input, a failing input, markup without a token and a markup
// read that fails.
TEST_F(ForecastPage, CsrfFallsBackToTheMarkup) {
    const std::string input = "input[name=\"csrf_token\"]";
    // value stands before name here, so a search that expects the name attribute first would miss
    // this token.
    page_.markup = R"(<input value="v-1" name="csrf_token">)";

    page_.counts[input] = 1;  // present but empty
    EXPECT_EQ(find_csrf(page_), "v-1");

    page_.failing[input] = "Timeout 3000ms exceeded.";  // a failing input read is ignored
    EXPECT_EQ(find_csrf(page_), "v-1");

    // With the input still failing, no source is left. The absence of a token is reported as a
    // need to log in, not as an empty string that would be posted as a token.
    page_.markup = "<html>login required</html>";
    try {
        find_csrf(page_);
        FAIL() << "no token must raise";
    } catch (const AuthRequired& e) {
        EXPECT_STREQ(e.what(),
                     "Не удалось получить CSRF token. Возможно, требуется повторная ручная "
                     "авторизация.");
    }

    // A closed page must not be mistaken for a lost login: failures of the input lookup are
    // swallowed, but the PageError of the markup read passes through unchanged.
    page_.closed = true;  // the markup read's own errors propagate
    EXPECT_THROW(find_csrf(page_), PageError);
}

// A page whose scripts answer the three discovery evaluations.
struct ScriptedScripts {
    std::string inline_text;
    std::vector<std::string> sources;
    std::map<std::string, std::string> bodies;  // fetched script texts; absent: fetch fails
    bool inline_fails = false;
    bool sources_fail = false;
    std::vector<std::string> fetched;

    // Tells the evaluations apart in a fixed order: a string argument is the fetch of one script,
    // a source mentioning textContent asks for the inline text, and whatever remains is taken as
    // the request for the script addresses. If the discovery code stopped using textContent, it
    // would be handed the address list instead.
    Json operator()(const std::string& source, const Json& arg) {
        if (arg.is_string()) {
            // Recorded before the lookup, so scripts whose fetch fails are listed too.
            fetched.push_back(arg);
            auto it = bodies.find(arg);
            if (it == bodies.end()) throw PageError("TypeError: Failed to fetch");
            return it->second;
        }
        if (source.find("textContent") != std::string::npos) {
            if (inline_fails) throw PageError("Execution context was destroyed");
            return inline_text;
        }
        if (sources_fail) throw PageError("Execution context was destroyed");
        return sources;
    }
};

// Fixes the order of the result: remembered endpoint, markup, inline scripts, external scripts,
// then the two built-in paths. An endpoint found again later keeps its first place.
TEST_F(ForecastPage, DiscoveryOrderAndSources) {
    update_config([](Json& c) { c["last_success_endpoint"] = ORIGIN + "/registered/main.mem.pl"; });
    // main.mark.pl appears as a full address and as a bare path, and main.mem.pl is already known
    // from the configuration. Bare paths are completed with the origin before comparing, so this
    // markup adds just one entry.
    page_.markup = "<a href=\"" + ORIGIN +
                   "/registered/main.mark.pl\"></a> /registered/main.mark.pl "
                   "/registered/main.mem.pl";
    // std::function copies its callable. Holding the script through a shared_ptr makes the hook
    // and the test look at the same object, so fetched can be inspected afterwards.
    auto scripts = std::make_shared<ScriptedScripts>();
    scripts->inline_text = "var h = '/registered/main.inl.pl';";
    // Of six sources, the foreign host and the empty address are dropped before fetching.
    // broken.js has no body and fails, yet b.js after it is still read.
    scripts->sources = {
        ORIGIN + "/s/app.js",    "https://cdn.other.example/x.js", "",
        ORIGIN + "/s/vendor.js", ORIGIN + "/s/broken.js",          ORIGIN + "/s/b.js"};
    // An endpoint in an external script counts only if the script also names the forecast command,
    // so main.vendor.pl is ignored. b.js names it but repeats main.inl.pl and adds nothing.
    scripts->bodies = {
        {ORIGIN + "/s/app.js", "cmd:'ajaxDataForNewBudgetForecast',u:'/registered/main.ext.pl'"},
        {ORIGIN + "/s/vendor.js", "u:'/registered/main.vendor.pl'"},  // no forecast command
        {ORIGIN + "/s/b.js", "ajaxDataForNewBudgetForecast /registered/main.inl.pl"},
    };
    page_.on_evaluate = [scripts](const std::string& s, const Json& a) { return (*scripts)(s, a); };

    RequestLedger ledger;
    EXPECT_EQ(discover_forecast_endpoints(page_, &ledger),
              (std::vector<std::string>{
                  ORIGIN + "/registered/main.mem.pl", ORIGIN + "/registered/main.mark.pl",
                  ORIGIN + "/registered/main.inl.pl", ORIGIN + "/registered/main.ext.pl",
                  ORIGIN + OBSERVED_FORECAST_PATH, ORIGIN + "/registered/main.pl"}));
    // Every script fetched is a request to Direct, the broken one included.
    EXPECT_EQ(ledger.page_loads, 4);
    // Only scripts of the Direct origin are fetched.
    EXPECT_EQ(scripts->fetched,
              (std::vector<std::string>{ORIGIN + "/s/app.js", ORIGIN + "/s/vendor.js",
                                        ORIGIN + "/s/broken.js", ORIGIN + "/s/b.js"}));
}

TEST_F(ForecastPage, DiscoveryFetchesAtMostEightyScripts) {
    auto scripts = std::make_shared<ScriptedScripts>();
    for (int i = 0; i < 85; ++i) {
        std::string address = ORIGIN + "/s/" + std::to_string(i) + ".js";
        scripts->sources.push_back(address);
        scripts->bodies[address] =
            "ajaxDataForNewBudgetForecast /registered/main.s" + std::to_string(i) + ".pl";
    }
    page_.on_evaluate = [scripts](const std::string& s, const Json& a) { return (*scripts)(s, a); };
    auto list = discover_forecast_endpoints(page_);
    EXPECT_EQ(scripts->fetched.size(), 80u);
    EXPECT_EQ(list.size(), 82u);
    EXPECT_EQ(list[79], ORIGIN + "/registered/main.s79.pl");
}

// Markup, inline text and script list all fail here, and none of the failures stops the next step
// or reaches the caller. What remains does not depend on the page.
TEST_F(ForecastPage, DiscoveryStepsFailOnTheirOwn) {
    // A remembered endpoint equal to the observed path is listed once, first.
    update_config([](Json& c) { c["last_success_endpoint"] = ORIGIN + OBSERVED_FORECAST_PATH; });
    page_.content_errors.assign(12, NAVIGATING);  // markup unreadable: ""
    auto scripts = std::make_shared<ScriptedScripts>();
    scripts->inline_fails = true;
    scripts->sources_fail = true;
    page_.on_evaluate = [scripts](const std::string& s, const Json& a) { return (*scripts)(s, a); };
    EXPECT_EQ(discover_forecast_endpoints(page_),
              (std::vector<std::string>{ORIGIN + OBSERVED_FORECAST_PATH,
                                        ORIGIN + "/registered/main.pl"}));

    FakePage closed;
    closed.closed = true;
    // Even a closed page gives no exception. The endpoint remembered above is still in the
    // configuration and equals the observed path, so the count stays at two.
    EXPECT_EQ(discover_forecast_endpoints(closed).size(), 2u);
}

TEST_F(ForecastPage, PostFormSendsFieldsInOrderAndTestsEveryAnswer) {
    const std::string url = ORIGIN + "/registered/main.pl";
    answer_posts({{url, {200, "application/json", "{}", ""}}});
    // The repeated name b and the unsorted order are deliberate: fields must travel as a list of
    // pairs, since a JSON object would merge the two b entries and lose the order.
    FormFields fields = {{"b", "2"}, {"a", "1 2"}, {"b", "3"}};
    PostResult result = post_form(page_, url, fields);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.final_url, url);
    EXPECT_EQ(posted_fields_.at(0), Json::parse(R"([["b","2"],["a","1 2"],["b","3"]])"));

    struct Case {
        const char* name;
        Answer answer;
        const char* raises;  // "captcha", "auth" or ""
    };
    // Captcha signs are judged before login signs, in the body as well as in the final address.
    // The login words count inside JSON too, and in lower case. A plain 500 raises nothing,
    // because judging the status is left to the callers of post_form.
    const Case cases[] = {
        {"captcha in the body", {200, "text/html", "<div class=smartcaptcha>", ""}, "captcha"},
        {"captcha only in the final address",
         {200, "text/html", "", ORIGIN + "/showcaptcha?r=1"},
         "captcha"},
        {"both: the check wins", {200, "text/html", "Войти в аккаунт captcha", ""}, "captcha"},
        {"login page", {200, "text/html", "", "https://passport.yandex.ru/auth?retpath=x"}, "auth"},
        {"a forecast that echoes a marker",
         {200, "application/json", R"({"key2phrase":{"k":"войти в аккаунт"}})", ""},
         "auth"},
        {"plain error", {500, "text/html", "Internal error", ""}, ""},
    };
    for (const auto& c : cases) {
        answer_posts({{url, c.answer}});
        std::string raised;
        try {
            post_form(page_, url, fields, "validation");
        } catch (const CaptchaRequired& e) {
            raised = "captcha";
            EXPECT_EQ(e.stage, "validation") << c.name;
            // The address reported for the manual check is the one the answer ended on, or the
            // requested one if there was no redirect.
            EXPECT_EQ(e.challenge_url, c.answer.url.empty() ? url : c.answer.url) << c.name;
            EXPECT_STREQ(e.what(), "Яндекс запросил ручную проверку CAPTCHA / антибот-проверку.");
        } catch (const AuthRequired& e) {
            raised = "auth";
            EXPECT_STREQ(e.what(), "Сессия Яндекса требует повторной авторизации.");
        }
        EXPECT_EQ(raised, c.raises) << c.name;
    }

    // Without a stage argument the exception carries "request"; an empty stage given to the
    // exception itself turns into "unknown".
    answer_posts({{url, {200, "text/html", "captcha", ""}}});
    try {
        post_form(page_, url, fields);
    } catch (const CaptchaRequired& e) {
        EXPECT_EQ(e.stage, "request");
    }
    EXPECT_EQ(CaptchaRequired("m", "").stage, "unknown");
}

TEST_F(ForecastPage, ValidationFormAndRefusals) {
    const std::string url = ORIGIN + "/registered/main.pl";
    answer_posts({{url, {200, "application/json", R"({"success":1})", ""}}});
    RequestLedger ledger;
    validate_phrases(page_, "tok", {"a b", "\"c\""}, &ledger);
    EXPECT_EQ(ledger.validation_posts, 1);
    // The raw string keeps the backslashes for the JSON parser, so the expected phrases value has
    // a real line break between a b and "c". Quotes inside a phrase are sent as they are.
    EXPECT_EQ(posted_fields_.at(0),
              Json::parse(R"([["csrf_token","tok"],["cmd","ajaxValidatePhrasesForForecast"],
                              ["phrases","a b\n\"c\""],["json_minus_words","[]"]])"));

    struct Case {
        Answer answer;
        const char* message;  // "" = accepted
    };
    // Statuses 400 and 503 are refused while 302 passes. Only a JSON object with a non-empty error
    // refuses the phrases; HTML, an empty body or an array is accepted. A structured error is
    // printed in Python style: true becomes True, null becomes None, 1.0 keeps its fraction, and
    // text containing an apostrophe gets double quotes.
    const Case cases[] = {
        {{400, "text/html", "bad", ""}, "Проверка фраз: HTTP 400"},
        {{503, "text/html", "", ""}, "Проверка фраз: HTTP 503"},
        {{200, "application/json", R"({"error":"Слишком длинная фраза"})", ""},
         "Яндекс отклонил фразы: Слишком длинная фраза"},
        {{200, "application/json", R"({"error":5})", ""}, "Яндекс отклонил фразы: 5"},
        {{200, "application/json",
          R"({"error":{"code":7,"text":"Фраза 'слон'","x":[1.0,true,null]}})", ""},
         "Яндекс отклонил фразы: {'code': 7, 'text': \"Фраза 'слон'\", 'x': [1.0, True, None]}"},
        {{200, "application/json", R"({"error":""})", ""}, ""},
        {{200, "text/html", "<html>ok</html>", ""}, ""},
        {{200, "application/json", "", ""}, ""},
        {{302, "application/json", "[1]", ""}, ""},
    };
    for (const auto& c : cases) {
        answer_posts({{url, c.answer}});
        std::string message;
        try {
            validate_phrases(page_, "tok", {"a"});
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.answer.body;
    }

    // A post that gets no answer is not a refusal of the phrases: the PageError leaves
    // validate_phrases as it is.
    answer_posts({{url, {0, "", "", "", "Target page, context or browser has been closed"}}});
    EXPECT_THROW(validate_phrases(page_, "tok", {"a"}), PageError);
}

// A 404 moves on to the next candidate. Both posts count in the ledger, the address that failed
// goes to not_found, and the one that answered is stored for the next discovery.
TEST_F(ForecastPage, ForecastFormAndRememberedEndpoint) {
    const std::string first = ORIGIN + "/registered/main.a.pl";
    const std::string second = ORIGIN + "/registered/main.b.pl";
    answer_posts({{first, {404, "text/html", "nope", ""}},
                  {second, {200, "application/json", FORECAST_BODY, ""}}});
    RequestLedger ledger;
    ForecastResponse response =
        request_forecast(page_, "tok", {"слон", "кот"}, 213, "year", {first, second}, &ledger);
    EXPECT_EQ(response.endpoint, second);
    EXPECT_EQ(ledger.forecast_posts, 2);
    EXPECT_EQ(ledger.not_found, std::vector<std::string>{first});
    EXPECT_EQ(response.data, Json::parse(FORECAST_BODY));
    // Index 1 is the post to the second candidate. Phrases are joined with line breaks and the
    // number 213 is sent as the text "213".
    EXPECT_EQ(posted_fields_.at(1),
              Json::parse(R"([["csrf_token","tok"],["cmd","ajaxDataForNewBudgetForecast"],
                              ["advanced_forecast","yes"],["period","year"],["period_num",""],
                              ["phrases","слон\nкот"],["json_minus_words","[]"],["geo","213"],
                              ["unglue","1"],["fixate_stopwords","1"],["currency","BYN"]])"));
    EXPECT_EQ(load_config().value("last_success_endpoint", ""), second);
}

TEST_F(ForecastPage, ForecastStillAnswersWhenTheConfigurationCannotBeWritten) {
    // The work folder is a file: the configuration cannot be saved.
    std::filesystem::remove_all(home_);
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // request starts. Saving the endpoint then fails, and that failure must not cost the caller a
    // forecast already received.
    std::ofstream(home_.string()) << "not a folder";
    const std::string only = ORIGIN + "/registered/main.pl";
    answer_posts({{only, {200, "application/json", FORECAST_BODY, ""}}});
    EXPECT_EQ(request_forecast(page_, "t", {"слон"}, 1, "year", {only}).endpoint, only);
    std::filesystem::remove(home_);
}

TEST_F(ForecastPage, ForecastFailures) {
    auto candidate = [](int i) {
        return ORIGIN + "/registered/main.c" + std::to_string(i) + ".pl";
    };
    // Six candidates are one more than the error message has room for, which lets the last step
    // show the oldest entry falling out.
    std::vector<std::string> six;
    for (int i = 1; i <= 6; ++i) six.push_back(candidate(i));

    // 429 from the first candidate: at once, nothing else tried.
    answer_posts({{candidate(1), {429, "text/plain", "Too Many Requests", ""}},
                  {candidate(2), {200, "application/json", FORECAST_BODY, ""}}});
    try {
        request_forecast(page_, "t", {"слон"}, 1, "year", six);
        FAIL();
    } catch (const CaptchaRequired& e) {
        EXPECT_STREQ(e.what(),
                     "Яндекс временно ограничил запросы (HTTP 429). Требуется проверить браузер "
                     "вручную.");
        EXPECT_EQ(e.stage, "forecast");
        EXPECT_EQ(e.challenge_url, candidate(1));
    }
    // Candidate 2 would have delivered a forecast, so a single post proves that the limit stopped
    // the loop.
    EXPECT_EQ(posted_.size(), 1u);

    // A login answer ends the request too.
    posted_.clear();
    answer_posts({{candidate(1), {200, "text/html", "Войти в аккаунт", ""}}});
    EXPECT_THROW(request_forecast(page_, "t", {"слон"}, 1, "year", six), AuthRequired);
    EXPECT_EQ(posted_.size(), 1u);

    // Challenge words in a JSON error, escaped so that only the decoded text shows them.
    answer_posts(
        {{candidate(1),
          {200, "application/json",
           R"({"error":"\u0412\u044b \u043d\u0435 \u0440\u043e\u0431\u043e\u0442?"})", ""}},
         {candidate(2), {200, "application/json", FORECAST_BODY, ""}}});
    try {
        request_forecast(page_, "t", {"слон"}, 1, "year", six);
        FAIL();
    } catch (const CaptchaRequired& e) {
        EXPECT_STREQ(e.what(), "Вы не робот?");
        EXPECT_EQ(e.challenge_url, candidate(1));
    }

    // Every kind of error text; only the last five are reported, oldest first.
    answer_posts({{candidate(1), {500, "text/html", "", ""}},
                  {candidate(2), {200, "text/html; charset=utf-8", "<html></html>", ""}},
                  {candidate(3), {200, "application/json", "[1,2]", ""}},
                  {candidate(4), {0, "", "", "", "TypeError: Failed to fetch"}},
                  {candidate(5), {302, "", "", ""}},
                  {candidate(6), {200, "", "not json", ""}}});
    try {
        request_forecast(page_, "t", {"слон"}, 1, "year", six);
        FAIL();
    } catch (const ForecastValidationRequired&) {
        FAIL() << "no JSON object was answered";
    } catch (const CaptchaRequired&) {
        FAIL();
    } catch (const std::runtime_error& e) {
        // Candidate 1 with its HTTP 500 has dropped out as the oldest of six. A 302 is an error
        // here, unlike in validate_phrases, and a missing content type leaves the parentheses
        // empty.
        EXPECT_EQ(std::string(e.what()), "Не удалось получить прогноз: " + candidate(2) +
                                             ": не JSON (text/html; charset=utf-8) | " +
                                             candidate(3) + ": нет data_by_positions | " +
                                             candidate(4) + ": TypeError: Failed to fetch | " +
                                             candidate(5) + ": HTTP 302 | " + candidate(6) +
                                             ": не JSON ()");
    }

    // An object without a forecast (data_by_positions alone is not one) asks for validation.
    answer_posts({{candidate(1), {200, "application/json", R"({"data_by_positions":[]})", ""}},
                  {candidate(2), {500, "text/html", "", ""}}});
    // The object from candidate 1 decides the outcome: the generic error built from candidate
    // failures gives way to the request for validation.
    try {
        request_forecast(page_, "t", {"слон"}, 1, "year", {candidate(1), candidate(2)});
        FAIL();
    } catch (const ForecastValidationRequired& e) {
        EXPECT_STREQ(e.what(), "Прямой прогноз потребовал предварительную проверку фраз.");
        // The object itself, for the record of an answer that never becomes a forecast.
        EXPECT_EQ(e.answer, Json::parse(R"({"data_by_positions":[]})"));
    }
    // None of the failures above may leave an endpoint behind, or the next discovery would start
    // with an address that gave no forecast.
    EXPECT_FALSE(load_config().contains("last_success_endpoint"));
}

TEST_F(ForecastPage, EveryPostFailingWithoutAnswerLooksAtThePage) {
    // Logged out, the in-page fetch is redirected to the account host, which allows no reads:
    // every candidate fails alike. The reloaded forecast page says why.
    const std::vector<std::string> two = {ORIGIN + "/registered/main.a1.pl",
                                          ORIGIN + "/registered/main.pl"};
    struct Case {
        const char* name;
        std::string lands_on;  // where the reloaded forecast page ends up
        std::string markup;
        const char* raises;  // "auth", "captcha" or "" (a temporary failure)
    };
    // /promo is on the right host and its markup has no login words, so the path alone marks it as
    // logged out. The check page lies outside the work area too, which means captcha has to be
    // tested before the path.
    const Case cases[] = {
        {"login page", "https://passport.yandex.ru/auth?retpath=x", "<form>Войти</form>", "auth"},
        {"outside the work area", ORIGIN + "/promo", "<html>Директ</html>", "auth"},
        {"check on the page", ORIGIN + "/showcaptcha?x=1", "<html>captcha</html>", "captcha"},
        {"work area: only the network", ORIGIN + "/registered/main.pl?cmd=advancedForecast",
         "<html>Прогноз</html>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log spans all cases, so it is emptied for the count of page loads at the end to
        // cover just this one.
        page_.calls.clear();
        answer_posts({});
        page_.on_evaluate = [](const std::string&, const Json&) -> Json {
            throw PageError("TypeError: Failed to fetch\n    at eval (eval at evaluate :3:20)");
        };
        // Stands in for a redirect: whatever address is opened, the page ends up on lands_on. The
        // hook refers to the loop variable and is replaced in the next round.
        page_.on_goto = [&](const std::string&, const std::string&) {
            page_.current_url = c.lands_on;
        };
        page_.markup = c.markup;
        std::string raised;
        try {
            request_forecast(page_, "t", {"слон"}, 1, "year", two);
        } catch (const AuthRequired&) {
            raised = "auth";
        } catch (const CaptchaRequired& e) {
            raised = "captcha";
            EXPECT_EQ(e.stage, "forecast");
        } catch (const std::runtime_error& e) {
            // The driver's script stack stays out of the message.
            EXPECT_EQ(std::string(e.what()), "Не удалось получить прогноз: " + two[0] +
                                                 ": TypeError: Failed to fetch | " + two[1] +
                                                 ": TypeError: Failed to fetch");
        }
        EXPECT_EQ(raised, c.raises);
        // However many candidates failed, the forecast page is loaded just once to find the
        // reason.
        EXPECT_EQ(page_.count_calls("goto " + TARGET_URL()), 1);
    }
}

}  // namespace
}  // namespace tallyfern
