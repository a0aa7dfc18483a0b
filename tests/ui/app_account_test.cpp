// The account dialog: refusals, confirmations and the common start and end of a tool.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "collector/browser/account_tools.h"
#include "collector/ui/account_texts.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

using AppAccount = AppTest;

// Waits up to ten seconds for a condition that a tool's thread brings about. Events are processed
// between checks, because work handed to this thread's event loop would otherwise stay queued and
// the condition might not come true. The final flush lets follow-up events settle before the
// caller checks widgets and the log.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    AppTest::flush();
    return true;
}

TEST_F(AppAccount, RefusesDuringARunOrWhileAToolIsActive) {
    app->run_session().set_running(true);
    app->show_yandex_account_dialog();
    EXPECT_TRUE(app->account_dialog() == nullptr);
    ASSERT_EQ(dialogs->of("warning").size(), 1u);
    EXPECT_EQ(dialogs->of("warning")[0].title, QStringLiteral("Аккаунт Яндекса"));
    EXPECT_EQ(dialogs->of("warning")[0].text.toStdString(), ACCOUNT_RUN_ACTIVE_TEXT);

    app->run_session().set_running(false);
    std::atomic<bool> release{false};
    app->seams().account_browser_tool = [&](AccountToolHost& host) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        host.tool_finished();
    };
    app->open_yandex_account_browser();
    ASSERT_TRUE(app->account_browser_active());
    app->show_yandex_account_dialog();
    EXPECT_TRUE(app->account_dialog() == nullptr);
    EXPECT_EQ(dialogs->of("info")[0].text.toStdString(), ACCOUNT_TOOL_ACTIVE_TEXT);
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->account_browser_active(); }));
}

TEST_F(AppAccount, DialogShowsTheProfileAndItsFourButtons) {
    app->show_yandex_account_dialog();
    ASSERT_FALSE(app->account_dialog() == nullptr);
    QDialog* d = app->account_dialog();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Аккаунт Яндекса"));
    EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
    QStringList buttons;
    for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_EQ(buttons, QStringList({"Открыть / сменить аккаунт", "Выйти из аккаунта",
                                    "Сбросить профиль Chromium", "Закрыть"}));
    bool has_profile_text = false;
    for (auto* l : d->findChildren<QLabel*>())
        has_profile_text =
            has_profile_text || l->text().contains(QStringLiteral("browser-profile"));
    EXPECT_TRUE(has_profile_text);
    d->findChild<QPushButton*>(QStringLiteral("account_close"))->click();
    flush();
    EXPECT_TRUE(app->account_dialog() == nullptr || !app->account_dialog()->isVisible());
}

TEST_F(AppAccount, DecliningAConfirmationChangesNothing) {
    std::atomic<int> started{0};
    app->seams().logout_tool = [&](AccountToolHost& host) {
        ++started;
        host.tool_finished();
    };
    app->seams().reset_profile_tool = app->seams().logout_tool;
    app->show_yandex_account_dialog();
    QDialog* d = app->account_dialog();
    dialogs->answers = {false, false};
    d->findChild<QPushButton*>(QStringLiteral("account_logout"))->click();
    d->findChild<QPushButton*>(QStringLiteral("account_reset"))->click();
    flush();
    const auto questions = dialogs->of("question");
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].title.toStdString(), LOGOUT_CONFIRM_TITLE);
    EXPECT_EQ(questions[1].title.toStdString(), RESET_CONFIRM_TITLE);
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(app->account_browser_active());
    ASSERT_FALSE(app->account_dialog() == nullptr);
    EXPECT_TRUE(app->account_dialog()->isVisible());
    EXPECT_TRUE(button("account_btn")->isEnabled());
}

TEST_F(AppAccount, AToolStartsClosedAndEndsThroughTheHost) {
    std::atomic<bool> release{false};
    app->seams().account_browser_tool = [&](AccountToolHost& host) {
        host.set_status("В Chromium можно выйти");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        host.log("Окно аккаунта Яндекса закрыто.", "INFO");
        host.show_info("готово");
        host.tool_finished();
    };
    app->show_yandex_account_dialog();
    app->account_dialog()->findChild<QPushButton*>(QStringLiteral("account_open"))->click();
    flush();
    EXPECT_TRUE(app->account_dialog() == nullptr || !app->account_dialog()->isVisible());
    EXPECT_TRUE(app->account_browser_active());
    EXPECT_FALSE(button("account_btn")->isEnabled());
    const QStringList before = log_lines();
    ASSERT_FALSE(before.isEmpty());
    EXPECT_TRUE(before.last().endsWith(QString::fromUtf8(ACCOUNT_OPEN_START_LOG)));

    // A second tool does nothing while one is active.
    app->reset_chromium_profile(nullptr);
    EXPECT_TRUE(dialogs->of("question").empty());

    release = true;
    ASSERT_TRUE(wait_until([&] { return button("account_btn")->isEnabled(); }));
    EXPECT_FALSE(app->account_browser_active());
    EXPECT_TRUE(
        log_lines().last().endsWith(QStringLiteral("INFO: Окно аккаунта Яндекса закрыто.")));
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info")[0].text, QStringLiteral("готово"));
    EXPECT_EQ(dialogs->of("info")[0].title, QStringLiteral("Аккаунт Яндекса"));
}

TEST_F(AppAccount, ToolEndingDuringARunLeavesTheButtonOff) {
    app->seams().reset_profile_tool = [](AccountToolHost& host) { host.tool_finished(); };
    dialogs->answers = {true};
    app->reset_chromium_profile(nullptr);
    EXPECT_EQ(dialogs->of("question")[0].text.toStdString(),
              reset_confirm_text((root_ / "data" / "Tallyfern" / "browser-profile").string()));
    app->run_session().set_running(true);
    ASSERT_TRUE(wait_until([&] { return !app->account_browser_active(); }));
    EXPECT_FALSE(button("account_btn")->isEnabled());
}

TEST_F(AppAccount, ResetToolRecreatesTheProfileFolder) {
    const auto profile = root_ / "data" / "Tallyfern" / "browser-profile";
    std::filesystem::create_directories(profile / "Default");
    std::ofstream(profile / "Default" / "Cookies") << "x";
    dialogs->answers = {true};
    app->reset_chromium_profile(nullptr);
    ASSERT_TRUE(wait_until([&] { return button("account_btn")->isEnabled(); }));
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    EXPECT_TRUE(std::filesystem::is_empty(profile));
    ASSERT_FALSE(dialogs->of("info").empty());
    EXPECT_EQ(dialogs->of("info").back().title, QStringLiteral("Сбросить профиль Chromium"));
}

}  // namespace
}  // namespace tallyfern::test
