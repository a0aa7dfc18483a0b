// Recognisers, the CSRF patterns and handler-path extraction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "collector/forecast/forecast.h"

namespace tallyfern {
namespace {

// Checks the parts of the forecast code that work on plain strings: the challenge and login
// recognisers, the token search in markup, the extraction of handler paths and the building of
// addresses. Most tests run a table of inputs through one function and name the failing row. Host
// settings come from environment variables, and tests change them between two calls, so the
// functions must read them afresh and not keep the first value. SetUp clears the three variables
// because a value set in one test would otherwise last into the next one of the same process.
class ForecastText : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TALLYFERN_DIRECT_ORIGIN");
        unsetenv("TALLYFERN_ACCOUNT_ORIGIN");
        unsetenv("TALLYFERN_YANDEX_DOMAIN");
    }
};

// Shared by the challenge and the login tables, which both pass a text and an address. Either of
// the two may hold the marker, so most rows leave one of them empty.
struct MarkerCase {
    const char* name;
    std::string text;
    std::string url;
    bool expected;
};

TEST_F(ForecastText, ChallengeMarkersInTextOrAddress) {
    // Case is ignored for Latin and for Cyrillic letters, which needs more than ASCII
    // lower-casing. Markers match inside longer words, as in "recaptchas", but "робот" without the
    // rest of its phrase is no marker.
    const MarkerCase cases[] = {
        {"plain page", "<html><body>Прогноз бюджета</body></html>", "https://direct.yandex.ru/",
         false},
        {"upper-case latin", "<div>CAPTCHA</div>", "", true},
        {"smartcaptcha in markup", "<script src=\"/smartcaptcha/x.js\">", "", true},
        {"Cyrillic capitals", "ПОДТВЕРДИТЕ, ЧТО ВЫ НЕ РОБОТ", "", true},
        {"mixed Cyrillic", "Вы Не Робот?", "", true},
        {"robot check", "Robot Check required", "", true},
        {"robot-check", "<div class=\"Robot-Check\">", "", true},
        {"challenge platform", "/cdn-cgi/Challenge-Platform/h/b", "", true},
        {"marker only in the address", "<html></html>", "https://direct.yandex.ru/showcaptcha?x=1",
         true},
        {"no word boundary", "recaptchas", "", true},
        {"robot without the phrase", "робот-пылесос", "", false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_challenge(c.text, c.url), c.expected) << c.name;
    }
}

TEST_F(ForecastText, LoginMarkersUseTheAccountHostWithoutItsTopLevelDomain) {
    // The default account host is passport.yandex.ru, yet the .com address matches too, because
    // the marker is the host name without its last label. The bare word "passport" is not enough.
    const MarkerCase cases[] = {
        {"account host in the address", "", "https://passport.yandex.ru/auth", true},
        {"account host on another domain", "", "https://passport.yandex.com/", true},
        {"auth retpath", "<a href=\"/auth?retpath=x\">", "", true},
        {"Cyrillic capitals", "ВОЙТИ В АККАУНТ", "", true},
        {"Direct page", "<html>Прогноз</html>", "https://direct.yandex.ru/registered/main.pl",
         false},
        {"just the word passport", "passport photo", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_login(c.text, c.url), c.expected) << c.name;
    }

    // The marker follows the setting at the time of the call. This origin is reduced to
    // "passport", as HostSettings shows, which the first address contains and the second does not.
    setenv("TALLYFERN_ACCOUNT_ORIGIN", "http://passport.localhost:4567", 1);
    EXPECT_TRUE(looks_like_login("", "http://passport.localhost:4567/auth"));
    EXPECT_FALSE(looks_like_login("", "http://127.0.0.1:4566/registered/main.pl"));
}

// Lengths are code points: a Cyrillic filler takes two bytes per character, so a byte-based
// limit would see a different window.
TEST_F(ForecastText, SampleLimitsCountCharacters) {
    // Written as a two-byte UTF-8 character, so 100,000 of them fill 200,000 bytes.
    const std::string filler = "ж";
    auto text_with_marker_after = [&](std::size_t chars, const std::string& marker) {
        std::string text;
        for (std::size_t i = 0; i < chars; ++i) text += filler;
        return text + marker;
    };
    // "captcha" starting at character 100,000 (zero-based) is the first beyond the sample.
    EXPECT_FALSE(looks_like_challenge(text_with_marker_after(100000, "captcha")));
    // "captcha" has 7 characters: 99,993 + 7 = 100,000 just fits into the sample. One more filler
    // makes 100,001, the last letter is cut off and the marker no longer matches.
    EXPECT_TRUE(looks_like_challenge(text_with_marker_after(100000 - 7, "captcha")));
    EXPECT_FALSE(looks_like_challenge(text_with_marker_after(100000 - 6, "captcha")));
    EXPECT_FALSE(looks_like_login(text_with_marker_after(50000, "войти в аккаунт")));
    // The login sample is half as long. The marker has 15 characters with its spaces, so 49,985 +
    // 15 = 50,000 fits, and 49,986 + 15 loses the last letter.
    EXPECT_TRUE(looks_like_login(text_with_marker_after(50000 - 15, "войти в аккаунт")));
    EXPECT_FALSE(looks_like_login(text_with_marker_after(50000 - 14, "войти в аккаунт")));
    // The address is never cut.
    EXPECT_TRUE(looks_like_challenge(text_with_marker_after(200000, ""), "https://x/showcaptcha"));
}

