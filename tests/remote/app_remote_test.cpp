// The window's side of the remote control, driven through the real start-up timers against the
// fake endpoint: the check and its failures, the cache, the status line and run buttons, the
// gate, the pop-ups, the news window and the legal notice.
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <functional>
#include <thread>

#include "collector/core/config.h"
#include "collector/remote/check_in.h"
#include "collector/remote/legal.h"
#include "collector/remote/manifest.h"
#include "tests/support/fake_remote.h"
#include "tests/support/window_parts.h"
#include "ui/ui_test_support.h"

namespace tallyfern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString LEGAL_TITLE = QString::fromUtf8(LEGAL_NOTICE_TITLE);

// Scripted dialogs that can act while the legal dialog is "on screen", as the nested event
// loop of a real message box would.
class NestedDialogs : public ScriptedDialogs {
  public:
    // An empty function means no hook. A test sets it after make_app(), because each make_app()
    // creates a new dialogs object.
    std::function<void()> while_ok_cancel_open;
    bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text,
                       BoxIcon icon) override {
        // The hook is moved out before it runs, so a second dialog, opened from inside the hook or
        // after it, finds nothing to run. Calling the member directly would repeat the hook for
        // every later dialog.
        if (auto hook = std::exchange(while_ok_cancel_open, nullptr)) hook();
        return ScriptedDialogs::ask_ok_cancel(parent, title, text, icon);
    }
};

// Gives each test its own data folder and HTTPS endpoint. A test first scripts the server or
// writes the cache, then calls start_app(), or make_app() when it has to act before the first
// check is back. Either may be called again in the same test to play a restart: the window is new,
// while the config, the cache and the server's request count carry on.
class RemoteApp : public ::testing::Test {
  protected:
    void SetUp() override {
        qapp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its folder.
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
        // The non-ASCII folder name takes the config and cache paths through UTF-8 handling in
        // every test here.
        setenv("XDG_DATA_HOME", (root_ / "Данные").c_str(), 1);
        setenv("HOME", (root_ / "home").c_str(), 1);
        std::filesystem::create_directories(root_ / "Данные" / "Tallyfern" / "projects");
        use_server(server);
    }

    void TearDown() override {
        // The window goes first, while the server and the folder it may still be using exist; both
        // are members and are destroyed after TearDown.
        app.reset();
        AppTest::flush();
        unsetenv("TALLYFERN_REMOTE_CONTROL_URL");
    }

    void use_server(const FakeRemote& s) {
        setenv("TALLYFERN_REMOTE_CONTROL_URL", s.url().c_str(), 1);
    }

    void make_app() {
        // Destroys the old window before the new one is built. Plain assignment would construct
        // the second App while the first was still alive.
        app.reset();
        AppTest::flush();
        auto d = std::make_unique<NestedDialogs>();
        // The raw pointer is taken before ownership moves into the App. It is valid as long as
        // that App lives, and the next make_app() replaces it, so the recorded calls start empty
        // for each window.
        dialogs = d.get();
        app = std::make_unique<App>(std::move(d));
        // The fake's own certificate is trusted, as the maker's is through the system's store;
        // the check starts from a timer, after this.
        app->seams().make_remote_http_client = [pem = server.certificate_pem()] {
            // Only this server's certificate is trusted, held as a copy inside the factory. A
            // second FakeRemote over TLS therefore fails verification, which
            // StartWithoutAUsableEndpoint uses.
            return make_curl_http_client(CurlTrust{pem});
        };
        // Read after the constructor returns, so the time taken to build the window does not count
        // in seconds_since_start().
        created_ = Clock::now();
        destroy_calls = 0;
        // Counts the request to close instead of carrying it out. The App object stays alive
        // afterwards, and a test can still look at its state and its dialogs.
        app->seams().destroy_window = [this] { ++destroy_calls; };
        app->seams().open_url = [this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
        };
    }

