// The driver client against Debian's Chromium and a local UTF-8 site.
#include <signal.h>

#include <cmath>
#include <fstream>

#include "collector/browser/profile.h"
#include "tests/browser/browser_fixture.h"

namespace tallyfern::test {
namespace {

// Drives a real Chromium through the client, from page calls and locators to the ways a session
// can end. The first test walks a local two-page site in one long sequence, where later checks
// rest on the state earlier ones left behind. The other two end things from outside, by killing
// the driver process or destroying the client, and then expect the browser to be gone and the page
// and context objects still held to report themselves closed.
const char* MAIN_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Тест</title></head><body>
<h1 id="title">Прогноз показов</h1>
<form id="f">
  <textarea name="phrases"></textarea>
  <button type="button" id="calc"
    onclick="document.getElementById('out').textContent = 'Нажато: ' + document.querySelector('textarea').value">Посчитать</button>
</form>
<div id="out"></div>
<ul><li class="item">один</li><li class="item">два</li><li class="item">три</li></ul>
<div id="hidden" style="display:none">скрыто</div>
<a id="link" href="/second" data-kind="ссылка">дальше</a>
<div style="height:5000px"></div>
<div id="bottom">низ</div>
</body></html>)";

const char* SECOND_PAGE =
    R"(<!doctype html><html><head><meta charset="utf-8"></head><body><p id="second">вторая</p></body></html>)";

// The one text expected from a call on a closed page, whether the page, its context or the driver
// went away.
const std::string CLOSED = "Target page, context or browser has been closed";

using PlaywrightClient = BrowserTest;

// Every call on a closed page fails at once with the closed-target text.
void expect_closed(PlaywrightPage& page) {
    EXPECT_TRUE(page.is_closed());
    // None of these needs the site: about:blank loads without a server and a 10 ms wait would pass
    // on an open page, so a failure comes from the closed page.
    const std::vector<std::function<void()>> calls = {
        [&] { page.content(); },
        [&] { page.evaluate("() => 1"); },
        [&] { page.goto_("about:blank"); },
        [&] { page.locator("body").count(); },
        [&] { page.locator("body").inner_text(); },
        [&] { page.bring_to_front(); },
        [&] { page.wait_for_timeout(10); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a call on a closed page succeeded";
        } catch (const PageError& e) {
            // Comparing the whole text keeps a call that failed for some other reason from
            // passing.
            EXPECT_EQ(e.what(), CLOSED);
        }
    }
}

TEST_F(PlaywrightClient, PageOperationsOnALocalSite) {
    LocalSite site({{"/", MAIN_PAGE}, {"/second", SECOND_PAGE}});
    auto context = launch_persistent_context(headless_options());
    ASSERT_EQ(context->pages().size(), 1u);
    auto page = working_page(*context);
    EXPECT_EQ(page, context->pages().front()) << "the same page object for the same page";

    page->goto_(site.url("/"), "domcontentloaded", 10000);
    EXPECT_EQ(page->url(), site.url("/"));
    EXPECT_NE(page->content().find("<h1 id=\"title\">Прогноз показов</h1>"), std::string::npos);

    // evaluate: the argument and the result both ways, promises awaited.
    const Json nested = Json::parse(R"({"текст": "Привет, мир «ёлка»", "n": 12.7, "i": 1200,
        "none": null, "yes": true, "list": [1, "два", [3, {"k": false}], []],
        "obj": {"вложенный": {"пусто": {}}}})");
    EXPECT_EQ(page->evaluate("(x) => x", nested), nested);
    EXPECT_EQ(page->evaluate("(x) => x.list[2][1]", nested), Json::parse(R"({"k": false})"));
    EXPECT_EQ(page->evaluate("() => new Promise(r => setTimeout(() => r('готово'), 50))"),
              "готово");
    EXPECT_EQ(page->evaluate("async (a) => a * 2", 21), 42);
    EXPECT_EQ(page->evaluate("() => document.title"), "Тест");
    EXPECT_TRUE(page->evaluate("() => undefined").is_null());
    EXPECT_TRUE(page->evaluate("(x) => x === null", nullptr).get<bool>());
    const Json specials = page->evaluate("() => [NaN, -0, Infinity, -Infinity]");
    ASSERT_EQ(specials.size(), 4u);
    EXPECT_TRUE(std::isnan(specials[0].get<double>()));
    EXPECT_TRUE(std::signbit(specials[1].get<double>()));
    EXPECT_EQ(specials[2].get<double>(), INFINITY);
    EXPECT_EQ(specials[3].get<double>(), -INFINITY);
    // A lone surrogate is not valid Unicode: it arrives as U+FFFD instead of breaking the link.
    EXPECT_EQ(page->evaluate("() => 'a\\ud800b'"),
              "a\xEF\xBF\xBD"
              "b");
    try {
        page->evaluate("() => { throw new Error('сбой в странице'); }");
        ADD_FAILURE() << "no error";
    } catch (const PageError& e) {
        EXPECT_NE(std::string(e.what()).find("сбой в странице"), std::string::npos) << e.what();
    }

