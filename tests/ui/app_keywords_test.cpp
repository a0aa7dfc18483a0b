// The keyword list: pasting, loading phrase files, clearing, deleting, the row status rules and
// the run buttons' states.
#include <xlsxwriter.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "collector/core/project_db.h"
#include "collector/ui/results_model.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

using AppKeywords = AppTest;

// Fills in a fixed collection time unless the caller passes one, so tests that compare times get
// the same string on every run. The record is tied to no phrase or mode until it goes through
// set_result, set_result_ui or a ResultMap.
ResultRecord ok(long long value, const std::string& at = "2025-01-31T14:05:09+03:00") {
    ResultRecord r;
    r.status = ResultStatus::Ok;
    r.value = value;
    r.collected_at = at;
    return r;
}

// Sets neither a value nor a collection time. A test that needs a timed error must set
// collected_at itself, as the exact-mode record in CellsShowValuesErrorsAndTheLatestTime does.
ResultRecord err(const std::string& text) {
    ResultRecord r;
    r.status = ResultStatus::Error;
    r.error = text;
    return r;
}

ResultRecord working() {
    ResultRecord r;
    r.status = ResultStatus::Working;
    return r;
}

TEST_F(AppKeywords, TheButtonThatStartedALoadingGetsTheKeyboardBack) {
    // The button is disabled while the phrases are added; Qt passes the focus on meanwhile.
    app->show();
    app->activateWindow();
    // A widget holds keyboard focus only while its window is active, and activation is
    // asynchronous. Without this wait the hasFocus() checks below could fail for reasons that have
    // nothing to do with loading.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    button("paste_btn")->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(button("paste_btn")->hasFocus());
    QGuiApplication::clipboard()->setText(QStringLiteral("a\nb"));
    app->paste_clipboard();
    app->wait_for_loading();
    EXPECT_EQ(app->project_session().keywords().size(), 2u);
    EXPECT_TRUE(button("paste_btn")->hasFocus());
}

TEST_F(AppKeywords, PasteAddsNewPhrasesAndCountsDuplicates) {
    // Lines are trimmed before they are compared, and blank ones are dropped without being
    // counted. The three non-blank lines become a, a, b, which gives two new phrases and one
    // duplicate.
    QGuiApplication::clipboard()->setText(QStringLiteral("a\n  a  \nb\n\n"));
    app->paste_clipboard();
    app->wait_for_loading();
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table_column(COL_KEYWORD), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table_column(COL_NUM), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(table_column(COL_STATUS), (std::vector<std::string>{"ожидает", "ожидает"}));
    EXPECT_EQ(part<QLabel>("count_var")->text(), QStringLiteral("Запросов: 2"));
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info")[0].title, QStringLiteral("Запросы добавлены"));
    EXPECT_EQ(dialogs->of("info")[0].text,
              QStringLiteral("Добавлено новых запросов: 2. Всего в проекте: 2."));
    EXPECT_TRUE(log_lines().last().endsWith(
        QStringLiteral("INFO: Добавлено запросов: 2. Дубликатов пропущено: 1.")));
    // Something to collect now: the test run is possible, resume needs a project.
    EXPECT_TRUE(button("test_btn")->isEnabled());
    EXPECT_FALSE(button("resume_btn")->isEnabled());

    // The clipboard still holds the same text, so a, a and b are now all known. That makes three
    // duplicates and no new phrase, and the info box changes its title instead of staying away.
    app->paste_clipboard();
    app->wait_for_loading();
    EXPECT_EQ(app->project_session().keywords().size(), 2u);
    EXPECT_EQ(dialogs->of("info")[1].title, QStringLiteral("Запросы не добавлены"));
    EXPECT_TRUE(log_lines().last().endsWith(
        QStringLiteral("Новых запросов нет. Дубликатов пропущено: 3.")));

    // Spaces, a newline and a tab leave no phrase at all. This is a different outcome from "only
    // duplicates": a warning box about the clipboard and no third info box.
    QGuiApplication::clipboard()->setText(QStringLiteral("  \n\t"));
    app->paste_clipboard();
    app->wait_for_loading();
    ASSERT_EQ(dialogs->of("warning").size(), 1u);
    EXPECT_EQ(dialogs->of("warning")[0].title, QStringLiteral("Буфер обмена"));
}