    // Runs the event loop until done() or the time is up.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        // The condition is tested before the clock: one that already holds returns true without
        // running any events, and one that came true in the last pass counts even if the limit has
        // just gone by.
        while (!done()) {
            if (Clock::now() > deadline) return false;
            // processEvents returns at once when nothing is pending, so the short sleep below
            // keeps the loop from spinning while network threads work.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // A fresh window whose first check has come back and whose legal notice is settled.
    void start_app() {
        make_app();
        // The check may end from the cache, from an answer or with a failure; what is waited for
        // is that it ended, not that it succeeded.
        ASSERT_TRUE(wait_until([&] { return app->remote().check_finished(); }, 8s));
        // Also holds when no notice is due, as on a restart after the current version was
        // accepted.
        ASSERT_TRUE(wait_until([&] { return !app->legal_notice().dialog_open; }, 2s));
        AppTest::flush();
    }

    template <class T>
    T* part(const char* name) const {
        return widget<T>(*app, name);
    }
    QPushButton* button(const char* name) const { return part<QPushButton>(name); }

    // Counts the current window's legal dialogs, not the whole test's, since every window has its
    // own dialogs object.
    std::vector<DialogCall> legal_calls() const { return dialogs->of("ok_cancel"); }
    std::vector<DialogCall> boxes_titled(const QString& title) const {
        std::vector<DialogCall> out;
        for (const auto& c : dialogs->calls)
            if (c.title == title) out.push_back(c);
        return out;
    }
    QStringList log_lines() const {
        AppTest::flush();
        return part<QPlainTextEdit>("output")->toPlainText().split(QLatin1Char('\n'),
                                                                   Qt::SkipEmptyParts);
    }
    // Matches a part of a line, so whatever stands before or after the text in the log does not
    // matter.
    bool logged(const std::string& text) const {
        for (const auto& l : log_lines())
            if (l.toStdString().find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<QPushButton*> start_buttons() const {
        return {button("start_btn"), button("resume_btn"), button("retry_errors_btn"),
                button("test_btn")};
    }
    double seconds_since_start() const {
        return std::chrono::duration<double>(Clock::now() - created_).count();
    }
    // The age is in seconds and is taken off the current wall-clock time: 600 writes a cache saved
    // ten minutes ago, 2 * 86400 one saved two days ago. The current platform id is stored, so a
    // test varies just the age and the version.
    void write_cache(double age, const std::string& version, const Json& manifest) const {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        save_remote_cache(remote_cache_file(), manifest, now - age, version, get_platform_id());
    }
    static void store_config(const char* key, const Json& value) {
        update_config([&](Json& c) { c[key] = value; });
    }

    QTemporaryDir dir_;
    std::filesystem::path root_;
    // Declared before the window, so it is destroyed after it even without TearDown's reset.
    FakeRemote server;
    std::unique_ptr<App> app;
    NestedDialogs* dialogs = nullptr;
    int destroy_calls = 0;
    // Not cleared by make_app(), so addresses add up over all windows of a test.
    std::vector<std::string> opened;
    Clock::time_point created_;
};

TEST_F(RemoteApp, StartWithoutAUsableEndpoint) {
    FakeRemote tls;  // a certificate nobody trusts
    FakeRemote plain(FakeRemote::Transport::Http);
    int closed_port = 0;
    {
        FakeRemote gone;
        // The port number outlives the server, which is destroyed at the closing brace. That
        // leaves an address where nothing is listening.
        closed_port = gone.port();
    }
    std::string padded = R"({"product": "kavo_collector", "pad": ")";
    // The opening is 38 bytes and the closing 2, so 511961 letters bring the body to exactly
    // 512001 bytes. It is well-formed JSON for the right product, which leaves its length as the
    // reason to refuse it.
    padded.append(512001 - padded.size() - 2, 'x');
    padded += "\"}";
    std::string nested = R"({"product":"kavo_collector","x":)";
    // With an opening of 32 bytes and one closing brace this gives (512000 - 32 - 1) / 2 = 255983
    // levels and a body of 511999 bytes. It stays under the length that the padded body exceeds,
    // and its brackets balance, so it is the depth that must make parsing fail.
    const std::size_t levels = (512000 - nested.size() - 1) / 2;
    nested += std::string(levels, '[') + std::string(levels, ']') + "}";

    struct Case {
        const char* name;
        std::string url;
        int status;
        std::string body;
        const char* kind;
    };
    // The status and body go to the fixture's server, so they matter in the three rows that use
    // its address. In the other rows the address leads elsewhere and they are never served.
    const std::vector<Case> cases = {
        {"nothing listening", "https://127.0.0.1:" + std::to_string(closed_port) + "/x", 200, "",
         "ConnectionError"},
        {"plain http", plain.url(), 200, R"({"product": "kavo_collector"})", "InvalidURL"},
        {"server error", server.url(), 503, "{}", "HTTPError"},
        {"over-long answer", server.url(), 200, padded, "ResponseTooLarge"},
        {"deeply nested answer", server.url(), 200, nested, "JSONDecodeError"},
        {"self-signed certificate", tls.url(), 200, R"({"product": "kavo_collector"})",
         "CertificateVerificationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before stored the accepted legal version. If it stayed, no notice would appear
        // and the wait for one below would time out.
        std::filesystem::remove(config_file());
        server.answer(c.status, c.body);
        // Both extra servers offer a manifest that disables collection. Were either answer
        // accepted, collection_allowed() would turn false and the round would fail.
        tls.answer_json(remote_manifest({{"runtime", {{"status", "disabled"}}}}));
        plain.answer_json(remote_manifest({{"runtime", {{"status", "disabled"}}}}));
        setenv("TALLYFERN_REMOTE_CONTROL_URL", c.url.c_str(), 1);
        make_app();
        ASSERT_TRUE(wait_until([&] { return !legal_calls().empty(); }, 5s));
        // The failure comes back at once, so the notice does not wait out its ten tries.
        EXPECT_LT(seconds_since_start(), 3.5);
        EXPECT_TRUE(
            logged("INFO: Remote Control: endpoint недоступен, локальная работа не "
                   "блокируется (" +
                   std::string(c.kind) + ")."));
        // A failed check must not block local work: with no manifest, collection stays allowed.
        EXPECT_TRUE(app->remote().collection_allowed());
        EXPECT_TRUE(app->remote().manifest().empty());
        EXPECT_TRUE(button("start_btn")->isEnabled());
        const auto legal = legal_calls();
        ASSERT_EQ(legal.size(), 1u);
        EXPECT_EQ(legal[0].title, LEGAL_TITLE);
        EXPECT_EQ(legal[0].text.toStdString(), LEGAL_NOTICE_TEXT);
        EXPECT_EQ(legal_version_seen(load_config()), 3);
        // A failure leaves no cache behind, which also means that the next round starts without
        // one and has to go to the network.
        EXPECT_FALSE(std::filesystem::exists(remote_cache_file()));
    }
    EXPECT_EQ(plain.request_count(), 0u);  // nothing went out in the clear
}

TEST_F(RemoteApp, LegalNoticeWaitsForASlowCheckAtMostTenTimes) {
    // Longer than both the 6 s wait and the 5 s bound below, so the notice can appear only by
    // running out of tries.
    server.delay(8s);
    make_app();
    ASSERT_TRUE(wait_until([&] { return !legal_calls().empty(); }, 6s));
    const double shown_after = seconds_since_start();
    EXPECT_GE(shown_after, 3.0);
    EXPECT_LT(shown_after, 5.0);
    EXPECT_EQ(app->legal_notice().wait_retries, 10);
    EXPECT_FALSE(app->remote().check_finished());
    EXPECT_EQ(server.request_count(), 1u);  // the check is still out
    EXPECT_EQ(legal_calls()[0].text.toStdString(), LEGAL_NOTICE_TEXT);

    // Closing the window while the check is out neither crashes nor waits for the endpoint.
    const auto closing = Clock::now();
    app.reset();
    // The notice came up less than 5 s after the start and the answer is due no sooner than 8 s
    // after it, so a close that waited for the endpoint would take about 3 s or more.
    EXPECT_LT(Clock::now() - closing, 3s);
}

TEST_F(RemoteApp, CacheDecidesWhetherToAsk) {
    // The status is in capitals here and expected as "disabled" below, so this also checks that
    // case is ignored.
    const Json cached = remote_manifest({{"runtime", {{"status", "DISABLED"}}}});
    // The marker in generated_at tells the server's manifest from the cached one, and this
    // manifest does not disable collection.
    server.answer_json(remote_manifest({{"generated_at", "server"}}));
    struct Case {
        const char* name;
        double age;
        std::string version;
        std::size_t requests;
    };
    // A cache spares the request when it is both recent and written by this version. The second
    // row breaks the first condition with 172800 s, the third breaks the other with the age back
    // at 600 s.
    for (const auto& c : std::vector<Case>{{"fresh", 600, std::string(APP_VERSION), 0},
                                           {"two days old", 2 * 86400, std::string(APP_VERSION), 1},
                                           {"other version", 600, "1.9.14", 1}}) {
        SCOPED_TRACE(c.name);
        write_cache(c.age, c.version, cached);
        // The server's count runs on through all rounds, so each round compares the difference.
        const std::size_t before = server.request_count();
        start_app();
        EXPECT_EQ(server.request_count() - before, c.requests);
        if (c.requests == 0) {
            EXPECT_EQ(app->remote().state().status, "disabled");
            EXPECT_FALSE(app->remote().collection_allowed());
            EXPECT_EQ(part<QLabel>("status_var")->text(),
                      QStringLiteral("Новый сбор временно отключён разработчиком. Проекты и "
                                     "экспорт доступны."));
            for (auto* b : start_buttons()) EXPECT_FALSE(b->isEnabled());
        } else {
            EXPECT_EQ(app->remote().manifest()["generated_at"], "server");
            EXPECT_TRUE(app->remote().collection_allowed());
        }
    }
}

TEST_F(RemoteApp, AnotherProductsAnswerLeavesTheCachedManifest) {
    const Json cached = remote_manifest({{"generated_at", "cache"}});
    write_cache(3 * 86400, "1.9.0", cached);
    // The foreign answer says "disabled", so applying it by mistake would show in
    // collection_allowed() as well as in the manifest.
    server.answer_json({{"product", "another_product"}, {"runtime", {{"status", "disabled"}}}});
    start_app();
    EXPECT_EQ(server.request_count(), 1u);
    // The cache is three days old and from another version, which is why the server is asked. It
    // still serves as the manifest when the answer is unusable.
    EXPECT_EQ(app->remote().manifest(), cached);
    EXPECT_TRUE(app->remote().collection_allowed());
    // An answer for another product is dropped silently, unlike the failures that write a log
    // line.
    EXPECT_FALSE(logged("Remote Control"));
}

TEST_F(RemoteApp, StatusAndMinimumVersionDecideTheRunButtonsAndTheGate) {
    start_app();
    const QString gate_title = QStringLiteral("Tallyfern — сбор отключён");
    struct Case {
        const char* manifest;
        bool allowed;
        const char* status_line;  // nullptr: left alone
        const char* gate_text;
    };
    const std::vector<Case> cases = {
        {R"({"runtime":{"status":"maintenance"},"version":{"minimum":"1.9.15"}})", true, nullptr,
         ""},
        {R"({"version":{"minimum":"1.9.16"}})", false,
         "Эта версия устарела. Для нового сбора требуется v1.9.16 или новее. Проекты и экспорт "
         "доступны.",
         "Для нового сбора требуется Tallyfern KAVO Collector v1.9.16 или новее. Локальные "
         "проекты и экспорт остаются доступными."},
        {R"({"version":{"minimum":"1.9.15.1"}})", false,
         "Эта версия устарела. Для нового сбора требуется v1.9.15.1 или новее. Проекты и экспорт "
         "доступны.",
         "Для нового сбора требуется Tallyfern KAVO Collector v1.9.15.1 или новее. Локальные "
         "проекты и экспорт остаются доступными."},
        {R"({"runtime":{"status":"DISABLED","message":"Профилактика до вечера."}})", false,
         "Новый сбор временно отключён разработчиком. Проекты и экспорт доступны.",
         "Профилактика до вечера."},
        // A later manifest allows collection again, start button included.
        {R"({"runtime":{"status":"normal"}})", true, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        // A known text in the status line makes "left alone" visible: it must still be there when
        // the row has no status line of its own.
        part<QLabel>("status_var")->setText(QStringLiteral("прежняя строка"));
        dialogs->calls.clear();
        Json m = Json::parse(c.manifest);
        // Without the product name the manifest would count as another product's.
        m["product"] = "kavo_collector";
        app->_apply_remote_manifest(m);
        AppTest::flush();
        EXPECT_EQ(app->remote().collection_allowed(), c.allowed);
        EXPECT_EQ(part<QLabel>("status_var")->text(), c.status_line
                                                          ? QString::fromUtf8(c.status_line)
                                                          : QStringLiteral("прежняя строка"));
        if (c.allowed) {
            EXPECT_TRUE(button("start_btn")->isEnabled());
        } else {
            for (auto* b : start_buttons()) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        }
        // This call is what opens the warning box, so it has to come before the boxes are
        // collected.
        EXPECT_EQ(app->_remote_gate_ok(), c.allowed);
        const auto boxes = boxes_titled(gate_title);
        if (c.allowed) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, "warning");
            EXPECT_EQ(boxes[0].text.toStdString(), c.gate_text);
        }
    }
}

// A manifest that allows collection again does not switch the start button on while the window
// is held (here: counting a large list); the hold's end does.
TEST_F(RemoteApp, AnAllowingManifestLeavesTheRunButtonsOffWhileLoading) {
    start_app();
    Json stop = Json::parse(R"({"product":"kavo_collector","runtime":{"status":"disabled"}})");
    Json go = Json::parse(R"({"product":"kavo_collector","runtime":{"status":"normal"}})");
    app->_apply_remote_manifest(stop);
    // With the threshold at zero, even the two keywords below are counted in the background and
    // hold the window.
    app->seams().plan_in_background_from = 0;
    app->add_keywords({"первый", "второй"});
    app->_apply_remote_manifest(go);
    // Without the hold, the buttons being off below would prove nothing about it.
    ASSERT_TRUE(app->loading());
    for (auto* b : start_buttons()) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    app->wait_for_loading();
    EXPECT_TRUE(button("start_btn")->isEnabled());
    EXPECT_TRUE(button("test_btn")->isEnabled());
}

TEST_F(RemoteApp, NoticePopsUpOnceAcrossRestarts) {
    server.answer_json(remote_manifest({{"runtime",
                                         {{"status", "warning"},
                                          {"title", "Важно"},
                                          {"message", "Сбор может идти медленнее."},
                                          {"notice_id", "notice-7"},
                                          {"show_popup", true}}}}));
    const QString title = QStringLiteral("Tallyfern — уведомление");
    start_app();
    auto popups = boxes_titled(title);
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].kind, "warning");
    EXPECT_EQ(popups[0].text, QStringLiteral("Важно\n\nСбор может идти медленнее."));
    EXPECT_EQ(
        part<QLabel>("status_var")->text(),
        QStringLiteral("Есть важное уведомление Tallyfern — откройте «Новости и обновления»."));

