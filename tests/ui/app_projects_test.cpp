// Projects: save as onto the same and another file, open with recovery, new, the stored log,
// the run history window and the settings round trip.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "collector/core/config.h"
#include "collector/core/project_db.h"
#include "collector/core/user_failure.h"
#include "collector/session/project_lock.h"
#include "collector/ui/results_model.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

using AppProjects = AppTest;

// fromStdString reads the bytes as UTF-8, which is what keeps Cyrillic file names such as the one
// in the lock test intact on their way into the scripted dialogs.
QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

TEST_F(AppProjects, SaveWithoutProjectAsksForAFileWithTheDatedDefaultName) {
    // Answers are queued before the call that asks for them. This one is "first", and the checks
    // below expect the project at first.tfproj, so the save has to add the extension itself.
    dialogs->save_files.push_back(q(project_file("first")));  // no extension typed
    app->add_keywords({"x"});
    app->save_project();
    const auto saves = dialogs->of("save");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].title, QStringLiteral("Сохранить проект Tallyfern"));
    EXPECT_EQ(saves[0].dir, q(projects_dir()));
    // The start and the end of the suggested name are checked separately; whatever stands between
    // the date and the extension is left open.
    EXPECT_TRUE(saves[0].initial_name.startsWith(
        QStringLiteral("Tallyfern_") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd_"))));
    EXPECT_TRUE(saves[0].initial_name.endsWith(QStringLiteral(".tfproj")));
    EXPECT_EQ(saves[0].filter, QStringLiteral("Tallyfern Project (*.tfproj)"));

    const auto path = project_file("first.tfproj");
    ASSERT_TRUE(app->project_open());
    EXPECT_EQ(*app->project_session().path(), path);
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: first.tfproj"));
    EXPECT_EQ(load_config()["last_project"], path.string());
    // A second handle on the same file sees what has really been written to disk, not what the
    // window still holds in memory.
    ProjectDB db(path);
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"x"}));
    // A file made by the save starts as "idle". Saving onto an existing project must not write
    // this over the stored state, which the next test checks.
    EXPECT_EQ(db.get_meta("state", ""), "idle");
    EXPECT_EQ(db.get_meta("collector_version", ""), "1.9.15");
    EXPECT_TRUE(log_lines().last().endsWith(QStringLiteral("Проект сохранён: ") + q(path)));

    // The open project's own name is suggested next time; a plain save keeps the file.
    app->save_project();
    flush();
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("Проект сохранён."));
    // Still one dialog after two saves: the second save took its path from the open project.
    EXPECT_EQ(dialogs->of("save").size(), 1u);
    EXPECT_EQ(app->default_project_file_name(), QStringLiteral("first.tfproj"));
}

TEST_F(AppProjects, SaveAsOntoTheSameFileKeepsItOpen) {
    const auto path = project_file("same.tfproj");
    // One answer for each of the two save_project_as() calls, both naming the same file.
    dialogs->save_files = {q(path), q(path)};
    app->add_keywords({"a"});
    ASSERT_TRUE(app->save_project_as());
    // Written straight to the file between the two saves. A second save that set the file up as a
    // new one would put "idle" back, so the last check can tell the two apart.
    ProjectDB(path).set_meta("state", std::string("partial"));
    app->add_keywords({"b"});
    part<QLineEdit>("batch_var")->setText("150");
    ASSERT_TRUE(app->save_project_as());
    EXPECT_EQ(*app->project_session().path(), path);
    ProjectDB db(path);
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(db.get_json_meta("settings")["batch_size"], 150);
    EXPECT_EQ(db.get_meta("state", ""), "partial");  // an existing state is kept
}

