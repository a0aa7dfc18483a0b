// The window's two export buttons: refusals, save dialogs, the files written off the GUI thread
// with the outcome posted back, failing saves and a window closing during an export.
#include <gmock/gmock.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <fstream>
#include <iterator>

#include "collector/core/config.h"
#include "collector/core/project_db.h"
#include "collector/core/settings.h"
#include "collector/core/user_failure.h"
#include "read_back.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// QString::fromStdString reads its input as UTF-8, so the Cyrillic names in these tests reach the
// dialogs and the comparisons unchanged.
QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Reads the raw bytes, with no newline translation. A file that cannot be opened gives an empty
// string, so a caller searching for what must be absent has to check first that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Tests queue the user's answers in dialogs->save_files and dialogs->choices before calling a
// handler, then read what was shown from dialogs->calls or dialogs->of(). A save dialog with no
// queued answer counts as cancelled.
class AppExport : public AppTest {
  protected:
    // A saved project at a Cyrillic path holding these keywords.
    fs::path open_project_with(const std::vector<std::string>& words) {
        // The answer is queued before save_project_as() opens its dialog; queued later, the dialog
        // would count as cancelled and the project would have no path.
        const fs::path path = project_file("Мой проект.tfproj");
        dialogs->save_files.push_back(q(path));
        app->add_keywords(words);
        EXPECT_TRUE(app->save_project_as());
        return path;
    }

    // Runs the export to its end and delivers what it posted.
    void finish() {
        // The order matters: the outcome is posted to the GUI thread when the export ends, so
        // flush() has something to deliver only after the wait.
        app->wait_for_export();
        flush();
    }

    // Project log rows without the export's own line, which is written after the file.
    static std::vector<LogRow> logs_before_export(const ProjectDB& db) {
        // Rows come oldest first, so the last one is the line the export logged about itself.
        auto rows = db.load_logs(1000);
        EXPECT_FALSE(rows.empty());
        rows.pop_back();
        return rows;
    }
};

TEST_F(AppExport, RefusalsComeBeforeAnyFileDialog) {
    struct Case {
        const char* what;
        // Called after make_app(). The lambdas capture by reference, so they act on the window
        // just made and not on the one that existed when the table was built.
        std::function<void()> prepare;
        bool xlsx;
        std::string kind;  // expected box, "" for none
        QString title;
        QString text;
    };
    // Takes the expected message from the same settings check the window relies on, so a rewording
    // there needs no change here. An empty string means "abc" was accepted, and the assertion
    // below then stops the test.
    const QString bad_region = [] {
        SettingsInput in;
        in.region_id = "abc";
        try {
            current_settings(in, false);
        } catch (const SettingsError& e) {
            return QString::fromStdString(e.what());
        }
        return QString();
    }();
    ASSERT_FALSE(bad_region.isEmpty());
    // An empty kind means a silent refusal. The running bundle row has no saved project either,
    // yet it expects no box: the check for a run comes before the check for a project.
    const Case cases[] = {
        {"xlsx while running",
         [&] {
             app->add_keywords({"a"});
             app->run_session().set_running(true);
         },
         true,
         "",
         {},
         {}},
        {"bundle while running", [&] { app->run_session().set_running(true); }, false, "", {}, {}},
        {"xlsx of an empty list", [] {}, true, "warning", "XLSX", "В проекте нет запросов."},
        {"xlsx with a bad region",
         [&] {
             // With a keyword in the list, the empty-list warning cannot be the one that answers;
             // the region is what is left to refuse.
             app->add_keywords({"a"});
             part<QLineEdit>("region_var")->setText("abc");
         },
         true, "error", "XLSX", bad_region},
        {"bundle of an unsaved project", [&] { app->add_keywords({"a"}); }, false, "warning",
         "Диагностика", "Сначала сохраните или откройте проект."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_app();
        c.prepare();
        // Drops whatever the preparation showed, so the count below covers the export handler
        // alone.
        dialogs->calls.clear();
        c.xlsx ? app->export_xlsx() : app->export_diagnostics();
        // A refusal must also leave no export started, not merely show the right box.
        EXPECT_FALSE(app->export_busy());
        if (c.kind.empty()) {
            EXPECT_TRUE(dialogs->calls.empty());
        } else {
            ASSERT_EQ(dialogs->calls.size(), 1u);
            EXPECT_EQ(dialogs->calls[0].kind, c.kind);
            EXPECT_EQ(dialogs->calls[0].title, c.title);
            EXPECT_EQ(dialogs->calls[0].text, c.text);
        }
        // Two of the cases raise this flag; it is lowered again before the window is replaced.
        app->run_session().set_running(false);
    }

    // A bad region stops the bundle too, after the project check.
    make_app();
    // Saving gets past the unsaved-project warning. That warning has the same title as the one
    // expected here, so it is the text that tells the two apart.
    open_project_with({"a"});
    part<QLineEdit>("region_var")->setText("abc");
    // Saving the project opened a dialog of its own, which would break the count of one.
    dialogs->calls.clear();
    app->export_diagnostics();
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].title, QStringLiteral("Диагностика"));
    EXPECT_EQ(dialogs->calls[0].text, bad_region);
}

