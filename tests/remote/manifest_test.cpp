// The pure rules of the remote room: versions, truth values, what a manifest sets, pop-ups,
// the news window's content, the legal payload and the check-in body.
#include "collector/remote/manifest.h"

#include <gtest/gtest.h>

#include "collector/remote/legal.h"

namespace tallyfern {
namespace {

// The literal goes straight into a manifest here, past the product check of manifest_from_answer,
// so the manifests of these tests need no "product" member.
Json parse(const char* text) {
    return Json::parse(text);
}

// A version is read as the runs of digits in the text, at most four of them: "v2.0.1.7.9" gives 2,
// 0, 1, 7 and the 9 is dropped. A leading zero does not change a number ("010" is 10). Text
// without digits, the empty one included, gives the single number 0 and not an empty list.
TEST(RemoteVersions, TupleAndComparison) {
    struct Case {
        const char* text;
        std::vector<long long> tuple;
    };
    for (const auto& c : std::vector<Case>{{"1.9.15", {1, 9, 15}},
                                           {"Version 1.9.15-beta", {1, 9, 15}},
                                           {"v2.0.1.7.9", {2, 0, 1, 7}},
                                           {"release", {0}},
                                           {"", {0}},
                                           {"010.2", {10, 2}}})
        EXPECT_EQ(version_tuple(c.text), c.tuple) << c.text;

    // Here `older` means that `a` is strictly older than `b`; equal versions give false.
    struct Order {
        const char* a;
        const char* b;
        bool older;
    };
    for (const auto& o : std::vector<Order>{{"1.9.15", "1.9.15", false},
                                            {"1.9.15", "1.9.16", true},
                                            {"1.9.15", "1.9.15.1", true},
                                            {"1.9.15", "1.9.15.0", true},
                                            {"1.9.15", "1.10", true},
                                            {"1.10", "1.9.15", false},
                                            {"Version 1.9.15-beta", "1.9.15", false}})
        EXPECT_EQ(version_older(o.a, o.b), o.older) << o.a << " vs " << o.b;
}

// All cases run as version 1.9.15. Collection is refused by the status "disabled" or by a minimum
// above the running version; a minimum equal to it still allows collection. The status is read
// without regard to case, and a word that is not known ("maintenance") counts as "normal".
TEST(RemoteManifest, StateFromStatusAndVersions) {
    struct Case {
        const char* manifest;
        const char* status;
        bool allowed;
        bool blocked;
        const char* line;  // "" when the status line is left alone
    };
    const std::vector<Case> cases = {
        {R"({})", "normal", true, false, ""},
        {R"({"runtime":{"status":"DISABLED"}})", "disabled", false, false,
         "Новый сбор временно отключён разработчиком. Проекты и экспорт доступны."},
        {R"({"runtime":{"status":"maintenance"}})", "normal", true, false, ""},
        {R"({"runtime":{"status":"Warning"}})", "warning", true, false, ""},
        {R"({"runtime":{"status":"warning","title":"T"}})", "warning", true, false,
         "Есть важное уведомление Tallyfern — откройте «Новости и обновления»."},
        {R"({"version":{"minimum":"1.9.15"}})", "normal", true, false, ""},
        {R"({"version":{"minimum":"1.9.16"}})", "normal", false, true,
         "Эта версия устарела. Для нового сбора требуется v1.9.16 или новее. Проекты и экспорт "
         "доступны."},
        {R"({"version":{"minimum":"1.9.15.1","latest":"2.0"},"runtime":{"status":"disabled"}})",
         "disabled", false, true,
         "Эта версия устарела. Для нового сбора требуется v1.9.15.1 или новее. Проекты и экспорт "
         "доступны."},
        {R"({"version":{"latest":"1.10"}})", "normal", true, false,
         "Доступно обновление Tallyfern KAVO Collector v1.10."},
        {R"({"version":{"latest":"1.9.15"}})", "normal", true, false, ""},
        // Members of the wrong type count as absent.
        {R"({"runtime":["disabled"],"version":"9.9"})", "normal", true, false, ""},
        {R"({"runtime":{"status":0},"version":{"minimum":2}})", "normal", true, false, ""},
    };
    for (const auto& c : cases) {
        // The running version is passed in so that these comparisons do not depend on the built-in
        // one.
        const RemoteState s = read_remote_state(parse(c.manifest), "1.9.15");
        EXPECT_EQ(s.status, c.status) << c.manifest;
        EXPECT_EQ(s.collection_allowed, c.allowed) << c.manifest;
        EXPECT_EQ(s.version_blocked, c.blocked) << c.manifest;
        // An absent line is folded into "", so this check does not tell a missing line from an
        // empty one.
        EXPECT_EQ(remote_status_line(s).value_or(""), c.line) << c.manifest;
    }
}

// Title and message are trimmed and joined by a blank line. A part that is blank or not a text
// drops out together with the separator, so a title alone ends without stray newlines, and a
// notice with neither part is empty.
TEST(RemoteManifest, NoticeTextAndGateText) {
    struct Case {
        const char* runtime;
        const char* notice;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"title":"  Заголовок ","message":"\nТекст  "})", "Заголовок\n\nТекст"},
             {R"({"title":"Только заголовок"})", "Только заголовок"},
             {R"({"title":"  ","message":"Только текст"})", "Только текст"},
             {R"({"title":5,"message":null})", ""}}) {
        // Each case gives just the runtime object; it is wrapped here because read_remote_state
        // expects the whole manifest.
        Json m = Json::object();
        m["runtime"] = parse(c.runtime);
        EXPECT_EQ(read_remote_state(m).notice_text, c.notice) << c.runtime;
    }

    // The refusal has three sources, checked here from weakest to strongest: the built-in
    // sentence, then the message of the manifest, then the text about the minimum version. The
    // last manifest has both a message and a minimum of 2, and the message "Пауза" must give way,
    // since waiting would not help a version that is too old.
    RemoteState s = read_remote_state(parse(R"({"runtime":{"status":"disabled"}})"));
    EXPECT_EQ(gate_refusal_text(s),
              "Новый сбор этой официальной версией временно отключён разработчиком. Локальные "
              "проекты и экспорт остаются доступными.");
    s = read_remote_state(parse(R"({"runtime":{"status":"disabled","message":"Пауза"}})"));
    EXPECT_EQ(gate_refusal_text(s), "Пауза");
    s = read_remote_state(
        parse(R"({"runtime":{"status":"disabled","message":"Пауза"},"version":{"minimum":"2"}})"));
    EXPECT_EQ(gate_refusal_text(s),
              "Для нового сбора требуется Tallyfern KAVO Collector v2 или новее. Локальные "
              "проекты и экспорт остаются доступными.");
}