// One file to load: its name, whose extension is part of the case, its raw bytes including any
// byte order mark or legacy encoding, and the phrases expected in list order after spaces are
// collapsed and duplicates dropped.
struct FileCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> phrases;
};

TEST_F(AppKeywords, LoadsPhraseFilesOfEveryKind) {
    // In the first case the byte order mark must not stick to the first phrase, the upper-case
    // extension is accepted, the double space shrinks to one and the second "один" is dropped. In
    // comma.csv a quoted field keeps its comma and a doubled quote becomes a single one. A first
    // row is skipped when it is a header but kept when it is data, as noheader.csv shows.
    const FileCase cases[] = {
        {"plain.TXT",
         "\xEF\xBB\xBF"
         "один\r\nдва  три\n\nодин\n",
         {"один", "два три"}},
        {"header.csv",
         "Ключевое  слово;Другое\nкупить слона;1\nпродать;2\n",
         {"купить слона", "продать"}},
        {"noheader.csv", "альфа;1\nбета;2\n", {"альфа", "бета"}},
        {"comma.csv", "phrase,volume\n\"a, b\",1\n\"say \"\"hi\"\"\",2\n", {"a, b", "say \"hi\""}},
        {"tab.tsv", "запрос\tчастота\nx  y\t1\nz\t2\n", {"x y", "z"}},
        // Windows-1251: "привет;1", "мир;2"
        {"cp1251.csv", "\xEF\xF0\xE8\xE2\xE5\xF2;1\r\n\xEC\xE8\xF0;2\r\n", {"привет", "мир"}},
    };
    // Each file gets a fresh window because the whole list is compared. In a shared window the
    // phrases of earlier files would stay in front of the new ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        const auto path = write_file(c.name, c.bytes);
        dialogs->open_files.push_back(QString::fromStdString(path.string()));
        app->load_file();
        app->wait_for_loading();
        // GoogleTest evaluates the streamed message only when the expectation fails, which here
        // means an error box exists. Index 0 is therefore not read from an empty list.
        EXPECT_TRUE(dialogs->of("error").empty()) << dialogs->of("error")[0].text.toStdString();
        EXPECT_EQ(app->project_session().keywords(), c.phrases);
        const QStringList lines = log_lines();
        // The check below reads the line before the last one, so fewer than two lines has to stop
        // the test here.
        ASSERT_GE(lines.size(), 2);
        // The add line comes first, then the file line with the count before de-duplication.
        EXPECT_TRUE(lines[lines.size() - 2].contains(QStringLiteral("Добавлено запросов:")));
        EXPECT_TRUE(lines.last().contains(QStringLiteral("Загружен файл: ") +
                                          QString::fromStdString(path.string()) +
                                          QStringLiteral(". Исходных строк: ")));
    }
    ASSERT_FALSE(dialogs->calls.empty());
    EXPECT_EQ(dialogs->of("open")[0].title, QStringLiteral("Загрузить список запросов"));
    EXPECT_EQ(dialogs->of("open")[0].filter,
              QStringLiteral("Списки запросов (*.txt *.csv *.tsv *.xlsx);;Все файлы (*.*)"));
}

TEST_F(AppKeywords, LoadCountsRowsBeforeDeduplication) {
    const auto path = write_file("dups.txt", "a\nb\na\nc\n");
    // "c" is in the list before the file arrives. Of the file's rows a, b, a, c the first two are
    // new, while the second "a" repeats the file and "c" repeats the list: two added, two skipped,
    // four source rows. Existing phrases keep their place, hence the order c, a, b.
    app->add_keywords({"c"});
    dialogs->open_files.push_back(QString::fromStdString(path.string()));
    app->load_file();
    app->wait_for_loading();
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"c", "a", "b"}));
    const QStringList lines = log_lines();
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(
        QStringLiteral("Добавлено запросов: 2. Дубликатов пропущено: 2.")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(". Исходных строк: 4")));
}

// Writes a one-sheet workbook from text rows, which may differ in length. A string starting with
// "#" becomes a numeric cell, so "#12" is stored as the number 12, and the part after "#" must
// parse as a number or std::stod throws. The path is returned so the call can be used directly as
// an initializer.
std::filesystem::path make_workbook(const std::filesystem::path& path,
                                    const std::vector<std::vector<std::string>>& rows) {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист1");
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const std::string& v = rows[r][c];
            // The cell is left out altogether instead of being written as empty text, so the
            // reader meets a real gap, as in the header row's second column.
            if (v.empty()) continue;
            if (v.rfind("#", 0) == 0)
                worksheet_write_number(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                                       std::stod(v.substr(1)), nullptr);
            else
                worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                                       v.c_str(), nullptr);
        }
    // The file is written to disk at this point, and the workbook and its sheet are freed, so
    // neither pointer may be used afterwards. The check is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
    return path;
}