TEST_F(AppExport, ButtonsAreDisabledDuringARun) {
    // Sets the controls directly, without a session. The flush after each change lets queued
    // updates arrive before the buttons are read, and the second half shows that the buttons come
    // back.
    app->set_controls_running(true);
    flush();
    EXPECT_FALSE(button("export_btn")->isEnabled());
    EXPECT_FALSE(button("diag_btn")->isEnabled());
    app->set_controls_running(false);
    flush();
    EXPECT_TRUE(button("export_btn")->isEnabled());
    EXPECT_TRUE(button("diag_btn")->isEnabled());
}

TEST_F(AppExport, SaveDialogsProposeTheirFoldersNamesAndTypes) {
    // First half: with no project saved, the dialog falls back to the projects folder and a fixed
    // file name.
    app->add_keywords({"a"});
    app->export_xlsx();  // cancelled
    auto saves = dialogs->of("save");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].title, QStringLiteral("Выгрузить результаты"));
    EXPECT_EQ(saves[0].dir, q(projects_dir()));
    EXPECT_EQ(saves[0].initial_name, QStringLiteral("Tallyfern_Results.xlsx"));
    EXPECT_EQ(saves[0].filter, QStringLiteral("Excel Workbook (*.xlsx)"));

    // Second half: with a saved project, both dialogs start in its folder, and the workbook takes
    // its name: "Мой проект.tfproj" proposes "Мой проект.xlsx".
    make_app();
    const fs::path path = open_project_with({"a"});
    // Leaves out the dialog that saved the project, so index 0 is the workbook's and index 1 the
    // bundle's.
    dialogs->calls.clear();
    app->export_xlsx();
    app->export_diagnostics();
    saves = dialogs->of("save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0].dir, q(path.parent_path()));
    EXPECT_EQ(saves[0].initial_name, QStringLiteral("Мой проект.xlsx"));
    EXPECT_EQ(saves[1].title, QStringLiteral("Экспорт диагностики Tallyfern"));
    EXPECT_EQ(saves[1].dir, q(path.parent_path()));
    // The digits change between runs, so the name is checked by its shape: eight digits, an
    // underscore, six digits. The anchors rule out anything before or after.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Tallyfern_Diagnostic_\\d{8}_\\d{6}\\.tfdiag$"))
                    .match(saves[1].initial_name)
                    .hasMatch())
        << saves[1].initial_name.toStdString();
    EXPECT_EQ(saves[1].filter,
              QStringLiteral("Tallyfern Diagnostic (*.tfdiag);;ZIP archive (*.zip)"));
    // Cancelled dialogs write nothing and start nothing.
    EXPECT_FALSE(app->export_busy());
    EXPECT_FALSE(fs::exists(path.parent_path() / "Мой проект.xlsx"));
}