TEST_F(AppProjects, SaveAsOntoAnotherFileCopiesEverythingAndLeavesTheOldFile) {
    const auto old_path = project_file("old.tfproj");
    const auto new_path = project_file("sub/new.tfproj");
    dialogs->save_files = {q(old_path), q(new_path)};
    app->add_keywords({"a"});
    ASSERT_TRUE(app->save_project_as());
    // This handle stays open through the copy so that the old file can be read again after the
    // window has moved on to the new one.
    ProjectDB old_db(old_path);
    // The result and the run metrics go into the old file without passing through the window.
    // Finding them in the new file later shows that the copy takes the stored data and not just
    // the window's list and settings.
    old_db.upsert_result("a", "exact", 29630, "year",
                         ResultRecord{"\"!a\"", 42, ResultStatus::Ok, "", "", "", ""});
    old_db.append_diagnostic("run_metrics", Json{{"run_id", "r1"}});

    // Added while the old project is still open, so "b" belongs to both files. "c" below comes
    // after the switch and may appear in the new file alone.
    app->add_keywords({"b"});
    ASSERT_TRUE(app->save_project_as());
    EXPECT_EQ(*app->project_session().path(), new_path);
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: new.tfproj"));
    EXPECT_EQ(dialogs->of("save")[1].initial_name, QStringLiteral("old.tfproj"));

    // The old file holds the state of the moment of the copy; later work goes to the new one.
    app->add_keywords({"c"});
    EXPECT_EQ(old_db.load_keywords(), (std::vector<std::string>{"a", "b"}));
    ProjectDB new_db(new_path);
    EXPECT_EQ(new_db.load_keywords(), (std::vector<std::string>{"a", "b", "c"}));
    // The lookup must use the region, period and mode the value was stored under: 29630, "year"
    // and exact.
    EXPECT_EQ(new_db.load_results(29630, "year").record("a", Mode::Exact)->value, 42);
    EXPECT_EQ(new_db.run_history().size(), 1u);
    // The message searched for names the old path, so it was logged by the first save. The second
    // save logs the new path and cannot satisfy this by itself.
    bool has_old_log = false;
    for (const auto& row : new_db.load_logs())
        has_old_log = has_old_log || row.message == "Проект сохранён: " + old_path.string();
    EXPECT_TRUE(has_old_log);
    EXPECT_EQ(load_config()["last_project"], new_path.string());
}

TEST_F(AppProjects, FailedSaveShowsTheErrorAndKeepsTheProject) {
    // 4096 bytes of "x" make an existing, non-empty file that cannot be read as a database, so the
    // save fails on opening it.
    const auto not_db = write_file("notdb.tfproj", std::string(4096, 'x'));
    dialogs->save_files = {q(not_db)};
    app->add_keywords({"a"});
    EXPECT_FALSE(app->save_project_as());
    ASSERT_EQ(dialogs->of("error").size(), 1u);
    EXPECT_EQ(dialogs->of("error")[0].title, QStringLiteral("Сохранение проекта"));
    EXPECT_FALSE(app->project_open());
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: не сохранён"));

    // Invalid parameters fail before a file is made.
    part<QLineEdit>("batch_var")->setText("0");
    dialogs->save_files = {q(project_file("never.tfproj"))};
    EXPECT_FALSE(app->save_project_as());
    // Recorded dialogs add up over the whole test, so this is the second error, index 1, and the
    // counts below go on to 2 and 3.
    EXPECT_EQ(dialogs->of("error")[1].text,
              QStringLiteral("Размер ручной пачки должен быть от 1 до 200."));
    EXPECT_FALSE(std::filesystem::exists(project_file("never.tfproj")));
    // Cancelled: false, nothing shown.
    EXPECT_FALSE(app->save_project_as());
    // The batch size is still 0 at this point. The count staying at 2 therefore also shows that a
    // cancelled dialog ends the save before the parameters are checked.
    EXPECT_EQ(dialogs->of("error").size(), 2u);

    // A failure users meet reads as a Russian sentence of what to do, the original under it.
    part<QLineEdit>("batch_var")->setText("10");
    // A plain file used as a folder: no project can be created beneath it, whatever rights the
    // user running the test has.
    const auto blocker = write_file("not-a-folder", "x");
    dialogs->save_files = {q(blocker / "p.tfproj")};
    EXPECT_FALSE(app->save_project_as());
    ASSERT_EQ(dialogs->of("error").size(), 3u);
    const std::string text = dialogs->of("error")[2].text.toStdString();
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test. The detail after the prefix depends on the system and is printed if the check
    // fails.
    EXPECT_EQ(text.rfind(user_failure_sentence(UserFailure::NoPermission) + "\n\nПодробности: ", 0),
              0u)
        << text;
    EXPECT_FALSE(app->project_open());
}

