// The window's controls driven as a user drives them: mouse clicks on the real buttons, check
// boxes and table rows, typing into the entries and key chords. The handler tests call App's
// handlers directly; these prove the controls reach them.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <functional>

#include "collector/core/project_db.h"
#include "collector/ui/results_model.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

// Fixture that drives the shown window: SetUp runs the base set-up, shows the window and waits
// until it is exposed, so that events go to widgets that are on screen. A test finds widgets by
// name through part and button, sends them QTest events, calls flush to let posted work run, and
// then reads the session, the table or the recorded dialogs. The two tests whose cases change
// keywords or settings call fresh_window per case, so nothing carries over from one app to the
// next.
class AppWidgets : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        show_window();
    }

    // A fresh window, shown, so that clicks and keys travel the platform's way.
    void fresh_window() {
        make_app();
        show_window();
    }

    void show_window() {
        app->show();
        // ASSERT_TRUE returns from the enclosing function, so this helper has to return void. When
        // it fails during SetUp, gtest skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }

    static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

    static QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }
};

// Leaving out value gives a record with a status and no number, as for the failed Phrase result
// below.
ResultRecord record(ResultStatus status, std::optional<long long> value = std::nullopt) {
    ResultRecord r;
    r.status = status;
    r.value = value;
    return r;
}