TEST_F(AppKeywords, LoadsWorkbooksWithAndWithoutHeader) {
    // The header puts the phrases in the third column. The row holding just "2" ends before that
    // column and adds nothing, and the numeric cell must come out as "12", without a decimal part.
    // Four data rows therefore give three phrases.
    const auto with_header = make_workbook(file("header.xlsx"), {
                                                                    {"id", "", "Запрос"},
                                                                    {"1", "x", "купить  дом"},
                                                                    {"2"},
                                                                    {"3", "y", "#12"},
                                                                    {"4", "z", "продать"},
                                                                });
    dialogs->open_files.push_back(QString::fromStdString(with_header.string()));
    app->load_file();
    app->wait_for_loading();
    EXPECT_EQ(app->project_session().keywords(),
              (std::vector<std::string>{"купить дом", "12", "продать"}));

    make_app();
    // With no recognised header the first column is taken and the first row counts as a phrase.
    // The text "x" beside it is ignored, and the number keeps its fraction as "1.5".
    const auto no_header =
        make_workbook(file("plain.xlsx"), {{"первая фраза", "x"}, {"вторая"}, {"#1.5"}});
    dialogs->open_files.push_back(QString::fromStdString(no_header.string()));
    app->load_file();
    app->wait_for_loading();
    EXPECT_EQ(app->project_session().keywords(),
              (std::vector<std::string>{"первая фраза", "вторая", "1.5"}));
}

TEST_F(AppKeywords, BadFilesShowTheirErrorAndAddNothing) {
    // File name and the exact error text. An empty text means that the wording is not fixed and
    // the box merely has to say something.
    const std::pair<std::string, std::string> cases[] = {
        {"list.xls", "Поддерживаются TXT, CSV, TSV и XLSX"},
        {"broken.xlsx", ""},  // the reader's own message
        {"bad.csv", "Не удалось прочитать CSV"},
    };
    // The content is plain lines that load without trouble from a .txt file, so the refusal comes
    // from the file's extension.
    write_file("list.xls", "a\nb\n");
    write_file("broken.xlsx", "PK\x03\x04 not really a zip");
    // Neither UTF-8 nor Windows-1251 (0x98 is unassigned there).
    write_file("bad.csv", "a;\x98\xff\n");
    // All the files go through one window, which works because each of them must leave the list
    // empty. The recorded calls are cleared every time so that the count of one error box belongs
    // to the current file.
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        dialogs->calls.clear();
        dialogs->open_files.push_back(QString::fromStdString(file(name).string()));
        app->load_file();
        app->wait_for_loading();
        const auto errors = dialogs->of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].title, QStringLiteral("Загрузка файла"));
        if (!message.empty()) {
            EXPECT_EQ(errors[0].text.toStdString(), message);
        }
        EXPECT_FALSE(errors[0].text.isEmpty());
        EXPECT_TRUE(app->project_session().keywords().empty());
    }
    // A cancelled dialog does nothing.
    dialogs->calls.clear();
    app->load_file();
    app->wait_for_loading();
    EXPECT_TRUE(dialogs->of("error").empty());
}