TEST_F(AppProjects, OpenRecoversAnInterruptedRunOnce) {
    const auto path = project_file("crash.tfproj");
    {
        // The block closes this handle before the window opens the file.
        ProjectDB db(path);
        db.replace_keywords({"a", "b", "c"});
        // Just two settings are stored. The region and mode must match the value 77 stored below,
        // or the table would have nothing to show for "b".
        db.set_meta("settings", Json{{"region_id", 213}, {"modes", Json::array({"base"})}});
        db.set_meta("state", std::string("running"));
        db.upsert_result(
            "b", "base", 213, "year",
            ResultRecord{"b", 77, ResultStatus::Ok, "", "", "2025-01-31T14:05:09+03:00", ""});
        // A decoy: the same phrase, mode and period under another region. If the region were
        // ignored on loading, the cell for "b" could show 1 instead of 77.
        db.upsert_result("b", "base", 29630, "year",
                         ResultRecord{"b", 1, ResultStatus::Ok, "", "", "", ""});
        db.append_log("INFO", "старая строка", "2025-01-31T14:05:09+03:00");
        // A time that cannot be parsed is shown whole inside the brackets, while the proper one
        // above is cut down to its clock time, 14:05:09.
        db.append_log("ERROR", "странное время", "not a time");
    }
    // This line is there to disappear. The view must end up with exactly four lines: two stored,
    // one for the recovery and one for the opening.
    app->log("до открытия");
    flush();
    dialogs->open_files.push_back(q(path));
    app->open_project();
    // open_project() returns while the loader is still reading, so without this wait the checks
    // below would look at the window as it was before.
    app->wait_for_loading();
    EXPECT_TRUE(dialogs->of("error").empty());
    EXPECT_EQ(dialogs->of("open")[0].title, QStringLiteral("Открыть проект Tallyfern"));
    EXPECT_EQ(dialogs->of("open")[0].filter,
              QStringLiteral("Tallyfern Project (*.tfproj);;Все файлы (*.*)"));
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(part<QLineEdit>("region_var")->text(), QStringLiteral("213"));
    EXPECT_TRUE(part<QCheckBox>("mode_base")->isChecked());
    EXPECT_FALSE(part<QCheckBox>("mode_exact")->isChecked());
    // Rows count from 0 in list order, so row 1 is "b".
    EXPECT_EQ(table_model(*app).cell(1, COL_BASE), QStringLiteral("77"));
    EXPECT_EQ(table_model(*app).cell(1, COL_STATUS), QStringLiteral("готово"));
    // "a" and "c" have no value for region 213, so two of the three jobs are left to resume.
    EXPECT_TRUE(button("resume_btn")->isEnabled());
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: crash.tfproj"));

    const auto infos = dialogs->of("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, QStringLiteral("Восстановление проекта"));
    // The new state is written to the file itself. That is why the second opening at the end of
    // this test finds no "running" state and shows no further box.
    EXPECT_EQ(ProjectDB(path).get_meta("state", ""), "paused_recovered");
    const QStringList lines = log_lines();
    // The stored lines replace the view; the recovery and open lines follow them.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("[14:05:09] INFO: старая строка"));
    EXPECT_EQ(lines[1], QStringLiteral("[not a time] ERROR: странное время"));
    EXPECT_TRUE(
        lines[2].contains(QStringLiteral("WARN: Обнаружен незавершённый предыдущий запуск")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("INFO: Открыт проект: ") + q(path)));
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("Проект открыт. Запросов: 3"));
    EXPECT_EQ(load_config()["last_project"], path.string());

    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    EXPECT_EQ(dialogs->of("info").size(), 1u);
}