// Every case goes through the same steps: new window, arrange, click, wait, flush, check. The
// dialog answers are queued in arrange, before the click, because a handler can ask for them while
// the click is still being delivered.
TEST_F(AppWidgets, ToolbarButtonsReachTheirHandlers) {
    struct Case {
        const char* name;
        const char* button;
        std::function<void()> arrange;
        std::function<void()> check;
    };
    // The lambdas capture these paths by reference, so they have to be declared before the table
    // and outlive the loop.
    const auto saved = project_file("clicked.tfproj");
    const auto history = project_file("history.tfproj");
    const Case cases[] = {
        {"clear", "clear_btn",
         [&] {
             app->add_keywords({"a", "b"});
             dialogs->answers.push_back(true);
         },
         [&] {
             // A fatal assertion leaves the lambda, so the [0] below is not reached when no
             // question was recorded.
             ASSERT_EQ(dialogs->of("question").size(), 1u);
             EXPECT_EQ(dialogs->of("question")[0].title, QStringLiteral("Очистить список"));
             EXPECT_TRUE(app->project_session().keywords().empty());
             EXPECT_EQ(table_model(*app).rowCount(), 0);
             EXPECT_EQ(part<QLabel>("count_var")->text(), QStringLiteral("Запросов: 0"));
         }},
        {"paste", "paste_btn",
         [&] { QGuiApplication::clipboard()->setText(QStringLiteral("купить слона\nпродать\n")); },
         [&] {
             // Two lines with a trailing newline must give two keywords, with no empty third one.
             // The session and the table are checked separately, since either could be updated
             // without the other.
             EXPECT_EQ(app->project_session().keywords(),
                       (std::vector<std::string>{"купить слона", "продать"}));
             EXPECT_EQ(table_column(COL_KEYWORD),
                       (std::vector<std::string>{"купить слона", "продать"}));
         }},
        {"save as", "save_as_btn", [&] { dialogs->save_files.push_back(q(saved)); },
         [&] {
             ASSERT_EQ(dialogs->of("save").size(), 1u);
             EXPECT_EQ(dialogs->of("save")[0].title, QStringLiteral("Сохранить проект Tallyfern"));
             ASSERT_TRUE(app->project_session().path().has_value());
             EXPECT_EQ(*app->project_session().path(), saved);
             EXPECT_TRUE(std::filesystem::exists(saved));
         }},
        {"history", "history_btn",
         [&] {
             // The history needs a project on disk, so arrange saves one by calling the handler
             // directly. Only the click on the history button is under test here.
             dialogs->save_files.push_back(q(history));
             ASSERT_TRUE(app->save_project_as());
             // A second, temporary ProjectDB writes one finished run into the file the app has
             // just saved. It is destroyed at the end of the statement, before the button is
             // clicked.
             ProjectDB(history).append_diagnostic(
                 "run_metrics", Json{{"run_id", "r1"},
                                     {"started_at", "2025-01-01T10:00:00+03:00"},
                                     {"finished_at", "2025-01-01T10:05:00+03:00"}});
         },
         [&] {
             ASSERT_FALSE(app->run_history_window() == nullptr);
             EXPECT_TRUE(app->run_history_window()->isVisible());
             app->run_history_window()->close();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_window();
        c.arrange();
        click(button(c.button));
        app->wait_for_loading();  // pasting adds on the loader's thread
        // This follows the wait because flush can only run what has already been posted.
        flush();
        c.check();
    }
}

// Each case works one control and compares the whole settings object before and after, so a
// control tied to the wrong key fails on both the expected value and the unchanged rest. The row's
// status shows that a mode box also changes which results count.
TEST_F(AppWidgets, TypingAndTickingChangeTheSettingsAndTheRows) {
    struct Case {
        const char* name;
        const char* entry;  // typed into when set, else the box is clicked
        QString typed;
        // Must be set whenever entry is null, since the loop then looks the box up without a
        // further check.
        const char* box;
        const char* key;
        Json expected;
        const char* status;  // of the single row afterwards
    };
    using Modes = std::vector<std::string>;
    // Only exact is ticked at the start. Clicking base gives {base, exact}: base has a value and
    // exact has none, so the row is partial. Clicking phrase gives {phrase, exact}, and the phrase
    // error decides the status. Clicking exact unticks the last mode, which leaves an empty list
    // and a waiting row.
    const Case cases[] = {
        {"region", "region_var", "213", nullptr, "region_id", 213, "ожидает"},
        {"batch", "batch_var", "150", nullptr, "batch_size", 150, "ожидает"},
        {"delay", "batch_delay_var", "2.5", nullptr, "batch_delay", 2.5, "ожидает"},
        {"cooldown", "challenge_cooldown_var", "60", nullptr, "challenge_cooldown", 60.0,
         "ожидает"},
        {"adaptive", nullptr, {}, "adaptive_batch_var", "adaptive_batch", false, "ожидает"},
        {"base", nullptr, {}, "mode_base", "modes", Modes{"base", "exact"}, "частично"},
        {"phrase", nullptr, {}, "mode_phrase", "modes", Modes{"phrase", "exact"}, "ошибка"},
        {"exact", nullptr, {}, "mode_exact", "modes", Modes{}, "ожидает"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_window();
        app->add_keywords({"k"});
        // Base collected, phrase failed, exact (the only mode ticked at start) not yet asked.
        app->project_session().set_result("k", Mode::Base, record(ResultStatus::Ok, 10));
        app->project_session().set_result("k", Mode::Phrase, record(ResultStatus::Error));
        // The results went straight into the session, so the rows are refreshed by hand before a
        // status is read.
        app->refresh_all_rows();
        // With only exact ticked, neither the Base value nor the Phrase error may count yet. This
        // makes sure that a different status later comes from the click.
        ASSERT_EQ(table_model(*app).cell(0, COL_STATUS), QStringLiteral("ожидает"));
        const Json before = app->current_settings(false);

        if (c.entry) {
            QLineEdit* e = part<QLineEdit>(c.entry);
            // Select everything with the keyboard and type over it.
            QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(e, c.typed);
            // A keystroke the entry refused shows up here, apart from a setting that failed to
            // follow the text.
            EXPECT_EQ(e->text(), c.typed);
        } else {
            click(part<QCheckBox>(c.box));
        }
        flush();

        const Json after = app->current_settings(false);
        EXPECT_EQ(after[c.key], c.expected) << after.dump();
        // Nothing else moved.
        Json others_before = before, others_after = after;
        // Dropping the changed key from both copies lets the rest be compared whole: after typing
        // 150 into the batch entry, only batch_size may differ.
        others_before.erase(c.key);
        others_after.erase(c.key);
        EXPECT_EQ(others_after, others_before);
        EXPECT_EQ(table_model(*app).cell(0, COL_STATUS).toStdString(), c.status);
    }
}

// Row numbers count from 0: the click takes row 1 (b), Ctrl+click adds row 3 (d), and Shift+Down
// extends to row 4 (e). That leaves a and c, numbered 1 and 2 again without gaps.
TEST_F(AppWidgets, DeleteRemovesTheRowsPickedWithTheMouseAndRenumbers) {
    app->add_keywords({"a", "b", "c", "d", "e"});
    flush();
    // visualRect answers in viewport coordinates, which is why the clicks go to viewport() and not
    // to the view itself.
    auto row_point = [&](int r) {
        return part<QTableView>("tree")->visualRect(table_model(*app).index(r, 1)).center();
    };
    // A click picks "b", a Ctrl+click adds "d", a Shift+Down from there extends to "e".
    QTest::mouseClick(part<QTableView>("tree")->viewport(), Qt::LeftButton, {}, row_point(1));
    QTest::mouseClick(part<QTableView>("tree")->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      row_point(3));
    QTest::keyClick(part<QTableView>("tree"), Qt::Key_Down, Qt::ShiftModifier);
    // Stops the test here if the selection is not the intended one, before anything is deleted.
    ASSERT_EQ(part<QTableView>("tree")->selectionModel()->selectedRows().size(), 3);

    dialogs->answers.push_back(true);
    click(button("delete_btn"));
    flush();
    ASSERT_EQ(dialogs->of("question").size(), 1u);
    EXPECT_EQ(dialogs->of("question")[0].text, QStringLiteral("Удалить выбранные запросы: 3?"));
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(table_column(COL_KEYWORD), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(table_column(COL_NUM), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(part<QLabel>("count_var")->text(), QStringLiteral("Запросов: 2"));
}

// Qt tells the main Return key from the keypad's Enter, so the window needs a shortcut for each.
// The cases press them with the focus in an entry, the table and the log.
TEST_F(AppWidgets, CtrlEnterConfirmsTheManualCheckFromAnyWidget) {
    // The confirmation handler is still a placeholder, so the shortcut's firing is what shows.
    const auto shortcuts = app->findChildren<QShortcut*>();
    QShortcut* on_return = nullptr;
    QShortcut* on_enter = nullptr;
    for (auto* s : shortcuts) {
        if (s->key() == QKeySequence(Qt::CTRL | Qt::Key_Return)) on_return = s;
        if (s->key() == QKeySequence(Qt::CTRL | Qt::Key_Enter)) on_enter = s;
    }
    ASSERT_NE(on_return, nullptr);
    ASSERT_NE(on_enter, nullptr);

    struct Case {
        const char* name;
        QWidget* target;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // The one shortcut that must fire; the other has to stay silent.
        QShortcut* fires;
    };
    const Case cases[] = {
        {"entry, Return", part<QLineEdit>("region_var"), Qt::Key_Return, Qt::ControlModifier,
         on_return},
        {"table, Return", part<QTableView>("tree"), Qt::Key_Return, Qt::ControlModifier, on_return},
        {"log, keypad Enter", part<QPlainTextEdit>("output"), Qt::Key_Enter,
         Qt::ControlModifier | Qt::KeypadModifier, on_enter},
    };
    app->run_session().set_waiting_manual_check(true);
    app->activateWindow();
    // A widget has keyboard focus only in the active window, so without this the wait for hasFocus
    // below could not succeed.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New spies in each pass start their counts at zero. The keypad case, for example, expects
        // 0 from on_return and 1 from on_enter.
        QSignalSpy returned(on_return, &QShortcut::activated);
        QSignalSpy entered(on_enter, &QShortcut::activated);
        QWidget* target = c.target;
        target->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return target->hasFocus(); }));
        QTest::keyClick(target, c.key, c.modifiers);
        flush();
        EXPECT_EQ(returned.count(), c.fires == on_return ? 1 : 0);
        EXPECT_EQ(entered.count(), c.fires == on_enter ? 1 : 0);
    }
}

TEST_F(AppWidgets, ControlsDisabledDuringARunIgnoreClicks) {
    const char* buttons[] = {"clear_btn",   "paste_btn", "save_as_btn", "open_btn",
                             "history_btn", "load_btn",  "new_btn"};
    app->add_keywords({"a", "b"});
    // The clipboard differs from the list, so a paste that got through would change the keywords.
    QGuiApplication::clipboard()->setText(QStringLiteral("c\nd\n"));
    app->set_controls_running(true);
    flush();
    // The handlers check the flag themselves; drop it so only the disabled state can stop them.
    app->run_session().set_running(false);
    for (const char* name : buttons) {
        QPushButton* b = button(name);
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_FALSE(b->isEnabled());
        // Accepting answers are queued on purpose: a click that reached its handler would not be
        // cancelled by the dialog, and would leave a recorded call, other keywords or a project
        // path.
        dialogs->answers.push_back(true);
        dialogs->save_files.push_back(q(project_file("never.tfproj")));
        click(b);
        flush();
        EXPECT_TRUE(dialogs->calls.empty());
        EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"a", "b"}));
        EXPECT_FALSE(app->project_session().path().has_value());
        // Unused answers are dropped, so they can't pile up and be taken by a later click.
        dialogs->answers.clear();
        dialogs->save_files.clear();
    }
    EXPECT_TRUE(button("stop_btn")->isEnabled());

    // At the run's end the same click goes through.
    app->set_controls_running(false);
    flush();
    dialogs->answers.push_back(true);
    click(button("clear_btn"));
    flush();
    // The count covers the whole test, so it also confirms that no question was asked while the
    // buttons were off.
    EXPECT_EQ(dialogs->of("question").size(), 1u);
    EXPECT_TRUE(app->project_session().keywords().empty());
}

}  // namespace
}  // namespace tallyfern::test