TEST(RemoteManifest, WebAddresses) {
    for (const char* yes : {"https://tallyfern.example/news", "HTTP://host", "http://h:8080/x?y#z",
                            "https://user@host/"})
        EXPECT_TRUE(is_web_address(yes)) << yes;
    for (const char* no : {"", "/relative/path", "tallyfern.example", "file:///etc/passwd",
                           "javascript:alert(1)", "https://", "https:///path", "https://a b/",
                           "http://host/\nnext", "ftp://host/", "mailto:x@y"})
        EXPECT_FALSE(is_web_address(no)) << no;
}

TEST(RemotePopups, NoticeOnceAndOneFeedItemPerApplication) {
    // The feed mixes the cases on purpose: an entry that is no object, one with the pop-up
    // switched off, one that repeats the id of the notice, and two that qualify. The switch is
    // read as a truth value, so 1, true and "yes" all turn it on.
    const Json m = parse(R"({
        "runtime": {"status": "warning", "title": "Внимание", "notice_id": "n1", "show_popup": 1},
        "feed": [
            "not an object",
            {"id": "quiet", "title": "Без всплытия", "show_popup": false},
            {"id": "n1", "title": "Тот же id", "show_popup": true},
            {"id": "f1", "title": "", "text": "Первая", "show_popup": "yes", "priority": "high"},
            {"id": "f2", "title": "Вторая", "text": "Текст", "show_popup": true, "type": "news"}
        ]})");
    const RemoteState s = read_remote_state(m);

    // With nothing seen yet the result is the notice and then one feed item. "f2" qualifies as
    // well but has to wait, because a single call gives at most one item of the feed.
    auto popups = remote_popups(m, s, {});
    ASSERT_EQ(popups.size(), 2u);
    EXPECT_EQ(popups[0].id, "n1");
    EXPECT_EQ(popups[0].title, "Tallyfern — уведомление");
    // The notice has a title and no message, so its text is the title; the pop-up's own title is a
    // fixed one.
    EXPECT_EQ(popups[0].text, "Внимание");
    EXPECT_TRUE(popups[0].warning);
    // The notice's id counts as seen, so the feed item with that id is skipped.
    EXPECT_EQ(popups[1].id, "f1");
    // "f1" has an empty title and gets the program's name instead. Its warning look comes from the
    // high priority, not from the status of the manifest.
    EXPECT_EQ(popups[1].title, "Tallyfern");
    EXPECT_TRUE(popups[1].warning);

    // Once "n1" is seen, both the notice and the feed item with that id are out; with "f1" seen
    // too, the turn passes to "f2". It has no priority and is informational even though the
    // manifest's status is "warning".
    popups = remote_popups(m, s, {"n1", "f1"});
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].id, "f2");
    EXPECT_FALSE(popups[0].warning);

    EXPECT_TRUE(remote_popups(m, s, {"n1", "f1", "f2"}).empty());

    // A notice without text or without an id does not pop up; "normal" makes it informational.
    Json quiet = parse(R"({"runtime":{"notice_id":"n2","show_popup":true}})");
    // This notice has an id and the switch but neither title nor message, so there would be
    // nothing to show.
    EXPECT_TRUE(remote_popups(quiet, read_remote_state(quiet), {}).empty());
    Json info = parse(R"({"runtime":{"message":"m","notice_id":"n3","show_popup":true}})");
    popups = remote_popups(info, read_remote_state(info), {});
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_FALSE(popups[0].warning);
}