TEST_F(AppExport, WorkbookShowsTheValuesOnDisplayBesideTheRegionNowInTheWindow) {
    const fs::path path = open_project_with({"купить слона", "-5"});
    {
        // A second connection to the project file, closed at the end of the block, before the
        // window reloads its results.
        ProjectDB db(path);
        // Two regions are stored on purpose: 29630 supplies the figure the window shows, 213
        // supplies an error that belongs to the region typed in later.
        db.upsert_result("купить слона", "exact", 29630, "year",
                         ResultRecord{"\"!купить !слона\"", 120, ResultStatus::Ok, "", "", "", ""});
        db.upsert_result(
            "-5", "exact", 213, "year",
            ResultRecord{"\"!-5\"", std::nullopt, ResultStatus::Error, "в 213", "", "", ""});
    }
    // Loads region 29630's records into the window. The region field is changed only afterwards,
    // so what is displayed and what is typed now disagree.
    app->reload_results_for_current_settings();
    part<QLineEdit>("region_var")->setText("213");  // changed after loading, no run since

    const fs::path target = file("Выгрузка результатов");  // the extension is added
    dialogs->save_files.push_back(q(target));
    app->export_xlsx();
    finish();
    const fs::path written = file("Выгрузка результатов.xlsx");
    ASSERT_TRUE(fs::is_regular_file(written));
    EXPECT_TRUE(dialogs->of("error").empty());
    // The log line carries the whole path, the status line just the file name; both have the added
    // extension.
    EXPECT_THAT(log_lines().last().toStdString(),
                HasSubstr("INFO: Выгружен один XLSX-файл: " + written.string()));
    EXPECT_EQ(part<QLabel>("status_var")->text(),
              QStringLiteral("XLSX сохранён: Выгрузка результатов.xlsx"));
    // Nothing was cut, so nothing is warned about.
    EXPECT_FALSE(log_lines().join('\n').contains(QStringLiteral("обрезаны")));

    const Json book = read_back("xlsx", written);
    const Json& rows = book["Results"]["rows"];
    // The header and two keywords. Column 1 is the region and column 8 the exact frequency, so the
    // first keyword pairs 213 from the field with 120 from the display.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][1], num(213));
    EXPECT_EQ(rows[1][8], num(120));  // region 29630's value, still on display
    EXPECT_EQ(rows[2][0], "'-5");
    const Json& errors = book["Errors"]["rows"];
    // The header and one row: the error stored for 213, read from the project and not from the
    // values on display.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1][3], "в 213");

    // The "Log" sheet is the project's log as it was before the export's own line.
    ProjectDB db(path);
    const auto before = logs_before_export(db);
    const Json& log = book["Log"]["rows"];
    // The sheet has one header row on top, hence the added 1 here and the i + 1 in the loop.
    ASSERT_EQ(log.size(), before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(log[i + 1][0], before[i].created_at);
        EXPECT_EQ(log[i + 1][2], before[i].message);
    }
    // The project does hold the export's line in the end; it is missing from the sheet because it
    // is logged once the file exists.
    EXPECT_EQ(db.load_logs(1).back().message, "Выгружен один XLSX-файл: " + written.string());
}

TEST_F(AppExport, CutTextsAreReportedInOneWarningPerWorkbook) {
    const fs::path path = open_project_with({"a", "b"});
    // The error text goes to "Errors" and to the "error" column of "Results": two cells.
    ProjectDB(path).upsert_result("b", "exact", 29630, "year",
                                  ResultRecord{"\"!b\"", std::nullopt, ResultStatus::Error,
                                               std::string(40000, 'x'), "", "", ""});
    // The window must hold the long error for it to reach "Results"; "Errors" reads it from the
    // project.
    app->reload_results_for_current_settings();
    // Lines logged while the project was prepared lie below this index and are not searched for
    // warnings.
    const int before = static_cast<int>(log_lines().size());
    dialogs->save_files.push_back(q(file("длинные.xlsx")));
    app->export_xlsx();
    finish();
    ASSERT_TRUE(fs::is_regular_file(file("длинные.xlsx")));
    QStringList warnings;
    const QStringList lines = log_lines();
    for (int i = before; i < lines.size(); ++i)
        if (lines[i].contains(QStringLiteral("WARN"))) warnings << lines[i];
    // Two cells were cut, but they share one warning that gives their number.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_THAT(warnings[0].toStdString(),
                HasSubstr("WARN: В XLSX обрезаны тексты длиннее предела ячейки (32 767 знаков), "
                          "ячеек: 2"));
}

