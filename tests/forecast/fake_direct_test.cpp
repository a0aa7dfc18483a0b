// The fake Direct over plain HTTP: the answers later test rooms rely on.
#include "tests/support/fake_direct.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace tallyfern::test {
namespace {

using Json = nlohmann::ordered_json;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The tool's own forecast form.
Fields forecast_fields(const std::string& token, const std::string& phrases,
                       const std::string& geo = "213") {
    // The order is part of the form: the strict fake checks the number of fields, their positions
    // and some values. Tests below also address fields by index, 4 for period_num, 5 for phrases
    // and 7 for geo, so a change here has to be carried over there.
    return {{"csrf_token", token},
            {"cmd", "ajaxDataForNewBudgetForecast"},
            {"advanced_forecast", "yes"},
            {"period", "year"},
            {"period_num", ""},
            {"phrases", phrases},
            {"json_minus_words", "[]"},
            {"geo", geo},
            {"unglue", "1"},
            {"fixate_stopwords", "1"},
            {"currency", "BYN"}};
}

// Builds the body by hand because httplib::Params is a multimap and would sort the fields by name.
// Names and values are encoded separately, so an ampersand or line feed inside a phrase cannot
// split a field.
std::string encoded(const Fields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += httplib::detail::encode_query_param(name) + "=" +
                httplib::detail::encode_query_param(value);
    }
    return body;
}

// The result converts to false when no response arrived, so callers that expect a possible
// transport failure must test it before dereferencing.
httplib::Result post_fields(httplib::Client& client, const std::string& path, const Fields& fields,
                            const std::string& cookie = "") {
    httplib::Headers headers;
    // Without a cookie argument no Cookie header is sent at all, which the session test needs.
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client.Post(path.c_str(), headers, encoded(fields),
                       "application/x-www-form-urlencoded; charset=UTF-8");
}

// Takes the token from the fake at the time of the call, so the form passes the token check and a
// test sees only the behaviour it has set up.
httplib::Result post_forecast(FakeDirect& fake, httplib::Client& client, const std::string& path,
                              const std::string& phrases, const std::string& cookie = "") {
    return post_fields(client, path, forecast_fields(fake.csrf_token(), phrases), cookie);
}

TEST(FakeDirect, ForecastAnswersKeyedByMd5) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());
    fake.set_missing_phrases({"нет"});
    fake.set_shows_override("текст", "1200");
    auto res = post_forecast(fake, client, "/registered/main.abc.pl", "слон\nтекст\nнет");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json answer = Json::parse(res->body);
    const std::string key = FakeDirect::md5_hex("слон");
    EXPECT_EQ(key.size(), 32u);
    // Three phrases were sent and one is set as missing. It leaves no placeholder, so two entries
    // remain in the order sent.
    EXPECT_EQ(answer["data_by_positions"].size(), 2u);
    // The MD5 key ties the three parts together: an entry carries only the key, key2phrase leads
    // to the text and phrase2key leads back.
    EXPECT_EQ(answer["data_by_positions"][0]["md5"], key);
    EXPECT_EQ(answer["data_by_positions"][0]["shows"], FakeDirect::shows_for("слон"));
    // An overridden figure is returned as the string it was given, while the computed ones are
    // numbers.
    EXPECT_EQ(answer["data_by_positions"][1]["shows"], "1200");
    EXPECT_EQ(answer["key2phrase"][key], "слон");
    EXPECT_EQ(answer["phrase2key"]["слон"], key);
    // The figures must be repeatable and depend on the phrase, because other tests compute the
    // expected value with the same function.
    EXPECT_EQ(FakeDirect::shows_for("слон"), FakeDirect::shows_for("слон"));
    EXPECT_NE(FakeDirect::shows_for("слон"), FakeDirect::shows_for("слоны"));

    auto posts = fake.posts("ajaxDataForNewBudgetForecast");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/registered/main.abc.pl");
    EXPECT_EQ(posts[0].field("phrases"), "слон\nтекст\nнет");
}