// The list of seen ids lives in the configuration among other members, which must survive each
// change of it.
TEST(RemotePopups, SeenIdsKeepTheLastHundred) {
    Json config = parse(R"({"remote_seen_ids": ["a", 7, null, "b"], "other": 1})");
    // Entries that are not texts (7 and null) are passed over when reading; they do not spoil the
    // rest of the list.
    EXPECT_EQ(seen_remote_ids(config), (std::vector<std::string>{"a", "b"}));
    // An id already in the list and an empty id both leave it as it was. Without the first rule
    // repeated ids would push real ones out of the hundred.
    remember_remote_id(config, "a");
    remember_remote_id(config, "");
    EXPECT_EQ(seen_remote_ids(config), (std::vector<std::string>{"a", "b"}));
    // The two ids at the start and 120 new ones make 122, so the 22 oldest go: "a", "b" and "id0"
    // to "id19". The first one kept is therefore "id20".
    for (int i = 0; i < 120; ++i) remember_remote_id(config, "id" + std::to_string(i));
    const auto ids = seen_remote_ids(config);
    ASSERT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.front(), "id20");
    EXPECT_EQ(ids.back(), "id119");
    EXPECT_EQ(config["other"], 1);

    // A text in place of the list reads as no ids at all, and the next remembered id replaces it
    // with a proper list.
    Json not_a_list = parse(R"({"remote_seen_ids": "a"})");
    EXPECT_TRUE(seen_remote_ids(not_a_list).empty());
    remember_remote_id(not_a_list, "x");
    EXPECT_EQ(seen_remote_ids(not_a_list), (std::vector<std::string>{"x"}));
}