    start_app();  // the next start applies the cached manifest
    // The cached manifest still carries notice-7 with show_popup set, so it is the remembered id
    // that keeps the box away.
    EXPECT_TRUE(boxes_titled(title).empty());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(RemoteApp, OneFeedPopUpPerApplication) {
    server.answer_json(remote_manifest(
        {{"feed",
          {{{"id", "f1"}, {"title", "Первая"}, {"text", "Раз"}, {"show_popup", true}},
           {{"id", "f2"},
            {"title", "Вторая"},
            {"text", "Два"},
            {"show_popup", true},
            {"type", "warning"}}}}}));
    std::vector<std::vector<std::string>> seen;
    for (int start = 0; start < 3; ++start) {
        start_app();
        std::vector<std::string> shown;
        // The legal notice on the first start is of kind "ok_cancel", so this filter leaves it
        // out.
        for (const auto& c : dialogs->calls)
            if (c.kind == "info" || c.kind == "warning")
                shown.push_back(c.kind + ":" + c.title.toStdString() + ":" + c.text.toStdString());
        seen.push_back(shown);
    }
    // Each start shows the first entry not yet seen: f1, then f2, then nothing. The box kind
    // follows the entry's type and is "info" when it has none.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                        {"info:Первая:Раз"}, {"warning:Вторая:Два"}, {}}));
    EXPECT_EQ(seen_remote_ids(load_config()), (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(RemoteApp, RemoteLegalNoticeVersions) {
    // Version 2 is below the built-in notice and is ignored.
    server.answer_json(
        remote_manifest({{"legal", {{"version", 2}, {"notice_text", "Старый текст"}}}}));
    start_app();
    auto legal = legal_calls();
    ASSERT_EQ(legal.size(), 1u);
    EXPECT_EQ(legal[0].text.toStdString(), LEGAL_NOTICE_TEXT);
    EXPECT_EQ(legal_version_seen(load_config()), 3);

    // Version 4 is shown once even though 3 was accepted, and 4 is stored.
    server.answer_json(remote_manifest({{"legal",
                                         {{"version", 4},
                                          {"title", "Новые условия"},
                                          {"notice_text", "Условия версии 4."},
                                          {"legal_text", "Полный текст версии 4."},
                                          {"accept_text", "Нажмите OK, чтобы принять."}}}}));
    // The cache written by the first start is still fresh. Left in place, it would bring back
    // version 2 and the server's new answer would never be fetched.
    std::filesystem::remove(remote_cache_file());
    start_app();
    legal = legal_calls();
    ASSERT_EQ(legal.size(), 1u);
    EXPECT_EQ(legal[0].title, QStringLiteral("Новые условия"));
    // The notice text and the accept text are joined by a blank line; the full legal text is kept
    // for the information box.
    EXPECT_EQ(legal[0].text, QStringLiteral("Условия версии 4.\n\nНажмите OK, чтобы принять."));
    EXPECT_EQ(legal_version_seen(load_config()), 4);

    // "Правовая информация" shows the current legal text.
    app->show_legal_notice();
    const auto info = boxes_titled(QStringLiteral("Правовая информация — Tallyfern"));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].kind, "info");
    EXPECT_EQ(info[0].text, QStringLiteral("Полный текст версии 4."));

    start_app();
    EXPECT_TRUE(legal_calls().empty());
}

TEST_F(RemoteApp, CancelClosesTheCollectorAndTheNoticeComesBack) {
    server.delay(300ms);
    make_app();
    // Set after make_app(), which creates the dialogs object, and before the event loop runs, so
    // the answer is ready when the notice opens.
    dialogs->ok_cancel_answers = {false};
    ASSERT_TRUE(wait_until([&] { return !legal_calls().empty(); }, 5s));
    EXPECT_TRUE(app->destroyed());
    EXPECT_EQ(destroy_calls, 1);
    // Timers still pending in this test (the real window has left its loop) ask nothing more.
    wait_until([] { return false; }, 1500ms);
    EXPECT_EQ(legal_calls().size(), 1u);
    // Zero means that no version was accepted, which is why the next start shows the notice again.
    EXPECT_EQ(legal_version_seen(load_config()), 0);

    start_app();
    EXPECT_EQ(legal_calls().size(), 1u);
    EXPECT_FALSE(app->destroyed());
    EXPECT_EQ(legal_version_seen(load_config()), 3);

    // The information link works without any notice accepted or any manifest.
    app->show_legal_notice();
    const auto info = boxes_titled(QStringLiteral("Правовая информация — Tallyfern"));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].text.toStdString(), LEGAL_INFORMATION_TEXT);
}