TEST_F(AppKeywords, StatusFollowsTheTickedModes) {
    // Expected row status for a set of ticked modes. Unticked modes are ignored, so a base error
    // does not spoil a finished exact value, and three values with nothing ticked still read as
    // waiting. Among ticked modes an error outranks work in progress, which outranks a partial
    // result. Partial rows share the Working tag, so text and tag are both checked.
    struct Case {
        bool base, phrase, exact;
        std::vector<std::optional<ResultRecord>> records;  // base, phrase, exact
        const char* status;
        RowTag tag;
    };
    const std::optional<ResultRecord> none;
    const Case cases[] = {
        {false, false, true, {err("timeout"), none, ok(5)}, "готово", RowTag::Ok},
        {false, false, false, {ok(1), ok(2), ok(3)}, "ожидает", RowTag::None},
        {false, true, true, {none, ok(2), working()}, "в работе", RowTag::Working},
        {false, true, true, {none, ok(2), err("bad")}, "ошибка", RowTag::Error},
        {false, true, true, {none, working(), err("bad")}, "ошибка", RowTag::Error},
        {true, true, true, {ok(1), none, none}, "частично", RowTag::Working},
        {true, true, true, {ok(1), ok(2), ok(3)}, "готово", RowTag::Ok},
        {true, false, false, {none, none, none}, "ожидает", RowTag::None},
    };
    // A keyword of its own for each case, so no case sees another's values.
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < std::size(cases); ++i) keys.push_back("k" + std::to_string(i));
    // The phrases go into an empty list in one call, so case i sits in table row i, and the checks
    // below rely on that.
    app->add_keywords(keys);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.status);
        part<QCheckBox>("mode_base")->setChecked(c.base);
        part<QCheckBox>("mode_phrase")->setChecked(c.phrase);
        part<QCheckBox>("mode_exact")->setChecked(c.exact);
        const char* modes[] = {"base", "phrase", "exact"};
        // A missing record is not stored at all, which keeps "no result yet" apart from a stored
        // record. The loop order base, phrase, exact must match the order of the records in each
        // case.
        for (size_t m = 0; m < 3; ++m)
            if (c.records[m])
                app->project_session().set_result(keys[i], *mode_from_name(modes[m]),
                                                  *c.records[m]);
        // The results were put straight into the session and setChecked does not emit clicked, so
        // the rows are brought up to date explicitly before they are read.
        app->refresh_all_rows();
        const int row = static_cast<int>(i);
        EXPECT_EQ(table_model(*app).cell(row, COL_STATUS).toStdString(), c.status);
        EXPECT_EQ(table_model(*app).tag(row), c.tag);
    }
}

TEST_F(AppKeywords, CellsShowValuesErrorsAndTheLatestTime) {
    // A failed mode leaves its value cell blank and puts its text in the shared error cell,
    // prefixed with the mode's label and joined in mode order. The time cell shows the latest time
    // found, even from a failed result: the exact error at 11:00 wins over the phrase value at
    // 10:00, and the base error has no time.
    app->add_keywords({"k"});
    app->project_session().set_result("k", Mode::Base, err("лимит"));
    app->project_session().set_result("k", Mode::Phrase, ok(1200, "2025-01-31T10:00:00+03:00"));
    ResultRecord exact = err("таймаут");
    exact.collected_at = "2025-01-31T11:00:00+03:00";
    app->project_session().set_result("k", Mode::Exact, exact);
    app->refresh_row("k");
    EXPECT_EQ(table_model(*app).cell(0, COL_BASE), QString());
    EXPECT_EQ(table_model(*app).cell(0, COL_PHRASE), QStringLiteral("1200"));
    EXPECT_EQ(table_model(*app).cell(0, COL_EXACT), QString());
    EXPECT_EQ(table_model(*app).cell(0, COL_ERROR),
              QStringLiteral("Базовая: лимит | Точная: таймаут"));
    EXPECT_EQ(table_model(*app).cell(0, COL_COLLECTED),
              QStringLiteral("2025-01-31T11:00:00+03:00"));
    // A user's click on a mode box re-evaluates the rows.
    part<QCheckBox>("mode_phrase")->click();
    // Exact is ticked from the start, so this click leaves phrase and exact ticked, and the exact
    // error decides the status. The next click unticks exact, which leaves the phrase value alone
    // and makes the row finished. The base error has no say because base is never ticked.
    EXPECT_EQ(table_model(*app).cell(0, COL_STATUS), QStringLiteral("ошибка"));
    part<QCheckBox>("mode_exact")->click();
    EXPECT_EQ(table_model(*app).cell(0, COL_STATUS), QStringLiteral("готово"));
}