    // Locators.
    auto phrases = page->locator("textarea[name=\"phrases\"]");
    phrases.fill("купить слона");
    EXPECT_EQ(phrases.input_value(), "купить слона");
    EXPECT_EQ(page->get_by_role("button", "посчитать").count(), 1);
    EXPECT_EQ(page->get_by_role("button", "посчитать", true).count(), 0);
    EXPECT_EQ(page->get_by_role("button", "Посчитать", true).count(), 1);
    page->get_by_role("button", "ПОСЧИТ").click();
    EXPECT_EQ(page->locator("#out").inner_text(), "Нажато: купить слона");
    EXPECT_EQ(page->locator("button:has-text(\"Посчитать\")").count(), 1);
    EXPECT_EQ(phrases.nth(0).locator("xpath=ancestor::form[1]").locator("button").inner_text(),
              "Посчитать");
    auto items = page->locator("li.item");
    EXPECT_EQ(items.count(), 3);
    EXPECT_EQ(items.first().inner_text(), "один");
    EXPECT_EQ(items.nth(2).inner_text(), "три");
    EXPECT_EQ(page->locator("#nothing").count(), 0);
    EXPECT_EQ(page->locator("#link").get_attribute("data-kind"), "ссылка");
    EXPECT_EQ(page->locator("#link").get_attribute("data-missing"), std::nullopt);
    EXPECT_TRUE(page->locator("#title").is_visible());
    EXPECT_FALSE(page->locator("#hidden").is_visible());
    EXPECT_FALSE(page->locator("#nothing").is_visible());
    EXPECT_EQ(page->evaluate("() => window.scrollY"), 0);
    page->locator("#bottom").scroll_into_view_if_needed();
    EXPECT_GT(page->evaluate("() => window.scrollY").get<double>(), 1000);
    page->wait_for_timeout(20);
    page->bring_to_front();

    // Failures carry the driver's text.
    try {
        page->locator("#nothing").click(500);
        ADD_FAILURE() << "no time-out";
    } catch (const PageTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "Timeout 500ms exceeded.");
        // The whole text, the action's call log included, stays with the failure.
        EXPECT_EQ(e.detail().rfind("Timeout 500ms exceeded.\nCall log:\n", 0), 0u) << e.detail();
    }
    try {
        items.inner_text(2000);  // three elements, strict mode
        ADD_FAILURE() << "no strict mode violation";
    } catch (const PageError& e) {
        EXPECT_NE(std::string(e.what()).find("strict mode violation"), std::string::npos)
            << e.what();
    }
    // The address follows navigations the page makes itself.
    page->goto_(site.url("/"));
    page->locator("#link").click();
    EXPECT_EQ(page->locator("#second").inner_text(), "вторая");
    EXPECT_EQ(page->url(), site.url("/second"));

    // A second page; closing it leaves the first.
    auto extra = context->new_page();
    EXPECT_EQ(extra->url(), "about:blank");
    ASSERT_EQ(context->pages().size(), 2u);
    EXPECT_EQ(context->pages()[1], extra);
    try {
        extra->goto_("http://127.0.0.1:1/", "domcontentloaded", 10000);
        ADD_FAILURE() << "no navigation error";
    } catch (const PageError& e) {
        EXPECT_NE(std::string(e.what()).find("net::ERR_"), std::string::npos) << e.what();
    }
    // The error page of that failure may still be on its way; a first page still lands.
    EXPECT_TRUE(open_first_page(*extra, site.url("/second")));
    EXPECT_EQ(extra->locator("#second").inner_text(), "вторая");
    EXPECT_EQ(extra->url(), site.url("/second"));
    EXPECT_FALSE(open_first_page(*extra, "http://127.0.0.1:1/"));
    extra->close();
    ASSERT_EQ(context->pages().size(), 1u);
    expect_closed(*extra);

    context->clear_cookies();
    EXPECT_FALSE(page->is_closed());
    context->close();
    EXPECT_TRUE(context->is_closed());
    EXPECT_TRUE(context->pages().empty());
    expect_closed(*page);
    EXPECT_EQ(page->url(), site.url("/second")) << "the last address stays readable";
    EXPECT_THROW(context->new_page(), PageError);
    context->close();  // closing again is no error
    expect_nothing_left(profile());
}