TEST(FakeDirect, SwitchableReplies) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());
    struct Case {
        ForecastReply reply;
        int status;
        std::string body_part;
        std::string location_part;
    };
    // Each row gives the status and a fragment of the body or Location. The doubled backslashes
    // search for literal JSON escapes in the raw body, not for the letters they stand for.
    const Case cases[] = {
        {ForecastReply::Empty, 200, "\"data_by_positions\":[]", ""},
        {ForecastReply::NoKey2Phrase, 200, "data_by_positions", ""},
        {ForecastReply::NeedsValidation, 200, "need_validation", ""},
        {ForecastReply::ChallengeError, 200, "\\u0440\\u043e\\u0431\\u043e\\u0442", ""},
        {ForecastReply::NotObject, 200, "[]", ""},
        {ForecastReply::Captcha, 302, "", "/showcaptcha?retpath="},
        {ForecastReply::TooManyRequests, 429, "", ""},
        {ForecastReply::LoginRedirect, 302, "", fake.account_origin() + "/auth?retpath="},
        {ForecastReply::ServerError, 500, "", ""},
        {ForecastReply::Markup, 200, "<html>", ""},
        {ForecastReply::NotFound, 404, "", ""},
    };
    for (const auto& c : cases) {
        // This reply stays in force until it is replaced, unlike the pushed one further down.
        fake.set_forecast_reply(c.reply);
        auto res = post_forecast(fake, client, "/registered/main.pl", "слон");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << static_cast<int>(c.reply);
        EXPECT_NE(res->body.find(c.body_part), std::string::npos) << static_cast<int>(c.reply);
        EXPECT_NE(res->get_header_value("Location").find(c.location_part), std::string::npos)
            << static_cast<int>(c.reply);
        // The fragment for this row occurs in a full answer too, so the absence of the map has to
        // be checked separately.
        if (c.reply == ForecastReply::NoKey2Phrase) {
            EXPECT_FALSE(Json::parse(res->body).contains("key2phrase"));
        }
    }

    // One-shot replies come first, then the standing and per-path ones.
    fake.set_forecast_reply(ForecastReply::Forecast);
    fake.set_forecast_reply("/registered/main.dead.pl", ForecastReply::NotFound);
    // Used up by the first post: the three requests give 429, then 200 from the standing reply,
    // then 404 from the reply set for that path.
    fake.push_forecast_reply(ForecastReply::TooManyRequests);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "a")->status, 429);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "a")->status, 200);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.dead.pl", "a")->status, 404);
}