TEST(RemoteNews, ViewOfAManifest) {
    const Json m = parse(R"({
        "version": {"latest": "2.0", "download_url": "https://tallyfern.example/get"},
        "runtime": {"title": "Сообщение дня"},
        "feed": [
            {"title": "Новость", "text": "Текст", "type": "update", "published_at": "2026-12-01",
             "url": "https://tallyfern.example/a"},
            {"text": "Без заголовка", "url": "file:///etc/passwd"},
            42
        ]})");
    // The status is an argument of its own: the manifest here has none, and the version line still
    // speaks of a warning.
    const NewsView v = news_view(m, "warning", "1.9.15");
    EXPECT_EQ(v.version_line, "KAVO Collector v1.9.15 • Есть важное предупреждение");
    // 2.0 is newer than the running 1.9.15, so the update text and its address are filled in; for
    // an equal version, further below, the text stays empty.
    EXPECT_EQ(v.update_text, "Доступна версия 2.0.");
    EXPECT_EQ(v.update_url, "https://tallyfern.example/get");
    EXPECT_EQ(v.notice_text, "Сообщение дня");
    // The feed has three entries, but 42 is no object and gives no card.
    ASSERT_EQ(v.cards.size(), 2u);
    EXPECT_EQ(v.cards[0].title, "Новость");
    EXPECT_EQ(v.cards[0].meta, "update • 2026-12-01");
    EXPECT_EQ(v.cards[0].url, "https://tallyfern.example/a");
    // Defaults fill what the second entry lacks: a title, and the type "news". Its date is empty
    // and the separator stays, hence the trailing space in the expected text. The file address is
    // dropped while the card itself is kept.
    EXPECT_EQ(v.cards[1].title, "Сообщение");
    EXPECT_EQ(v.cards[1].meta, "news • ");
    EXPECT_EQ(v.cards[1].url, "");

    // Two things must yield nothing here: a latest version equal to the running one, although it
    // comes with an address, and a feed that is an object instead of a list.
    const NewsView none = news_view(parse(R"({"version":{"latest":"1.9.15",
        "download_url":"https://x.example"},"feed":{"id":1}})"),
                                    "normal", "1.9.15");
    EXPECT_EQ(none.version_line, "KAVO Collector v1.9.15 • Работа разрешена");
    EXPECT_EQ(none.update_text, "");
    EXPECT_TRUE(none.cards.empty());
    // Without a third argument the line names the built-in version, so this expectation has to
    // follow when that version changes.
    EXPECT_EQ(news_view(Json::object(), "disabled").version_line,
              "KAVO Collector v1.9.15 • Новый сбор временно отключён");
}

// An empty manifest gives the notice that is built in, with version 3. Its legal text is the same
// as its notice, and the dialog shows the text once.
TEST(RemoteLegal, BuiltInNotice) {
    const LegalPayload p = legal_payload(Json::object());
    EXPECT_EQ(p.version, 3);
    EXPECT_EQ(p.title, "Важная информация — Tallyfern KAVO Collector");
    EXPECT_EQ(p.legal_text, p.notice_text);
    EXPECT_EQ(legal_dialog_text(p), p.notice_text);
    // Ten paragraphs separated by blank lines.
    const std::string text = LEGAL_NOTICE_TEXT;
    // The count starts at one because separators stand between paragraphs: nine of them make ten
    // paragraphs.
    std::size_t paragraphs = 1;
    for (std::size_t pos = text.find("\n\n"); pos != std::string::npos;
         pos = text.find("\n\n", pos + 2))
        ++paragraphs;
    EXPECT_EQ(paragraphs, 10u);
    // The loop steps over two newlines at a time, so three in a row would pass as one separator;
    // this check rules them out.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    EXPECT_NE(text.find("не является продуктом компании Яндекс"), std::string::npos);
    EXPECT_NE(text.find("случайный идентификатор установки"), std::string::npos);
}

