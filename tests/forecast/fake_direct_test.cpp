// The fake Direct over plain HTTP: the answers later test rooms rely on.
#include "tests/support/fake_direct.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tallyfern::test {
namespace {

using Json = nlohmann::ordered_json;

httplib::Result post_forecast(httplib::Client& client, const std::string& path,
                              const std::string& phrases, const std::string& cookie = "") {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    httplib::Params params{
        {"csrf_token", "t"}, {"cmd", "ajaxDataForNewBudgetForecast"}, {"phrases", phrases}};
    return client.Post(path.c_str(), headers, params);
}

TEST(FakeDirect, ForecastAnswersKeyedByMd5) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());
    fake.set_missing_phrases({"нет"});
    fake.set_shows_override("текст", "1200");
    auto res = post_forecast(client, "/registered/main.abc.pl", "слон\nтекст\nнет");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json answer = Json::parse(res->body);
    const std::string key = FakeDirect::md5_hex("слон");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(answer["data_by_positions"].size(), 2u);
    EXPECT_EQ(answer["data_by_positions"][0]["md5"], key);
    EXPECT_EQ(answer["data_by_positions"][0]["shows"], FakeDirect::shows_for("слон"));
    EXPECT_EQ(answer["data_by_positions"][1]["shows"], "1200");
    EXPECT_EQ(answer["key2phrase"][key], "слон");
    EXPECT_EQ(answer["phrase2key"]["слон"], key);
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
        fake.set_forecast_reply(c.reply);
        auto res = post_forecast(client, "/registered/main.pl", "слон");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << static_cast<int>(c.reply);
        EXPECT_NE(res->body.find(c.body_part), std::string::npos) << static_cast<int>(c.reply);
        EXPECT_NE(res->get_header_value("Location").find(c.location_part), std::string::npos)
            << static_cast<int>(c.reply);
        if (c.reply == ForecastReply::NoKey2Phrase) {
            EXPECT_FALSE(Json::parse(res->body).contains("key2phrase"));
        }
    }

    // One-shot replies come first, then the standing and per-path ones.
    fake.set_forecast_reply(ForecastReply::Forecast);
    fake.set_forecast_reply("/registered/main.dead.pl", ForecastReply::NotFound);
    fake.push_forecast_reply(ForecastReply::TooManyRequests);
    EXPECT_EQ(post_forecast(client, "/registered/main.pl", "a")->status, 429);
    EXPECT_EQ(post_forecast(client, "/registered/main.pl", "a")->status, 200);
    EXPECT_EQ(post_forecast(client, "/registered/main.dead.pl", "a")->status, 404);
}

TEST(FakeDirect, ValidationSessionAndCaptchaState) {
    FakeDirect fake;
    httplib::Client client("127.0.0.1", fake.port());

    fake.set_require_validation(true);
    EXPECT_NE(post_forecast(client, "/registered/main.pl", "a\nb")->body.find("need_validation"),
              std::string::npos);
    httplib::Params validate{{"cmd", "ajaxValidatePhrasesForForecast"}, {"phrases", "a\nb"}};
    EXPECT_EQ(client.Post("/registered/main.pl", validate)->status, 200);
    EXPECT_NE(post_forecast(client, "/registered/main.pl", "a\nb")->body.find("key2phrase"),
              std::string::npos);
    fake.set_validation_status(500);
    EXPECT_EQ(client.Post("/registered/main.pl", validate)->status, 500);
    fake.set_validation_status(200);
    fake.set_validation_error("плохо");
    EXPECT_NE(client.Post("/registered/main.pl", validate)->body.find("error"), std::string::npos);
    fake.set_require_validation(false);

    // The page sets the session cookie; posts without it are sent to the login page.
    auto page = client.Get("/registered/main.pl?cmd=advancedForecast");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Type").find("charset=utf-8"), std::string::npos);
    EXPECT_NE(page->get_header_value("Set-Cookie").find(FakeDirect::SESSION_COOKIE),
              std::string::npos);
    fake.set_require_session_cookie(true);
    EXPECT_EQ(post_forecast(client, "/registered/main.pl", "a")->status, 302);
    EXPECT_EQ(post_forecast(client, "/registered/main.pl", "a", "Session_id=x")->status, 200);

    // The CAPTCHA page until the form is sent.
    fake.set_page_mode(PageMode::Captcha);
    EXPECT_EQ(client.Get("/registered/main.pl?cmd=advancedForecast")->status, 302);
    auto captcha = client.Get("/showcaptcha?retpath=x");
    EXPECT_NE(captcha->body.find("<img src=\"/captcha/image.svg\""), std::string::npos);
    EXPECT_EQ(client.Post("/checkcaptcha", httplib::Params{{"retpath", fake.target_url()}})->status,
              302);
    EXPECT_EQ(client.Get("/registered/main.pl?cmd=advancedForecast")->status, 200);
}

}  // namespace
}  // namespace tallyfern::test