TEST_F(AppKeywords, RunResultsMarkWorkingAndUpdateTheButtons) {
    dialogs->save_files.push_back(QString::fromStdString(project_file("r.tfproj").string()));
    ASSERT_TRUE(app->save_project_as());
    app->add_keywords({"a", "b", "c"});
    // Three phrases times the one mode ticked by default make three jobs.
    EXPECT_EQ(app->pending_jobs_count(), 3);
    EXPECT_TRUE(button("resume_btn")->isEnabled());
    EXPECT_FALSE(button("retry_errors_btn")->isEnabled());

    app->set_result_ui("a", Mode::Exact, ok(10));
    // "a" already has a value and must not be turned back into work in progress, or a finished
    // result would be lost from view. "b" has nothing yet, so its row, index 1, does change.
    app->mark_working_ui({"a", "b"}, Mode::Exact);
    EXPECT_EQ(app->project_session().results().record("a", Mode::Exact)->status,
              ResultStatus::Ok);  // ok stays
    EXPECT_EQ(table_model(*app).cell(1, COL_STATUS), QStringLiteral("в работе"));

    app->set_result_ui("b", Mode::Exact, err("нет данных"));
    app->set_result_ui("c", Mode::Exact, ok(7));
    // A failed job still counts as pending, since it has no value. With "a" and "c" done, "b" is
    // the one pending job and also the one error, so both resume and retry are available.
    EXPECT_EQ(app->pending_jobs_count(), 1);
    EXPECT_EQ(app->error_jobs_count(), 1);
    EXPECT_TRUE(button("retry_errors_btn")->isEnabled());
    EXPECT_TRUE(button("resume_btn")->isEnabled());

    // Errors of unticked modes do not count; nothing ticked means nothing pending.
    part<QCheckBox>("mode_exact")->setChecked(false);
    part<QCheckBox>("mode_base")->setChecked(true);
    EXPECT_EQ(app->error_jobs_count(), 0);
    part<QCheckBox>("mode_base")->setChecked(false);
    EXPECT_EQ(app->pending_jobs_count(), 0);
    app->update_resume_state();
    EXPECT_FALSE(button("test_btn")->isEnabled());

    // Collection switched off: every run button goes off.
    part<QCheckBox>("mode_exact")->setChecked(true);
    // Exact is ticked again first, so the failed "b" is work that could be run. The buttons going
    // off is then due to the manifest and not to an empty job list.
    app->_apply_remote_manifest(COLLECTION_DISABLED);
    app->update_resume_state();
    for (auto* b : {button("start_btn"), button("resume_btn"), button("retry_errors_btn"),
                    button("test_btn")})
        EXPECT_FALSE(b->isEnabled());
}