// A run cut off after its last stored value has nothing left to do: the project opens finished,
// with no box sending the user to the resume button (which is off). With values missing it
// pauses as recovered and the box names the resume button, which is on.
TEST_F(AppProjects, AnInterruptedRunWithNothingLeftOpensFinished) {
    // One stored project and what opening it must give. all_collected decides whether both phrases
    // have a value or just "a"; recovery_box is whether the user is told about the interruption.
    struct Case {
        const char* stored_state;
        bool all_collected;
        const char* state_after;
        bool recovery_box;
    };
    // The last two rows differ in the stored state alone. With "b" missing, "running" becomes
    // "paused_recovered" and shows the box; a project already "paused_recovered" keeps its state
    // and stays silent, since a box would repeat at every opening.
    const Case cases[] = {
        {"running", true, "complete", false},
        {"waiting_manual_challenge", true, "complete", false},
        // Left so by an earlier version: it finishes now.
        {"paused_recovered", true, "complete", false},
        {"running", false, "paused_recovered", true},
        {"paused_recovered", false, "paused_recovered", false},
    };
    // Numbers the files cut0 to cut4, so that no case opens a project already changed by an
    // earlier one. The window itself is shared by all the cases.
    int n = 0;
    for (const Case& c : cases) {
        // Names the case in the failure message; the line numbers alone would be the same for all
        // five.
        SCOPED_TRACE(std::string(c.stored_state) + (c.all_collected ? ", all" : ", some"));
        const auto path = project_file("cut" + std::to_string(n++) + ".tfproj");
        {
            ProjectDB db(path);
            db.replace_keywords({"a", "b"});
            db.set_meta("settings", Json{{"region_id", 213}, {"modes", Json::array({"base"})}});
            db.set_meta("state", std::string(c.stored_state));
            // With one mode there is one job for each phrase: 2 of 2 done when all_collected is
            // set, otherwise 1 of 2, with "b" left over.
            for (const char* k : {"a", "b"})
                if (c.all_collected || std::string(k) == "a")
                    db.upsert_result(k, "base", 213, "year",
                                     ResultRecord{k, 5, ResultStatus::Ok, "", "", "", ""});
        }
        // Drops the dialogs of the previous cases so that the number of boxes counted below
        // belongs to this opening.
        dialogs->calls.clear();
        dialogs->open_files.push_back(q(path));
        app->open_project();
        app->wait_for_loading();
        EXPECT_EQ(ProjectDB(path).get_meta("state", ""), c.state_after);
        const auto infos = dialogs->of("info");
        // ASSERT and not EXPECT, because infos[0] is read next and must exist.
        ASSERT_EQ(infos.size(), c.recovery_box ? 1u : 0u);
        if (c.recovery_box) {
            EXPECT_TRUE(infos[0].text.contains(QStringLiteral("«Продолжить незавершённое»")));
            EXPECT_EQ(button("resume_btn")->text(), QStringLiteral("Продолжить незавершённое"));
        }
        EXPECT_EQ(button("resume_btn")->isEnabled(), !c.all_collected);
        if (c.all_collected) {
            // Opening replaces the log view with the file's own lines, so the same message from an
            // earlier case cannot satisfy this check.
            EXPECT_FALSE(log_lines()
                             .filter(QStringLiteral("INFO: Предыдущий запуск был прерван после "
                                                    "сохранения всех значений."))
                             .isEmpty());
        }
    }
}

TEST_F(AppProjects, OpenShowsOnlyTheLast3000LogLines) {
    const auto path = project_file("logs.tfproj");
    {
        ProjectDB db(path);
        auto c = db.connect();
        // All 3100 rows go in under one transaction; a commit for each row would make the setup
        // far slower.
        c.transaction(true, [&] {
            auto st = c.prepare("INSERT INTO logs(created_at, level, message) VALUES(?,?,?)");
            for (int i = 0; i < 3100; ++i) {
                st.bind(1, std::string_view("2025-01-31T10:00:00+03:00"))
                    .bind(2, std::string_view("INFO"))
                    .bind(3, "line " + std::to_string(i));
                st.run();
                // The statement is prepared once and must be reset after each run before it can be
                // bound and run again.
                st.reset();
            }
        });
    }
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 3001);  // 3000 stored + the open line
    EXPECT_EQ(lines[0], QStringLiteral("[10:00:00] INFO: line 100"));
}

// A project large enough that reading it takes a while.
std::filesystem::path large_project(const std::filesystem::path& path, int count) {
    // The phrases are all different and phrase i stands at row i, which the checks on the last row
    // rely on. The handle is closed on return, before the window opens the file.
    ProjectDB db(path);
    std::vector<std::string> keywords;
    for (int i = 0; i < count; ++i) keywords.push_back("запрос " + std::to_string(i));
    db.replace_keywords(keywords);
    return path;
}