TEST_F(RemoteApp, NewerNoticeArrivingWhileTheDialogIsOpenIsShownRightAfterOk) {
    const Json newer = remote_manifest(
        {{"legal", {{"version", 4}, {"title", "Версия 4"}, {"notice_text", "Текст версии 4."}}}});
    make_app();
    // The check comes back while the built-in notice is on screen.
    dialogs->while_ok_cancel_open = [&] {
        app->ui([&] { app->_finish_remote_control_check(newer); });
        // Flushing inside the hook applies the newer manifest while the first dialog has not
        // returned. Done later, it would test an ordinary second check instead.
        AppTest::flush();
        EXPECT_TRUE(app->legal_notice().retry_after_close);
    };
    // The first check comes back empty: the built-in notice is shown.
    app->_finish_remote_control_check(Json::object());
    AppTest::flush();

    const auto legal = legal_calls();
    ASSERT_EQ(legal.size(), 2u);
    // The order shows that the newer notice waited: the hook runs before the built-in dialog is
    // recorded, so a notice opened from within it would have come first.
    EXPECT_EQ(legal[0].title, LEGAL_TITLE);
    EXPECT_EQ(legal[1].title, QStringLiteral("Версия 4"));
    EXPECT_EQ(legal[1].text, QStringLiteral("Текст версии 4."));
    EXPECT_FALSE(app->legal_notice().retry_after_close);
    EXPECT_FALSE(app->legal_notice().dialog_open);
    EXPECT_EQ(legal_version_seen(load_config()), 4);
}