TEST_F(AppKeywords, DeletingRenumbersAndRemovesStoredResults) {
    const auto path = project_file("del.tfproj");
    dialogs->save_files.push_back(QString::fromStdString(path.string()));
    ASSERT_TRUE(app->save_project_as());
    app->add_keywords({"w1", "w2", "w3", "w4"});
    // A second connection to the project file the window has open. It plants results and later
    // shows what really reached the disk, independently of the window's memory.
    ProjectDB db(path);
    for (const char* kw : {"w1", "w2", "w3", "w4"}) {
        // Each phrase gets one result in each of two regions. The table shows one region at a
        // time, so the second set proves that deleting a phrase also removes results that are not
        // on screen.
        db.upsert_result(kw, "exact", 29630, "year",
                         ResultRecord{"q", 1, ResultStatus::Ok, "", "", "", ""});
        db.upsert_result(kw, "base", 213, "year",
                         ResultRecord{"q", 2, ResultStatus::Ok, "", "", "", ""});
    }
    // The results were written past the window, which does not know of them until it reads the
    // project again.
    app->reload_results_for_current_settings();
    auto* sel = part<QTableView>("tree")->selectionModel();
    sel->select(table_model(*app).index(1, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    sel->select(table_model(*app).index(2, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);

    dialogs->answers.push_back(false);
    app->delete_selected();
    EXPECT_EQ(app->project_session().keywords().size(), 4u);
    EXPECT_EQ(dialogs->of("question").back().text, QStringLiteral("Удалить выбранные запросы: 2?"));

    // The selection is made again so that the second attempt does not depend on what the declined
    // one left selected. The Select flag adds rows, so repeating it on selected rows is harmless.
    sel->select(table_model(*app).index(1, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    sel->select(table_model(*app).index(2, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dialogs->answers.push_back(true);
    app->delete_selected();
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"w1", "w4"}));
    EXPECT_EQ(table_column(COL_NUM), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(table_column(COL_KEYWORD), (std::vector<std::string>{"w1", "w4"}));
    EXPECT_EQ(table_column(COL_STATUS), (std::vector<std::string>{"готово", "готово"}));
    // The lookup from phrase to row has to be rebuilt with the list: "w4" moves from row 3 to row
    // 1. A stale entry would send later updates to a row that no longer exists.
    EXPECT_EQ(app->project_session().index().find("w4"), 1);
    EXPECT_FALSE(app->project_session().results().contains("w2", Mode::Exact));
    EXPECT_EQ(part<QLabel>("count_var")->text(), QStringLiteral("Запросов: 2"));
    EXPECT_TRUE(log_lines().last().endsWith(QStringLiteral("Удалено запросов: 2.")));

    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"w1", "w4"}));
    // Four results per region went in. The two left in each belong to "w1" and "w4".
    EXPECT_EQ(db.load_results(29630, "year").size(), 2u);
    EXPECT_EQ(db.load_results(213, "year").size(), 2u);
    EXPECT_FALSE(db.load_results(213, "year").contains("w3", Mode::Base));

    // Nothing selected: no question.
    part<QTableView>("tree")->clearSelection();
    const size_t questions = dialogs->of("question").size();
    app->delete_selected();
    EXPECT_EQ(dialogs->of("question").size(), questions);
}

TEST_F(AppKeywords, ClearingEmptiesListAndProjectResultsButKeepsLogs) {
    const auto path = project_file("clr.tfproj");
    dialogs->save_files.push_back(QString::fromStdString(path.string()));
    ASSERT_TRUE(app->save_project_as());
    app->add_keywords({"a", "b"});
    // The temporary connection closes at the end of this statement, before the window clears the
    // project.
    ProjectDB(path).upsert_result("a", "exact", 29630, "year",
                                  ResultRecord{"q", 1, ResultStatus::Ok, "", "", "", ""});
    dialogs->answers.push_back(false);
    app->clear_keywords();
    EXPECT_EQ(app->project_session().keywords().size(), 2u);

    dialogs->answers.push_back(true);
    app->clear_keywords();
    EXPECT_TRUE(app->project_session().keywords().empty());
    EXPECT_EQ(table_model(*app).rowCount(), 0);
    EXPECT_EQ(part<QLabel>("count_var")->text(), QStringLiteral("Запросов: 0"));
    // Opened after clearing, so the checks read what is stored in the file. The last log entry is
    // the note about clearing itself, which shows that the log outlives the phrases and results.
    ProjectDB db(path);
    EXPECT_TRUE(db.load_keywords().empty());
    EXPECT_TRUE(db.load_results(29630, "year").empty());
    EXPECT_EQ(db.load_logs().back().message, "Список запросов очищен.");

    // An empty list is cleared without a question.
    const size_t questions = dialogs->of("question").size();
    app->clear_keywords();
    EXPECT_EQ(dialogs->of("question").size(), questions);
}

TEST_F(AppKeywords, EditingDoesNothingDuringARun) {
    // The phrase is added before the run flag is set, so clearing and deleting have something they
    // could wrongly remove.
    app->add_keywords({"a"});
    app->run_session().set_running(true);
    QGuiApplication::clipboard()->setText(QStringLiteral("b"));
    app->paste_clipboard();
    app->wait_for_loading();
    app->clear_keywords();
    // Deleting with nothing selected does nothing even without a run. Selecting every row makes
    // sure that the run flag is what stops it.
    part<QTableView>("tree")->selectAll();
    app->delete_selected();
    app->new_project();
    app->open_project();
    app->wait_for_loading();
    EXPECT_FALSE(app->save_project_as());
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"a"}));
    // The actions have to stop before their first dialog: no question, file picker or message may
    // appear during a run.
    EXPECT_TRUE(dialogs->calls.empty());
}

TEST_F(AppKeywords, MemoryResultsFollowTheRegionWithoutAProject) {
    app->add_keywords({"a"});
    app->reload_results_for_current_settings();
    app->set_result_ui("a", Mode::Exact, ok(3));
    app->reload_results_for_current_settings();
    EXPECT_EQ(app->project_session().results().size(), 1u);  // same region: kept
    part<QLineEdit>("region_var")->setText("213");
    // With no project file the results live in memory for one region. Moving to region 213
    // discards them, and the row goes back to waiting.
    app->reload_results_for_current_settings();
    EXPECT_TRUE(app->project_session().results().empty());
    EXPECT_EQ(table_model(*app).cell(0, COL_STATUS), QStringLiteral("ожидает"));
    // Invalid settings: the table keeps what it shows.
    app->set_result_ui("a", Mode::Exact, ok(4));
    // This text is not a valid region, so there is no new region to switch to. Dropping the
    // results here would wipe the table while the user is still typing.
    part<QLineEdit>("region_var")->setText("abc");
    app->reload_results_for_current_settings();
    EXPECT_EQ(table_model(*app).cell(0, COL_EXACT), QStringLiteral("4"));
}