TEST_F(PlaywrightClient, DriverCrashLeavesNoProcessBehind) {
    auto context = launch_persistent_context(headless_options());
    auto page = working_page(*context);
    // A working call first, so that the failures below can only come from the kill.
    EXPECT_EQ(page->evaluate("() => 1 + 1"), 2);
    ASSERT_FALSE(processes_on(profile().string()).empty()) << "the browser runs on the profile";
    const auto drivers = children_with("run-driver");
    // With exactly one match, the signal below is sure to hit this client's driver.
    ASSERT_EQ(drivers.size(), 1u);
    const int node = drivers.front();
    // SIGKILL cannot be caught, so the driver gets no chance to shut the browser down itself.
    ASSERT_EQ(kill(node, SIGKILL), 0);

    // Without any call to close: the browser and the driver go, and nothing stays a zombie.
    expect_nothing_left(profile());
    try {
        page->content();
        ADD_FAILURE() << "a call after the crash succeeded";
    } catch (const PageError& e) {
        EXPECT_EQ(e.what(), CLOSED);
    }
    EXPECT_TRUE(page->is_closed());
    EXPECT_TRUE(context->pages().empty());
    EXPECT_TRUE(context->is_closed());
    // The context already counts as closed, so closing it now must do nothing, even with no driver
    // to talk to.
    EXPECT_NO_THROW(context->close());
}

TEST_F(PlaywrightClient, DestroyingTheClientEndsEverything) {
    // EXPECT_THROW looks at the type alone, so the inner handler checks the text and throws the
    // exception again for it to see.
    EXPECT_THROW(
        {
            try {
                Playwright missing(root() / "no-driver-here");
            } catch (const PageError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Playwright driver not found: " + (root() / "no-driver-here").string());
                throw;
            }
        },
        PageError);

    auto client = std::make_unique<Playwright>();
    // A launch that fails reports the driver's text and leaves the client usable.
    LaunchOptions broken = headless_options();
    broken.executable_path = (root() / "no-such-chrome").string();
    try {
        client->launch_persistent_context(broken);
        ADD_FAILURE() << "the launch succeeded";
    } catch (const PageError& e) {
        EXPECT_NE(std::string(e.what()).find((root() / "no-such-chrome").string()),
                  std::string::npos)
            << e.what();
    }

    // The same client launches again after the failed attempt, this time with a fixed viewport
    // that the page must see as its inner window size.
    LaunchOptions options = headless_options();
    options.viewport = Viewport{1320, 850};
    auto context = client->launch_persistent_context(options);
    auto page = working_page(*context);
    EXPECT_EQ(page->evaluate("() => [window.innerWidth, window.innerHeight]"),
              Json::parse("[1320, 850]"));
    // The client goes first while context and page are still held, so both must outlive it and
    // fail cleanly when used.
    client.reset();
    expect_nothing_left(profile());
    EXPECT_THROW(page->content(), PageError);
    EXPECT_TRUE(context->is_closed());
    // Lets go of the context after its client, the reverse of the usual order.
    context.reset();
}

}  // namespace
}  // namespace tallyfern::test