TEST_F(RemoteApp, NewsWindowShowsTheAppliedManifest) {
    // The feed holds one full card, one with a file address and markup in its text, and one entry
    // that is not an object and must be skipped.
    server.answer_json(remote_manifest(
        {{"version",
          {{"latest", "1.10.0"}, {"download_url", "https://tallyfern.example/download"}}},
         {"runtime", {{"status", "warning"}, {"message", "Возможны перебои."}}},
         {"feed",
          {{{"title", "Новость"},
            {"text", "Текст новости"},
            {"published_at", "2026-12-01"},
            {"url", "https://tallyfern.example/news/1"}},
           {{"title", "Без ссылки"}, {"text", "<b>как есть</b>"}, {"url", "file:///etc/passwd"}},
           "не объект"}}}));
    start_app();
    ASSERT_EQ(server.request_count(), 1u);

    QTest::mouseClick(button("news_btn"), Qt::LeftButton);
    AppTest::flush();
    ASSERT_TRUE(app->news_window());
    QWidget* w = app->news_window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Tallyfern — Новости и обновления"));
    EXPECT_FALSE(w->isModal());
    EXPECT_EQ(w->minimumSize(), QSize(620, 440));
    EXPECT_EQ(server.request_count(), 1u);  // a manifest is applied: no check on opening

    QStringList texts;
    for (auto* label : w->findChildren<QLabel*>()) texts << label->text();
    for (const char* expected :
         {"Новости и обновления Tallyfern", "KAVO Collector v1.9.15 • Есть важное предупреждение",
          "Доступна версия 1.10.0.", "Возможны перебои.", "news • 2026-12-01", "Текст новости",
          "<b>как есть</b>"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    // QLabel guesses the format by default and would render markup found in remote text. Plain
    // text shows it literally, as the "<b>" card requires.
    for (auto* label : w->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    QStringList frames;
    for (auto* box : w->findChildren<QGroupBox*>()) frames << box->title();
    // The update comes first, then the runtime message, then the feed in its own order. The entry
    // that is not an object gets no frame.
    EXPECT_EQ(frames, (QStringList{"Обновление", "Важное сообщение", "Новость", "Без ссылки"}));

    std::vector<QPushButton*> more;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Подробнее")) more.push_back(b);
    ASSERT_EQ(more.size(), 2u);   // the update and the first card; no button for a file address
    EXPECT_TRUE(opened.empty());  // nothing opens by itself
    // The clicks end in the open_url seam, which records the address, so no browser is started.
    for (auto* b : more) QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://tallyfern.example/download",
                                                "https://tallyfern.example/news/1"}));

    // "Обновить" asks again although the cache is fresh.
    QPushButton* refresh = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Обновить")) refresh = b;
    ASSERT_NE(refresh, nullptr);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_TRUE(server.wait_for_requests(2));
}