// Counting over a list without making its jobs gives what counting its jobs gives: repeated
// plain phrases, "!" words and results of every kind included.
TEST(RunCounts, AListCountsAsItsJobsDo) {
    // The list mixes spellings that are easy to count differently: "a b" with one and two spaces,
    // and words with and without "!" or "+". Both ways of counting must treat these repeats alike.
    const std::vector<std::string> keywords = {"a", "!a", "a b",  "a  b", "+c",
                                               "c", "d",  "!e f", "e f",  "g"};
    ResultMap results;
    results.set("a", Mode::Base, ok(1));
    results.set("!a", Mode::Exact, ok(2));
    results.set("c", Mode::Phrase, ok(3));
    results.set("+c", Mode::Phrase, err("нет"));
    results.set("d", Mode::Exact, err("нет"));
    results.set("e f", Mode::Exact, ok(4));
    // This phrase has a result but is not in the list, so it must not make the two counts differ.
    results.set("чужой", Mode::Base, ok(5));
    for (const auto& modes : std::vector<std::vector<Mode>>{
             {Mode::Base, Mode::Phrase, Mode::Exact}, {Mode::Exact}, {Mode::Phrase}, {}}) {
        const RunCounts by_jobs = count_run_values(make_jobs(keywords, modes), results, modes);
        // The jobs are described by ListJobs instead of being built one by one, so the phrases
        // have to be passed separately. The empty mode set in the loop covers a run with no jobs.
        const RunCounts by_list =
            count_run_values(ListJobs(keywords, modes), keywords, results, modes);
        EXPECT_EQ(by_list.pending, by_jobs.pending) << modes.size();
        EXPECT_EQ(by_list.errors, by_jobs.errors) << modes.size();
    }
}

TEST(KeywordTableModel, AppendsInBatchesAndReportsRowChanges) {
    qapp();
    KeywordTableModel model;
    // The row variables start at -1, which no real signal reports, so a missing dataChanged cannot
    // pass for a change of row 0.
    int inserted = 0, changed_first = -1, changed_last = -1;
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) {
                         changed_first = a.row();
                         changed_last = b.row();
                     });
    std::vector<std::string> keywords;
    ResultMap results;
    // The model gets addresses, not contents. Phrases pushed later are reachable without another
    // set_source, but views learn of them through rows_appended, which is why rowCount stays 0
    // until that call.
    model.set_source(&keywords, &results);
    for (int i = 0; i < 1000; ++i) keywords.push_back(std::to_string(i));
    EXPECT_EQ(model.rowCount(), 0);  // not yet visible to views
    model.rows_appended();
    EXPECT_EQ(inserted, 1000);  // one insertion
    EXPECT_EQ(model.rowCount(), 1000);
    model.row_changed(500);
    EXPECT_EQ(changed_first, 500);
    EXPECT_EQ(changed_last, 500);
    // Numbers shown to the user start at 1, so row 7 shows 8.
    EXPECT_EQ(model.data(model.index(7, COL_NUM), Qt::DisplayRole).toString(), QStringLiteral("8"));
    EXPECT_EQ(model.data(model.index(7, COL_STATUS), Qt::DisplayRole).toString(),
              QStringLiteral("ожидает"));
    // A row is made from the results when asked for again after its change is announced.
    results.set("7", Mode::Exact,
                ResultRecord{"", std::nullopt, ResultStatus::Error, "сбой", "", "", ""});
    model.row_changed(7);
    EXPECT_EQ(model.data(model.index(7, COL_STATUS), Qt::DisplayRole).toString(),
              QStringLiteral("ошибка"));
    EXPECT_EQ(model.data(model.index(7, COL_STATUS), Qt::BackgroundRole).value<QBrush>().color(),
              QColor(QStringLiteral("#ffe9e9")));
    // Every row changed: one announcement over the whole table.
    int announcements = 0;
    // Connecting again adds a listener and keeps the first one. This one counts signals from here
    // on, while the earlier one still records the range, expected to be 0 to 999.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++announcements; });
    model.all_rows_changed();
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(changed_first, 0);
    EXPECT_EQ(changed_last, 999);
}

}  // namespace
}  // namespace tallyfern::test