TEST_F(AppExport, BundleHoldsTheProjectButNothingOfTheProfileOrConfiguration) {
    const fs::path path = open_project_with({"a", "b"});
    ProjectDB(path).upsert_result(
        "b", "exact", 29630, "year",
        ResultRecord{"\"!b\"", std::nullopt, ResultStatus::Error, "сбой", "", "", ""});
    // Two distinctive markers, one planted in the browser profile and one in the configuration.
    // Neither may turn up anywhere in the bundle.
    const std::string cookie = "COOKIE-VALUE-5f1c2d";
    const std::string secret = "CONFIG-SECRET-77ab";
    fs::create_directories(profile_dir() / "Default");
    // The temporary stream is closed at the end of this statement, so the cookie is on disk before
    // the export starts.
    std::ofstream(profile_dir() / "Default" / "Cookies") << "yandexuid=" << cookie;
    update_config([&](Json& c) { c["session_token"] = secret; });

    const fs::path target = file("диагностика.tfdiag");
    dialogs->save_files.push_back(q(target));
    app->export_diagnostics();
    finish();
    ASSERT_TRUE(fs::is_regular_file(target));
    EXPECT_TRUE(dialogs->of("error").empty());
    EXPECT_THAT(log_lines().last().toStdString(),
                HasSubstr("INFO: Экспортирована диагностика: диагностика.tfdiag"));
    EXPECT_EQ(part<QLabel>("status_var")->text(),
              QStringLiteral("Диагностика сохранена: диагностика.tfdiag"));

    const Json z = read_back("bundle", target);
    // The members are compressed, so a marker inside one might not show in the raw bytes. The raw
    // file and the unpacked texts are both searched.
    const std::string raw = slurp(target);
    for (const std::string& s : {cookie, secret}) {
        EXPECT_EQ(raw.find(s), std::string::npos);
        for (const auto& [name, text] : z["texts"].items())
            EXPECT_EQ(text.get<std::string>().find(s), std::string::npos) << name;
    }
    const Json summary = *parse_json(z["texts"]["summary.json"].get<std::string>());
    EXPECT_EQ(summary["project_file"], "Мой проект.tfproj");
    EXPECT_EQ(summary["error_count"], 1);
    // The bundle repeats the settings as the window gives them at this moment.
    EXPECT_EQ(summary["settings"], app->current_settings(false));
    // The "python" key holds the version of the Qt library in use.
    EXPECT_EQ(summary["python"], qVersion());
    EXPECT_THAT(summary["platform"].get<std::string>(), ::testing::Not(HasSubstr("\n")));

    // The log member has one line per row: time, level and message separated by tabs, closed by a
    // line feed. As in the workbook, the export's own line is absent.
    std::string expected_log;
    // The rows are returned by value, so the temporary ProjectDB may be gone before the loop
    // begins.
    for (const auto& row : logs_before_export(ProjectDB(path)))
        expected_log += row.created_at + "\t" + row.level + "\t" + row.message + "\n";
    EXPECT_EQ(z["texts"]["log.txt"], expected_log);
}