TEST(FakeDirect, ValidationSessionAndCaptchaState) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());

    fake.set_require_validation(true);
    EXPECT_NE(
        post_forecast(fake, client, "/registered/main.pl", "a\nb")->body.find("need_validation"),
        std::string::npos);
    const Fields validate{{"csrf_token", fake.csrf_token()},
                          {"cmd", "ajaxValidatePhrasesForForecast"},
                          {"phrases", "a\nb"},
                          {"json_minus_words", "[]"}};
    EXPECT_EQ(post_fields(client, "/registered/main.pl", validate)->status, 200);
    // The fake remembers that these phrases were validated, so the same forecast post is now
    // answered in full.
    EXPECT_NE(post_forecast(fake, client, "/registered/main.pl", "a\nb")->body.find("key2phrase"),
              std::string::npos);
    fake.set_validation_status(500);
    EXPECT_EQ(post_fields(client, "/registered/main.pl", validate)->status, 500);
    // The status goes back to 200 so that the next answer tests an error reported in the body, not
    // an HTTP failure.
    fake.set_validation_status(200);
    fake.set_validation_error("плохо");
    EXPECT_NE(post_fields(client, "/registered/main.pl", validate)->body.find("error"),
              std::string::npos);
    // Validation is switched off so that the session cookie alone decides the posts below.
    fake.set_require_validation(false);

    // The page sets the session cookie; posts without it are sent to the login page.
    auto page = client.Get("/registered/main.pl?cmd=advancedForecast");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Type").find("charset=utf-8"), std::string::npos);
    EXPECT_NE(page->get_header_value("Set-Cookie").find(FakeDirect::SESSION_COOKIE),
              std::string::npos);
    fake.set_require_session_cookie(true);
    // The client does not store cookies from the page it fetched, so a post carries one only when
    // it is passed in. The arbitrary value x is accepted.
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "a")->status, 302);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "a", "Session_id=x")->status, 200);

    // The CAPTCHA page until the form is sent.
    fake.set_page_mode(PageMode::Captcha);
    // httplib does not follow redirects unless told to, so the 302 itself is visible.
    EXPECT_EQ(client.Get("/registered/main.pl?cmd=advancedForecast")->status, 302);
    auto captcha = client.Get("/showcaptcha?retpath=x");
    EXPECT_NE(captcha->body.find("<img src=\"/captcha/image.svg\""), std::string::npos);
    // Sending the form ends the CAPTCHA mode on the server; the next page request gets 200 without
    // another set_page_mode call.
    EXPECT_EQ(client.Post("/checkcaptcha", httplib::Params{{"retpath", fake.target_url()}})->status,
              302);
    EXPECT_EQ(client.Get("/registered/main.pl?cmd=advancedForecast")->status, 200);
}

// n Cyrillic phrases whose joined text (with line feeds) is exactly `chars` code points long.
std::vector<std::string> phrases_of_length(std::size_t n, std::size_t chars) {
    std::vector<std::string> out;
    // The n - 1 line feeds are taken off first. For 200 phrases and 3900 characters, 3701 remain:
    // 18 each with 101 left over, so the first 101 phrases get 19 and the other 99 get 18. n must
    // be at least 1 and chars at least n - 1, or the unsigned subtraction wraps.
    const std::size_t letters = chars - (n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t size = letters / n + (i < letters % n ? 1 : 0);
        // The index makes the phrases distinct and counts towards the length, so size must not be
        // smaller than its number of digits.
        std::string phrase = std::to_string(i);
        // The count is in code points: each added letter is one step of k although it takes two
        // bytes in UTF-8. phrase.size() is read only while the phrase is still plain digits.
        for (std::size_t k = phrase.size(); k < size; ++k) phrase += "ф";
        out.push_back(phrase);
    }
    return out;
}

std::string joined(const std::vector<std::string>& phrases) {
    std::string text;
    // The line feed depends on text already holding something, so the first phrase must not be
    // empty.
    for (const auto& p : phrases) text += (text.empty() ? "" : "\n") + p;
    return text;
}