TEST_F(RemoteApp, NewsWindowBeforeAnyManifestShowsTheCacheAndAsks) {
    // Five days old and from another version, this cache is too stale to replace a check, yet it
    // must still be shown.
    write_cache(5 * 86400, "1.9.0",
                remote_manifest({{"feed", {{{"title", "Из кэша"}, {"text", "Старая новость"}}}}}));
    // The first check is still out, so nothing has been applied yet.
    server.delay(8s);
    make_app();
    ASSERT_TRUE(app->remote().manifest().empty());

    const std::size_t before = server.request_count();
    app->show_remote_news();
    ASSERT_TRUE(app->news_window());
    QStringList frames;
    for (auto* box : app->news_window()->findChildren<QGroupBox*>()) frames << box->title();
    EXPECT_EQ(frames, (QStringList{"Из кэша"}));
    EXPECT_TRUE(server.wait_for_requests(before + 1));

    // With no manifest at all the window says there is nothing yet.
    std::filesystem::remove(remote_cache_file());
    // Opened a second time in the same run: with the cache gone and the delayed answer not yet in,
    // the cards must give way to the placeholder text.
    app->show_remote_news();
    QStringList texts;
    for (auto* label : app->news_window()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(
        QStringLiteral("Пока нет опубликованных сообщений. Если сайт временно недоступен, "
                       "программа продолжает работать локально.")));
}

}  // namespace
}  // namespace tallyfern::test