TEST_F(AppProjects, OpenReadsOnTheLoaderAndTheWindowKeepsItsStateUntilThen) {
    const auto path = large_project(project_file("big.tfproj"), 200000);
    app->add_keywords({"kept"});
    dialogs->open_files.push_back(q(path));
    app->open_project();
    // Back at once: nothing has changed yet, and what would change it is refused meanwhile.
    ASSERT_TRUE(app->loading());
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(button("open_btn")->isEnabled());
    EXPECT_FALSE(button("start_btn")->isEnabled());
    // The call is dropped without an exception or a queue: the list still has one phrase now, and
    // has exactly the file's 200000 after the load.
    app->add_keywords({"refused"});
    EXPECT_EQ(app->project_session().keywords().size(), 1u);
    app->wait_for_loading();
    EXPECT_FALSE(app->loading());
    EXPECT_EQ(app->project_session().keywords().size(), 200000u);
    EXPECT_EQ(table_model(*app).rowCount(), 200000);
    // The index and the table must agree on the position: the last phrase is found at 199999 and
    // the same row shows it.
    EXPECT_EQ(app->project_session().index().find("запрос 199999"), 199999);
    EXPECT_EQ(table_model(*app).cell(199999, COL_KEYWORD), QStringLiteral("запрос 199999"));
    EXPECT_TRUE(button("open_btn")->isEnabled());
    // The file holds no results, so every phrase is still pending and resuming is possible.
    EXPECT_TRUE(button("resume_btn")->isEnabled());
}

TEST_F(AppProjects, ClosingWhileAProjectIsReadEndsTheLoader) {
    const auto path = large_project(project_file("closing.tfproj"), 200000);
    dialogs->open_files.push_back(q(path));
    app->open_project();
    // Without a load still under way the rest of the test would prove nothing about stopping one.
    ASSERT_TRUE(app->loading());
    // The loader is stopped and joined with the window; nothing it posts runs afterwards.
    app.reset();
    // Runs whatever is still queued after the window is gone. There is nothing to compare: the
    // test passes if the join does not hang and no leftover call touches the destroyed window.
    flush();
}

TEST_F(AppProjects, OpenRefusesAFileThatIsNotAProject) {
    const auto bad = write_file("bad.tfproj", std::string(4096, 'z'));
    app->add_keywords({"kept"});
    dialogs->open_files.push_back(q(bad));
    app->open_project();
    app->wait_for_loading();
    ASSERT_EQ(dialogs->of("error").size(), 1u);
    EXPECT_EQ(dialogs->of("error")[0].title, QStringLiteral("Открытие проекта"));
    // A failed open leaves the window as it was: the unsaved list stays and no project becomes
    // attached.
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(app->project_open());
}

TEST_F(AppProjects, AProjectAnotherProgramWritesIsNeitherOpenedNorOverwritten) {
    const auto path = project_file("занят.tfproj");
    {
        ProjectDB db(path);
        db.replace_keywords({"a", "b"});
        db.set_meta("state", std::string("running"));
    }
    // The lock is taken by the test process itself under the name of another program. It is held
    // through a pointer so that it can be released halfway through the test.
    auto other = std::make_unique<ProjectLock>(ProjectLock::acquire(path, "команда collect"));
    // The refusal has to name the holder and its process. That is this process's own number,
    // because the lock was taken here.
    const std::string holder = "уже открыт для записи: команда collect, процесс " +
                               std::to_string(static_cast<long long>(getpid()));

    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    ASSERT_EQ(dialogs->of("error").size(), 1u);
    EXPECT_EQ(dialogs->of("error")[0].title, QStringLiteral("Открытие проекта"));
    EXPECT_TRUE(dialogs->of("error")[0].text.contains(QString::fromStdString(holder)))
        << dialogs->of("error")[0].text.toStdString();
    EXPECT_FALSE(app->project_open());
    // The run under way is not taken for an interrupted one.
    EXPECT_EQ(ProjectDB(path).get_meta("state", ""), "running");

    app->add_keywords({"c"});
    // The save dialog allows picking the locked file, so the save itself must refuse it. The file
    // keeps "a" and "b", without the "c" just added.
    dialogs->save_files.push_back(q(path));
    EXPECT_FALSE(app->save_project_as());
    ASSERT_EQ(dialogs->of("error").size(), 2u);
    EXPECT_EQ(dialogs->of("error")[1].title, QStringLiteral("Сохранение проекта"));
    EXPECT_EQ(ProjectDB(path).load_keywords(), (std::vector<std::string>{"a", "b"}));

    // Once the other program is done the window opens it, and a second window is refused.
    other.reset();
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    ASSERT_TRUE(app->project_open());
    auto d2 = std::make_unique<ScriptedDialogs>();
    // The raw pointer is taken before the move because the window owns the dialogs afterwards; it
    // is valid as long as the second window lives.
    ScriptedDialogs* second_dialogs = d2.get();
    App second(std::move(d2));
    second.seams().destroy_window = [] {};
    second_dialogs->open_files.push_back(q(path));
    second.open_project();
    second.wait_for_loading();
    // Both windows run in one process, so the lock has to tell holders apart by more than the
    // process number.
    EXPECT_FALSE(second.project_open());
    ASSERT_EQ(second_dialogs->of("error").size(), 1u);
    EXPECT_TRUE(second_dialogs->of("error")[0].text.contains(QStringLiteral("окно Tallyfern")));
    // Reopening its own file is no conflict for the first window.
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    // The count is still the 2 from the refusals above: a window that already holds the lock on
    // its file can load it again.
    EXPECT_EQ(dialogs->of("error").size(), 2u);
    EXPECT_TRUE(app->project_open());
}