TEST_F(ForecastText, CsrfPatterns) {
    struct Case {
        const char* name;
        std::string markup;
        std::optional<std::string> token;
    };
    // An empty value is never a token: the search goes on to the script forms and gives nullopt if
    // they fail too. Name and value may stand in either order, but must belong to the same tag, so
    // the "other" of a neighbouring input is not taken.
    const Case cases[] = {
        {"name then value", R"(<input type="hidden" name="csrf_token" value="abc123">)", "abc123"},
        {"single quotes, upper case", R"(<INPUT NAME='CSRF_TOKEN' VALUE='Tok-1'>)", "Tok-1"},
        {"value before name", R"(<input value="v-42" type="hidden" name='csrf_token'>)", "v-42"},
        {"empty input, token in a script",
         "<input name=\"csrf_token\" value=\"\">\n<script>var s = {csrf_token: \"from-script\"};",
         "from-script"},
        {"quoted script member", R"(window.x = {"csrf_token" : 'q-9'};)", "q-9"},
        {"assignment", R"(csrf_token = "assign-1";)", "assign-1"},
        {"value in the next tag is not taken by the first pattern",
         R"(<input name="csrf_token"><input value="other">)", std::nullopt},
        {"no token", "<html><body>nothing</body></html>", std::nullopt},
        {"name only, empty value", R"(<input name="csrf_token" value="">)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_csrf_in_markup(c.markup), c.token) << c.name;
    }
    // The first pattern wins over the later ones, even when they match earlier in the text.
    EXPECT_EQ(
        find_csrf_in_markup(
            "<script>csrf_token='script'</script><input name=\"csrf_token\" value=\"input\">"),
        "input");
}

TEST_F(ForecastText, HandlerPathsInOrderOfFirstOccurrence) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> paths;
    };
    // The name between "main." and ".pl" is required and may hold letters, digits, "-" and "_".
    // That is why main.pl gives nothing and main.a.b.pl fails at its second dot, while main.x.plx
    // still yields the part up to ".pl". Repeats are dropped and the first position counts.
    const Case cases[] = {
        {"absolute and relative forms give one path",
         "https://direct.yandex.ru/registered/main.AbC-1_z.pl and '/registered/main.AbC-1_z.pl'",
         {"/registered/main.AbC-1_z.pl"}},
        {"order kept",
         "/registered/main.b.pl /registered/main.a.pl /registered/main.b.pl",
         {"/registered/main.b.pl", "/registered/main.a.pl"}},
        {"generic handler never matches", "/registered/main.pl?cmd=x", {}},
        {"dots end the name", "/registered/main.a.b.pl", {}},
        {"case-sensitive", "/Registered/main.x.pl /registered/MAIN.x.pl", {}},
        {"no word boundary at the end", "/registered/main.x.plx", {"/registered/main.x.pl"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_main_hash_paths(c.text), c.paths) << c.name;
    }
}

TEST_F(ForecastText, AddressesResolveAgainstTheDirectOrigin) {
    EXPECT_EQ(resolve_direct_address("/registered/main.x.pl"),
              "https://direct.yandex.ru/registered/main.x.pl");
    // An address that already has a host is returned unchanged, and an empty one stays empty; it
    // does not turn into the bare origin.
    EXPECT_EQ(resolve_direct_address("https://other.example/a"), "https://other.example/a");
    EXPECT_EQ(resolve_direct_address(""), "");
    // The slash at the end of the setting is dropped, otherwise "/x" would give two slashes in a
    // row. The checks below show that the target address and the work-area test follow the same
    // setting.
    setenv("TALLYFERN_DIRECT_ORIGIN", "http://127.0.0.1:8123/", 1);
    EXPECT_EQ(resolve_direct_address("/x"), "http://127.0.0.1:8123/x");
    EXPECT_EQ(TARGET_URL(), "http://127.0.0.1:8123/registered/main.pl?cmd=advancedForecast");
    EXPECT_TRUE(in_direct_work_area("http://127.0.0.1:8123/registered/main.pl?cmd=x"));
    EXPECT_FALSE(in_direct_work_area("http://127.0.0.1:8123/showcaptcha"));
}

TEST_F(ForecastText, HostSettings) {
    EXPECT_EQ(direct_origin(), "https://direct.yandex.ru");
    EXPECT_EQ(account_origin(), "https://passport.yandex.ru");
    EXPECT_EQ(yandex_domain(), "yandex.ru");
    EXPECT_EQ(account_host_name_without_tld(), "passport.yandex");

    struct Case {
        const char* account_origin;
        const char* name;
    };
    const Case cases[] = {
        {"https://Passport.Example.COM/", "passport.example"},
        {"http://passport.localhost:4567", "passport"},
        {"http://localhost:4567", "localhost"},
        {"http://127.0.0.1:4567", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        setenv("TALLYFERN_ACCOUNT_ORIGIN", c.account_origin, 1);
        EXPECT_EQ(account_host_name_without_tld(), c.name) << c.account_origin;
    }

    // Surrounding spaces and the final slash are removed, and https is added where no scheme is
    // given. The domain is lower-cased, so later comparisons need not care how it was typed.
    setenv("TALLYFERN_DIRECT_ORIGIN", "  direct.example.org/ ", 1);
    setenv("TALLYFERN_YANDEX_DOMAIN", "Example.ORG", 1);
    EXPECT_EQ(direct_origin(), "https://direct.example.org");
    EXPECT_EQ(direct_host(), "direct.example.org");
    EXPECT_EQ(yandex_domain(), "example.org");
    setenv("TALLYFERN_DIRECT_ORIGIN", "", 1);  // empty: the default
    EXPECT_EQ(direct_origin(), "https://direct.yandex.ru");
}

}  // namespace
}  // namespace tallyfern