// A remote notice replaces the built-in one when its version is a whole number not below 3 and its
// text is not blank. So 5.0 qualifies, while 4.5, the text "4" and a missing version do not.
// Version 3 itself qualifies, which lets the wording change without a new number.
TEST(RemoteLegal, RemoteNoticeQualifies) {
    struct Case {
        const char* legal;
        int version;  // of the payload
        const char* title;
        const char* notice;
        const char* legal_text;
        const char* dialog;
    };
    const std::string builtin_title = LEGAL_NOTICE_TITLE;
    // A null expectation stands for the built-in value. In a notice that qualifies, a missing
    // legal text is taken from the notice text, and a title of the wrong type falls back to the
    // built-in title. The dialog is made of the notice and the trimmed accept text; the separate
    // legal text "Право" does not appear in it.
    const std::vector<Case> cases = {
        {R"({"version":2,"notice_text":"Старое"})", 3, nullptr, nullptr, nullptr, nullptr},
        {R"({"version":4,"notice_text":"   "})", 3, nullptr, nullptr, nullptr, nullptr},
        {R"({"notice_text":"Без версии"})", 3, nullptr, nullptr, nullptr, nullptr},
        {R"({"version":"4","notice_text":"Версия текстом"})", 3, nullptr, nullptr, nullptr,
         nullptr},
        {R"({"version":4.5,"notice_text":"Дробная"})", 3, nullptr, nullptr, nullptr, nullptr},
        {R"({"version":3,"notice_text":" Тот же номер "})", 3, nullptr, "Тот же номер",
         "Тот же номер", "Тот же номер"},
        {R"({"version":4,"title":"Новое","notice_text":"Текст","legal_text":"Право",)"
         R"("accept_text":"  Нажмите OK. "})",
         4, "Новое", "Текст", "Право", "Текст\n\nНажмите OK."},
        {R"({"version":5.0,"title":7,"notice_text":"Пять"})", 5, nullptr, "Пять", "Пять", "Пять"},
    };
    for (const auto& c : cases) {
        Json m = Json::object();
        m["legal"] = parse(c.legal);
        const LegalPayload p = legal_payload(m);
        EXPECT_EQ(p.version, c.version) << c.legal;
        EXPECT_EQ(p.title, c.title ? c.title : builtin_title) << c.legal;
        EXPECT_EQ(p.notice_text, c.notice ? c.notice : LEGAL_NOTICE_TEXT) << c.legal;
        EXPECT_EQ(p.legal_text, c.legal_text ? c.legal_text : LEGAL_INFORMATION_TEXT) << c.legal;
        EXPECT_EQ(legal_dialog_text(p), c.dialog ? c.dialog : LEGAL_NOTICE_TEXT) << c.legal;
    }

    struct Seen {
        const char* config;
        int seen;
    };
    // The version stored in the configuration is read more leniently than that of a manifest: the
    // text "4" and the number 4.9 both give 4. What cannot be read as a number gives 0, the same
    // as a configuration in which nothing was seen.
    for (const auto& s : std::vector<Seen>{{R"({})", 0},
                                           {R"({"legal_notice_version_seen":3})", 3},
                                           {R"({"legal_notice_version_seen":"4"})", 4},
                                           {R"({"legal_notice_version_seen":4.9})", 4},
                                           {R"({"legal_notice_version_seen":"x"})", 0},
                                           {R"({"legal_notice_version_seen":[3]})", 0}})
        EXPECT_EQ(legal_version_seen(parse(s.config)), s.seen) << s.config;
}

TEST(RemoteCheckIn, BodyAndAnswers) {
    // The body is compared as text, so the order of the members and the spaces after colons and
    // commas are part of what is checked.
    EXPECT_EQ(check_in_body("id-1", "1.9.15", "linux_x86_64"),
              R"({"installation_id": "id-1", "version": "1.9.15", "platform": "linux_x86_64", )"
              R"("event": "status_check"})");

    // An answer has three outcomes: a manifest of ours, nothing for valid JSON that is not ours,
    // and MalformedAnswer for text that is not JSON, the empty one included. The product must be a
    // text equal to ours; the same word inside a list does not count.
    const auto ours = manifest_from_answer(R"({"product":"kavo_collector","generated_at":"x"})");
    ASSERT_TRUE(ours);
    EXPECT_EQ((*ours)["generated_at"], "x");
    EXPECT_FALSE(manifest_from_answer(R"({"product":"other_tool"})"));
    EXPECT_FALSE(manifest_from_answer(R"({"product":["kavo_collector"]})"));
    EXPECT_FALSE(manifest_from_answer(R"(["kavo_collector"])"));
    EXPECT_THROW(manifest_from_answer("<html>busy</html>"), MalformedAnswer);
    EXPECT_THROW(manifest_from_answer(""), MalformedAnswer);

    // Invalid UTF-8 inside a text is replaced, not fatal.
    const auto replaced =
        manifest_from_answer("{\"product\":\"kavo_collector\",\"runtime\":{\"title\":\"a\xFF\"}}");
    ASSERT_TRUE(replaced);
    // The byte FF cannot occur in UTF-8. It becomes U+FFFD, whose encoding is the three bytes EF
    // BF BD, and the "a" before it is kept.
    EXPECT_EQ((*replaced)["runtime"]["title"], "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tallyfern