TEST_F(AppProjects, SettingsTravelThroughTheProject) {
    const auto path = project_file("settings.tfproj");
    // The entries are typed the way a user might: blanks around the region and, below, a decimal
    // comma in the delay. They are stored as the numbers 213 and 1.5.
    part<QLineEdit>("region_var")->setText(" 213 ");
    part<QLineEdit>("batch_var")->setText("150");
    part<QCheckBox>("adaptive_batch_var")->setChecked(false);
    part<QLineEdit>("batch_delay_var")->setText("1,5");
    part<QLineEdit>("challenge_cooldown_var")->setText("60");
    part<QCheckBox>("mode_base")->setChecked(true);
    part<QCheckBox>("mode_phrase")->setChecked(true);
    part<QCheckBox>("mode_exact")->setChecked(false);
    dialogs->save_files.push_back(q(path));
    ASSERT_TRUE(app->save_project_as());
    const Json stored = ProjectDB(path).get_json_meta("settings");
    // Comparing the whole text also fixes the order of the keys and the form of the numbers, such
    // as 60.0 for the typed "60". Adding, renaming or moving a setting means changing this string.
    EXPECT_EQ(stored.dump(),
              R"({"region_id":213,"batch_size":150,"adaptive_batch":false,)"
              R"("adaptive_batch_candidates":[100,150,200],"forecast_text_limit":3900,)"
              R"("batch_delay":1.5,"challenge_cooldown":60.0,"period":"year",)"
              R"("period_label":"Год","modes":["base","phrase"]})");

    // A new window, so the values checked below come from the file and not from entries left
    // filled in.
    make_app();
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    EXPECT_EQ(part<QLineEdit>("region_var")->text(), QStringLiteral("213"));
    EXPECT_EQ(part<QLineEdit>("batch_var")->text(), QStringLiteral("150"));
    EXPECT_FALSE(part<QCheckBox>("adaptive_batch_var")->isChecked());
    // The entry is filled from the stored number, so the typed "1,5" comes back with a point.
    EXPECT_EQ(part<QLineEdit>("batch_delay_var")->text(), QStringLiteral("1.5"));
    EXPECT_EQ(part<QLineEdit>("challenge_cooldown_var")->text(), QStringLiteral("60.0"));
    EXPECT_EQ(app->selected_modes(), (std::vector<Mode>{Mode::Base, Mode::Phrase}));

    // No mode ticked: stored as an empty list, reopened with exact only.
    part<QCheckBox>("mode_base")->setChecked(false);
    part<QCheckBox>("mode_phrase")->setChecked(false);
    app->save_project();
    // Saving accepts a selection without modes, although current_settings(true) at the end of this
    // test refuses one. A project can thus be saved before its parameters are ready for a run.
    EXPECT_TRUE(ProjectDB(path).get_json_meta("settings")["modes"].empty());
    make_app();
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    EXPECT_EQ(app->selected_modes(), (std::vector<Mode>{Mode::Exact}));
    part<QCheckBox>("mode_exact")->setChecked(false);
    // A try block is used because the message matters as well as the type. Without an exception
    // ADD_FAILURE reports it, and an exception of another type is not caught here.
    try {
        app->current_settings(true);
        ADD_FAILURE() << "no mode ticked must fail";
    } catch (const SettingsError& e) {
        EXPECT_STREQ(e.what(), "Выберите хотя бы один тип частотности.");
    }
}