TEST_F(AppExport, AFailingSaveShowsTheBoxLogsNothingAndLeavesNoFile) {
    open_project_with({"a"});
    // A plain file stands where the folder should be, so nothing can be created below it, whatever
    // rights the test runs with.
    std::ofstream(file("not-a-folder")) << "x";
    const fs::path xlsx = file("not-a-folder") / "out.xlsx";
    const fs::path bundle = file("not-a-folder") / "out.tfdiag";
    // Answers are used in order: the first dialog gets the workbook path, the second the bundle
    // path.
    dialogs->save_files = {q(xlsx), q(bundle)};
    const auto lines_before = log_lines().size();

    app->export_xlsx();
    // The first export is finished before the second begins, which fixes the order of the two
    // error boxes.
    finish();
    app->export_diagnostics();
    finish();
    const auto errors = dialogs->of("error");
    ASSERT_EQ(errors.size(), 2u);
    // What to do in Russian first (a folder that cannot be reached), then the original.
    const std::string unreachable = user_failure_sentence(UserFailure::NoPermission);
    EXPECT_EQ(errors[0].title, QStringLiteral("Выгрузка XLSX"));
    EXPECT_THAT(
        errors[0].text.toStdString(),
        StartsWith(unreachable + "\n\nПодробности: Не удалось сохранить файл " + xlsx.string()));
    EXPECT_EQ(errors[1].title, QStringLiteral("Диагностика"));
    EXPECT_THAT(
        errors[1].text.toStdString(),
        StartsWith(unreachable + "\n\nПодробности: Не удалось сохранить файл " + bundle.string()));
    // A failure goes to the box and leaves the window's log as it was.
    EXPECT_EQ(log_lines().size(), lines_before);
    EXPECT_FALSE(app->loading());
    // Looking below a plain file counts as "not found", so these calls return false and do not
    // throw.
    EXPECT_FALSE(fs::exists(xlsx));
    EXPECT_FALSE(fs::exists(bundle));
}

TEST_F(AppExport, ALongExportRunsOffTheGuiThreadWithTheBarMoving) {
    std::vector<std::string> words;
    // Progress is reported every 2000 rows: enough rows for several steps between 0 and 100%.
    for (int i = 0; i < 14000; ++i) words.push_back("запрос номер " + std::to_string(i));
    app->add_keywords(words);
    // Gives the bar a value other than zero, so handing it back to the run can be told from a
    // plain reset. The flush keeps this change out of the recorded values.
    app->set_progress(37, 100);
    flush();
    std::vector<int> bar;
    QObject::connect(part<QProgressBar>("progress_var"), &QProgressBar::valueChanged,
                     [&](int v) { bar.push_back(v); });

    const fs::path target = file("большой.xlsx");
    dialogs->save_files.push_back(q(target));
    app->export_xlsx();
    // The handler has returned; the outcome is posted back, not delivered from inside it.
    EXPECT_NE(part<QLabel>("status_var")->text(), QStringLiteral("XLSX сохранён: большой.xlsx"));
    finish();
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("XLSX сохранён: большой.xlsx"));
    // Counts the steps strictly between empty and full on a bar that ends at 10000. With 14000
    // rows, reports at 2000, 4000 and so on to 12000 make six such steps; five are required.
    const auto moving =
        std::count_if(bar.begin(), bar.end(), [](int v) { return v > 0 && v < 10000; });
    // Has to be an assertion that stops the test: the next check trims one element from each end
    // of the list.
    ASSERT_GE(moving, 5);
    // The ends are left out because there the bar is taken from the run's 37% and given back to
    // it; between them the export may only move forward.
    EXPECT_TRUE(std::is_sorted(bar.begin() + 1, bar.end() - 1));
    EXPECT_DOUBLE_EQ(app->progress_value(), 37.0);  // the run's bar is given back
    // The list was held only while the export copied it: it can change again.
    EXPECT_FALSE(app->loading());
    EXPECT_TRUE(app->add_keywords({"ещё один"}).empty());
    EXPECT_EQ(app->project_session().keywords().size(), 14001u);
    // The header and the 14000 keywords held at the time of export; the one added afterwards is
    // not in the file.
    EXPECT_EQ(read_back("xlsx-rows", target)["Results"], 14001);
}