TEST(FakeDirect, RefusesWhatDirectWouldRefuse) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());
    const std::string token = fake.csrf_token();
    // Changes a value without moving the field, so a refusal is caused by that value and not by
    // the form's layout.
    auto with = [&](const std::string& name, const std::string& value) {
        Fields f = forecast_fields(token, "слон\nслоны");
        for (auto& field : f) {
            if (field.first == name) field.second = value;
        }
        return f;
    };
    // Ten fields remain after the removal, one short of the expected 11.
    Fields missing = forecast_fields(token, "слон");
    missing.erase(missing.begin() + 4);  // period_num
    Fields swapped = forecast_fields(token, "слон");
    // phrases and geo change places. The rejection counts from one, so index 5 is reported as
    // field 6.
    std::swap(swapped[5], swapped[7]);
    const auto full = phrases_of_length(200, 3900);
    // One character above the 3900 that full uses, and only two phrases, so the length is the one
    // limit exceeded.
    const auto over = phrases_of_length(2, 3901);

    struct Case {
        const char* name;
        Fields fields;
        int status;
        std::string rejection;  // prefix; "" when accepted
    };
    // Each refused row breaks a single rule: the 201 phrases total only 1000 characters, for
    // example. A lone phrase of 5000 characters is accepted, so the length limit applies to
    // batches and not to a single phrase.
    const Case cases[] = {
        {"the tool's form", forecast_fields(token, "слон"), 200, ""},
        {"a stale token", forecast_fields("old-token", "слон"), 403, "403 csrf token"},
        {"a field left out", missing, 400, "400 forecast form: expected 11 fields"},
        {"fields out of order", swapped, 400, "400 forecast form: field 6 is geo"},
        {"another currency", with("currency", "RUB"), 400, "400 forecast form: currency"},
        {"a region that is no number", with("geo", "Москва"), 400, "400 forecast form: geo"},
        {"an empty phrase", forecast_fields(token, "слон\n"), 400, "400 empty phrase"},
        {"201 phrases", forecast_fields(token, joined(phrases_of_length(201, 1000))), 400,
         "400 201 phrases"},
        {"3,901 characters", forecast_fields(token, joined(over)), 400, "400 3901 characters"},
        {"one long phrase alone", forecast_fields(token, std::string(5000, 'a')), 200, ""},
        // About 11 KB once encoded: more than cpp-httplib takes without a content reader.
        {"200 phrases, 3,900 characters", forecast_fields(token, joined(full)), 200, ""},
    };
    for (const auto& c : cases) {
        // Clears the rejections as well as the posts, since both are counted per row.
        fake.clear_requests();
        auto res = post_fields(client, "/registered/main.pl", c.fields);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
        const auto rejections = fake.rejections();
        if (c.rejection.empty()) {
            // gtest evaluates the streamed message only on failure, so front() is not called on an
            // empty list.
            EXPECT_TRUE(rejections.empty()) << c.name << ": " << rejections.front();
            EXPECT_NE(res->body.find("key2phrase"), std::string::npos) << c.name;
        } else {
            ASSERT_EQ(rejections.size(), 1u) << c.name;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(rejections[0].rfind(c.rejection, 0), 0u) << c.name << ": " << rejections[0];
            EXPECT_NE(Json::parse(res->body).value("error", ""), "") << c.name;
        }
        EXPECT_EQ(fake.forecast_post_count(), 1u) << c.name << ": refused posts are counted too";
    }
    fake.clear_requests();
    EXPECT_EQ(
        post_fields(client, "/registered/main.pl", forecast_fields(token, joined(full)))->status,
        200);
    ASSERT_EQ(fake.forecast_batches().size(), 1u);
    // The batch is split back into the same 200 phrases, which shows that the large body arrived
    // whole and in order.
    EXPECT_EQ(fake.forecast_batches()[0], full);
    EXPECT_EQ(fake.posts("ajaxDataForNewBudgetForecast")[0].field("phrases"), joined(full));

    // The validation form is checked the same way.
    Fields validation{{"csrf_token", "old-token"},
                      {"cmd", "ajaxValidatePhrasesForForecast"},
                      {"phrases", "слон"},
                      {"json_minus_words", "[]"}};
    EXPECT_EQ(post_fields(client, "/registered/main.pl", validation)->status, 403);
    // One fault is mended at a time: the current token gets past the 403, then the altered
    // json_minus_words alone causes the 400.
    validation[0].second = token;
    validation[3].second = "";
    EXPECT_EQ(post_fields(client, "/registered/main.pl", validation)->status, 400);
    validation[3].second = "[]";
    EXPECT_EQ(post_fields(client, "/registered/main.pl", validation)->status, 200);

    // Checks off: anything goes.
    fake.set_strict(false);
    // The same stale token was refused with 403 in the table above.
    EXPECT_EQ(
        post_fields(client, "/registered/main.pl", forecast_fields("old-token", "слон"))->status,
        200);
}