TEST_F(AppProjects, ProjectWithoutSettingsKeepsTheWindowParameters) {
    const auto path = project_file("bare.tfproj");
    // Creates a project with a phrase and no "settings" entry at all, which differs from stored
    // settings with an empty list of modes.
    ProjectDB(path).replace_keywords({"k"});
    part<QLineEdit>("region_var")->setText("2");
    part<QCheckBox>("mode_phrase")->setChecked(true);
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    EXPECT_EQ(part<QLineEdit>("region_var")->text(), QStringLiteral("2"));
    EXPECT_TRUE(part<QCheckBox>("mode_phrase")->isChecked());
}

TEST_F(AppProjects, OpeningNeverShowsAnotherProjectsResults) {
    const auto first = project_file("first.tfproj");
    dialogs->save_files.push_back(q(first));
    app->add_keywords({"k"});
    ASSERT_TRUE(app->save_project_as());
    ProjectDB(first).upsert_result("k", "exact", 29630, "year",
                                   ResultRecord{"q", 5, ResultStatus::Ok, "", "", "", ""});
    // The value was written to the file directly, so the table does not show it until the results
    // are read again.
    app->reload_results_for_current_settings();
    // A precondition: if 5 were not on show here, the empty cell at the end would say nothing
    // about old values being cleared.
    ASSERT_EQ(table_model(*app).cell(0, COL_EXACT), QStringLiteral("5"));

    // The next project has no stored settings and the region entry cannot be read, so its
    // results cannot be loaded: the rows must not keep the first project's values.
    const auto second = project_file("second.tfproj");
    // The same phrase "k" at the same row as in the first project, so a result kept by phrase or
    // by row would show up as a stale 5.
    ProjectDB(second).replace_keywords({"k"});
    part<QLineEdit>("region_var")->setText("abc");
    dialogs->open_files.push_back(q(second));
    app->open_project();
    app->wait_for_loading();
    EXPECT_TRUE(dialogs->of("error").empty());
    EXPECT_EQ(table_model(*app).cell(0, COL_EXACT), QString());
    EXPECT_EQ(table_model(*app).cell(0, COL_STATUS), QStringLiteral("ожидает"));
    // One phrase in one mode makes one job, and it counts as pending although the region cannot be
    // read.
    EXPECT_EQ(app->pending_jobs_count(), 1);
}

TEST_F(AppProjects, NewProjectDetachesOrExplains) {
    // Empty list, no project: only the explanation.
    app->new_project();
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info")[0].title, QStringLiteral("Новый проект"));
    EXPECT_EQ(part<QLabel>("status_var")->text(),
              QStringLiteral("Уже открыт пустой новый проект. Добавьте запросы или откройте "
                             "сохранённый проект."));

    const auto path = project_file("n.tfproj");
    dialogs->save_files.push_back(q(path));
    app->add_keywords({"a"});
    ASSERT_TRUE(app->save_project_as());
    // With phrases in the list new_project() asks first. This "no" must leave the project open;
    // the "yes" queued next lets it go.
    dialogs->answers.push_back(false);
    app->new_project();
    EXPECT_TRUE(app->project_open());

    dialogs->answers.push_back(true);
    // Changed just before leaving, to show that the parameters outlive the project while the list,
    // table and log are emptied.
    part<QLineEdit>("region_var")->setText("77");
    app->new_project();
    EXPECT_FALSE(app->project_open());
    EXPECT_TRUE(app->project_session().keywords().empty());
    EXPECT_EQ(table_model(*app).rowCount(), 0);
    EXPECT_TRUE(part<QPlainTextEdit>("output")->toPlainText().isEmpty());
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: не сохранён"));
    EXPECT_EQ(part<QLabel>("status_var")->text(),
              QStringLiteral("Новый проект. Добавьте запросы и сохраните проект."));
    EXPECT_EQ(part<QLineEdit>("region_var")->text(),
              QStringLiteral("77"));  // parameters stay
    // The file was not written on the way out.
    EXPECT_EQ(ProjectDB(path).load_keywords(), (std::vector<std::string>{"a"}));

    // Empty list with an open project: detached without a question.
    dialogs->open_files.push_back(q(path));
    app->open_project();
    app->wait_for_loading();
    dialogs->answers.push_back(true);
    app->clear_keywords();
    // Counted after clear_keywords(), so that a question asked there is not taken for one asked by
    // new_project().
    const size_t questions = dialogs->of("question").size();
    app->new_project();
    EXPECT_EQ(dialogs->of("question").size(), questions);
    EXPECT_FALSE(app->project_open());
}