// Until the export has copied the list it holds the window as loading does, and shows it: the
// toolbar is off and the status line says what is going on.
TEST_F(AppExport, TheExportShowsItsHoldOnTheWindow) {
    std::vector<std::string> words;
    for (int i = 0; i < 14000; ++i) words.push_back("запрос " + std::to_string(i));
    app->add_keywords(words);
    // A known earlier text, so the status line checked below must have been set by the export.
    part<QLabel>("status_var")->setText(QStringLiteral("прежняя строка"));
    dialogs->save_files.push_back(q(file("занято.xlsx")));
    app->export_xlsx();
    // Nothing has been flushed since the handler returned, so the posted end of the hold cannot
    // have arrived yet.
    EXPECT_TRUE(app->loading());
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("Готовлю выгрузку…"));
    for (auto* b :
         {button("export_btn"), button("open_btn"), button("paste_btn"), button("start_btn")})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    finish();
    EXPECT_FALSE(app->loading());
    for (auto* b :
         {button("export_btn"), button("open_btn"), button("paste_btn"), button("start_btn")})
        EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("XLSX сохранён: занято.xlsx"));
}

// Closing during an export asks whether to wait for it or cancel it, and does exactly that:
// a file is either whole or absent, never a temporary left beside it.
TEST_F(AppExport, ClosingDuringAnExportWaitsOrCancelsAsAnswered) {
    std::vector<std::string> words;
    // A long list, so that the export is still going when the window is asked to close.
    for (int i = 0; i < 30000; ++i) words.push_back("запрос " + std::to_string(i));
    struct Case {
        const char* name;
        int choice;  // the button pressed; -1: the box closed without one
        bool closes_at_once;
        // States the position once the export has ended, so it is also true when the window closed
        // at once.
        bool closes_after_export;
        bool file_written;
    };
    // Waiting closes late and keeps the file, cancelling closes at once and leaves none, and
    // dismissing the box keeps the window open while the export runs on to a whole file.
    const Case cases[] = {
        {"wait", 0, false, true, true},
        {"cancel", 1, true, true, false},
        {"box closed", -1, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        int destroyed = 0;
        // Counts the calls instead of destroying the window, so the test can go on using it and
        // would notice a second call.
        app->seams().destroy_window = [&] { ++destroyed; };
        app->add_keywords(words);
        const fs::path target = file(std::string("закрыто ") + c.name + ".xlsx");
        dialogs->save_files.push_back(q(target));
        dialogs->choices.push_back(c.choice);
        app->export_xlsx();
        // If the export had already ended there would be nothing to ask about, and the checks
        // below would mean nothing.
        ASSERT_TRUE(app->export_busy());
        app->on_close();
        const auto asked = dialogs->of("choice");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, QStringLiteral("Выход"));
        EXPECT_THAT(asked[0].text.toStdString(),
                    HasSubstr("Идёт выгрузка в файл. Дождаться её окончания и закрыть "
                              "программу или отменить выгрузку (файл не будет создан)?\n"
                              "[Дождаться выгрузки]\n[Отменить выгрузку]\n[Не закрывать]"));
        EXPECT_EQ(destroyed, c.closes_at_once ? 1 : 0);
        EXPECT_EQ(app->destroyed(), c.closes_at_once);
        // After a cancel the export must have stopped before on_close() returns, not at some later
        // point.
        if (c.closes_at_once) {
            EXPECT_FALSE(app->export_busy());
        }
        if (c.choice == 0) {
            EXPECT_EQ(part<QLabel>("status_var")->text(),
                      QStringLiteral("Дожидаюсь окончания выгрузки, затем программа закроется…"));
        }
        finish();
        // A total and not an increase: in the cancel case it stays at 1, so the end of the export
        // did not close the window again.
        EXPECT_EQ(destroyed, c.closes_after_export ? 1 : 0);
        EXPECT_EQ(app->destroyed(), c.closes_after_export);
        EXPECT_FALSE(fs::exists(fs::path(target.string() + ".tmp")));
        ASSERT_EQ(fs::exists(target), c.file_written);
        if (c.file_written) {
            // The header and 30000 keywords: the file that was kept is complete.
            EXPECT_EQ(read_back("xlsx-rows", target)["Results"], 30001);
        }
    }
}

}  // namespace
}  // namespace tallyfern::test