TEST(FakeDirect, PhraseRulesRegionsHeldPostsAndDroppedConnections) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());
    // Ten seconds, so an answer that does not come fails the test instead of blocking it for long.
    client.set_read_timeout(10, 0);

    // A phrase that fails wherever it travels; the rule comes off with Forecast.
    fake.set_phrase_reply("сломано", ForecastReply::ServerError);
    // One such phrase fails the whole batch, including the phrase that is accepted on its own
    // below.
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "слон\nсломано")->status, 500);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "сломано")->status, 500);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "слон")->status, 200);
    fake.push_forecast_reply(ForecastReply::NotFound);  // one-shot answers still come first
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "сломано")->status, 404);
    // The pushed 404 replaced the phrase rule for one post only, so the rule is still active until
    // this call.
    fake.set_phrase_reply("сломано", ForecastReply::Forecast);
    EXPECT_EQ(post_forecast(fake, client, "/registered/main.pl", "сломано")->status, 200);

    // Figures by region: the answer follows the region sent, and some are 0.
    fake.set_shows_by_region(true);
    std::vector<std::string> phrases;
    for (int i = 0; i < 40; ++i) phrases.push_back("фраза " + std::to_string(i));
    int zeros = 0;
    int differing = 0;
    for (const char* geo : {"213", "2"}) {
        auto res = post_fields(client, "/registered/main.pl",
                               forecast_fields(fake.csrf_token(), joined(phrases), geo));
        ASSERT_TRUE(res);
        Json answer = Json::parse(res->body);
        ASSERT_EQ(answer["data_by_positions"].size(), phrases.size());
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            // Entries are compared by position, which holds because all forty phrases are answered
            // and the order is kept.
            EXPECT_EQ(answer["data_by_positions"][i]["shows"],
                      FakeDirect::shows_for(phrases[i], std::stoll(geo)));
        }
    }
    for (const auto& p : phrases) {
        // Each comparison adds 0 or 1. Zeros are counted for region 213 only, and the bounds ask
        // for some but fewer than 15 of 40.
        zeros += FakeDirect::shows_for(p, 213) == 0;
        differing += FakeDirect::shows_for(p, 213) != FakeDirect::shows_for(p, 2);
    }
    EXPECT_GT(zeros, 0);
    EXPECT_LT(zeros, 15);
    // More than 30 of the 40 figures must differ between the regions, so a result stored under the
    // wrong region would show.
    EXPECT_GT(differing, 30);
    fake.set_shows_by_region(false);

    // A held post answers only once released.
    fake.set_hold_forecast_posts(true);
    // Written by the posting thread and read here, hence atomic. 0 means no answer yet and -1
    // means the connection failed.
    std::atomic<int> status{0};
    std::thread poster([&] {
        httplib::Client own("127.0.0.1", fake.port());
        // Longer than the 10 seconds allowed for the post to arrive, so the client does not give
        // up while it is being held.
        own.set_read_timeout(20, 0);
        auto res = post_forecast(fake, own, "/registered/main.pl", "слон");
        status = res ? res->status : -1;
    });
    // Without this wait the check for 0 could pass simply because the post had not been sent yet.
    // It is an EXPECT because returning early with the thread unjoined would terminate the
    // process.
    EXPECT_TRUE(fake.wait_for_held_posts(1, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(status.load(), 0) << "answered while held";
    // Release comes before join; the other way round, join would wait until the poster's read
    // timeout ran out.
    fake.release_held_posts();
    poster.join();
    EXPECT_EQ(status.load(), 200);
    // Holding has to end before the next post, which would otherwise be held as well.
    fake.set_hold_forecast_posts(false);

    // A dropped connection: no answer at all.
    fake.set_forecast_reply(ForecastReply::DropConnection);
    // With no response received the result itself is false, so there is no status to compare.
    EXPECT_FALSE(post_forecast(fake, client, "/registered/main.pl", "слон"));
}

}  // namespace
}  // namespace tallyfern::test