TEST_F(AppProjects, LastProjectHintNamesAnExistingFileOnly) {
    const auto path = project_file("hint.tfproj");
    // Creates the file and closes it at once. The braces matter: with parentheses this would
    // declare a variable named path instead of building a temporary.
    ProjectDB{path};
    // The config must be written before make_app(), since the hint is worked out while the new
    // window is built.
    update_config([&](Json& c) { c["last_project"] = path.string(); });
    make_app();
    EXPECT_EQ(part<QLabel>("project_label_var")->text(),
              QStringLiteral("Последний проект: hint.tfproj (нажмите «Открыть проект»)"));
    EXPECT_FALSE(app->project_open());

    // The config still names the file, so what removes the hint is the check that the file exists.
    std::filesystem::remove(path);
    make_app();
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: не сохранён"));
}

TEST_F(AppProjects, RunHistoryExplainsOrListsNewestFirst) {
    app->show_run_history();
    EXPECT_EQ(dialogs->of("info").back().text,
              QStringLiteral("Сначала откройте или сохраните проект."));

    const auto path = project_file("hist.tfproj");
    dialogs->save_files.push_back(q(path));
    // An empty list can be saved too, which gives an open project without any runs.
    ASSERT_TRUE(app->save_project_as());
    app->show_run_history();
    EXPECT_EQ(dialogs->of("info").back().title, QStringLiteral("История запусков"));
    EXPECT_EQ(dialogs->of("info").back().text,
              QStringLiteral("В проекте пока нет завершённых запусков с метриками."));
    EXPECT_TRUE(app->run_history_window() == nullptr);

    ProjectDB db(path);
    // An older, sparse record that exercises the fallbacks: no run_kind reads as "normal", no
    // target_jobs takes total_jobs (10), and stopped_at without finished_at reads as "stopped".
    db.append_diagnostic("run_metrics", Json{{"run_id", "old"},
                                             {"started_at", "2025-01-01T10:00:00+03:00"},
                                             {"total_jobs", 10},
                                             {"stopped_at", "2025-01-01T10:05:00+03:00"}});
    // Appended last and expected in row 0. Its target_jobs of 5 wins over total_jobs of 10,
    // finished_at makes it "complete", and the missing start time leaves the first cell empty.
    db.append_diagnostic("run_metrics", Json{{"run_id", "new"},
                                             {"run_kind", "test5"},
                                             {"target_jobs", 5},
                                             {"total_jobs", 10},
                                             {"logical_forecast_calls", 3},
                                             {"finished_at", "2025-01-02T10:00:00+03:00"},
                                             {"requests", 7},
                                             {"requests_per_1000_values", 1400.0},
                                             {"captchas_per_1000_values", 0.5}});
    app->show_run_history();
    ASSERT_FALSE(app->run_history_window() == nullptr);
    EXPECT_EQ(app->run_history_window()->windowTitle(),
              QStringLiteral("История запусков — hist.tfproj"));
    EXPECT_FALSE(app->run_history_window()->isModal());
    auto* table = app->run_history_window()->findChild<QTreeWidget*>();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->topLevelItemCount(), 2);
    // Reads a row as one list of 12 cells, so a mismatch prints the whole row at once.
    auto row = [&](int r) {
        QStringList cells;
        for (int c = 0; c < 12; ++c) cells << table->topLevelItem(r)->text(c);
        return cells;
    };
    // Missing counters such as columns 6 and 7 show "0", but the three request figures in columns
    // 9 to 11 stay empty when absent, as the next row shows, so "not recorded" is not mistaken for
    // zero.
    EXPECT_EQ(row(0), QStringList({"", "test5", "new", "complete", "5", "3", "0", "0",
                                   "2025-01-02T10:00:00+03:00", "7", "1400.0", "0.5"}));
    // A run recorded before requests were counted.
    EXPECT_EQ(row(1), QStringList({"2025-01-01T10:00:00+03:00", "normal", "old", "stopped", "10",
                                   "0", "0", "0", "2025-01-01T10:05:00+03:00", "", "", ""}));
    // Ties the column numbers used above to their titles; moving a column without its heading
    // would fail here.
    EXPECT_EQ(table->headerItem()->text(10), QStringLiteral("Запросов на 1000"));
    EXPECT_EQ(table->headerItem()->text(7), QStringLiteral("Макс. пачка"));
    app->run_history_window()->close();
}

}  // namespace
}  // namespace tallyfern::test
