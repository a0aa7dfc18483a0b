// The window's controls, the progress and control-state plumbing, logging and closing.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTableView>
#include <thread>

#include "collector/core/identity.h"
#include "collector/core/project_db.h"
#include "collector/ui/results_model.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

using AppWindow = AppTest;

// Reads a newly made window before any input, fixing the texts, default settings and enabled
// states that a user meets first.
TEST_F(AppWindow, ControlsCarryTheirTextsAndInitialStates) {
    EXPECT_EQ(app->windowTitle().toStdString(), std::string(APP_TITLE));
    // 1320x900 where the screen has room; never below the layout's own minimum.
    EXPECT_EQ(app->size(),
              first_window_size(app->screen()->availableGeometry().size(), app->minimumSize()));
    EXPECT_GE(app->minimumWidth(), 1050);
    EXPECT_GE(app->minimumHeight(), 720);
    EXPECT_EQ(part<QLabel>("title_label")->text().toStdString(), std::string(APP_TITLE));
    EXPECT_TRUE(part<QLabel>("title_label")->font().bold());
    // pointSize is -1 for a font sized in pixels, so this also requires the title to be sized in
    // points.
    EXPECT_EQ(part<QLabel>("title_label")->font().pointSize(), 16);
    EXPECT_EQ(part<QLabel>("project_label_var")->text(), QStringLiteral("Проект: не сохранён"));

    const std::vector<std::pair<QPushButton*, QString>> buttons = {
        {button("new_btn"), "Новый / очистить проект"},
        {button("open_btn"), "Открыть проект"},
        {button("save_btn"), "Сохранить"},
        {button("save_as_btn"), "Сохранить как…"},
        {button("account_btn"), "Аккаунт Яндекса"},
        {button("paste_btn"), "Добавить запросы из буфера"},
        {button("load_btn"), "Загрузить TXT / CSV / XLSX"},
        {button("clear_btn"), "Очистить список"},
        {button("export_btn"), "Выгрузить XLSX"},
        {button("diag_btn"), "Экспорт диагностики"},
        {button("history_btn"), "История запусков"},
        {button("delete_btn"), "Удалить выбранные"},
        {button("start_btn"), "▶ Начать парсинг"},
        {button("stop_btn"), "■ Остановить"},
        {button("resume_btn"), "Продолжить незавершённое"},
        {button("retry_errors_btn"), "Повторить только ошибки"},
        {button("test_btn"), "Тест 5 запросов"},
        {button("open_folder_btn"), "Открыть папку данных"},
        {button("show_browser_btn"), "Показать Chromium"},
        {button("challenge_btn"), "✓ Проверка пройдена — продолжить"},
        {button("news_btn"), "Новости и обновления"},
    };
    // Inside this loop, button is the pointer from the pair and hides the lookup helper of the
    // same name.
    for (const auto& [button, text] : buttons) EXPECT_EQ(button->text(), text);

    EXPECT_EQ(part<QGroupBox>("params_frame")->title(), QStringLiteral("Параметры парсинга"));
    EXPECT_EQ(part<QLineEdit>("region_var")->text(), QStringLiteral("29630"));
    EXPECT_EQ(part<QLineEdit>("batch_var")->text(), QStringLiteral("100"));
    // The two time entries show a decimal even for whole numbers: "1.0" and "30.0", not "1" and
    // "30".
    EXPECT_EQ(part<QLineEdit>("batch_delay_var")->text(), QStringLiteral("1.0"));
    EXPECT_EQ(part<QLineEdit>("challenge_cooldown_var")->text(), QStringLiteral("30.0"));
    EXPECT_TRUE(part<QCheckBox>("adaptive_batch_var")->isChecked());
    EXPECT_FALSE(part<QCheckBox>("mode_base")->isChecked());
    EXPECT_FALSE(part<QCheckBox>("mode_phrase")->isChecked());
    EXPECT_TRUE(part<QCheckBox>("mode_exact")->isChecked());
    EXPECT_EQ(part<QCheckBox>("mode_phrase")->text(), QStringLiteral("Фразовая \"W\""));
    EXPECT_EQ(part<QCheckBox>("mode_exact")->text(), QStringLiteral("Точная \"!W\""));

    EXPECT_EQ(part<QGroupBox>("table_frame")->title(), QStringLiteral("Запросы и результаты"));
    const QStringList headings = {
        "#",      "Запрос", "Базовая W", "Фразовая \"W\"", "Точная \"!W\"",
        "Статус", "Ошибка", "Собрано"};
    // headings is indexed by column number, so a column added to the model needs its text at the
    // same position in the list.
    for (int c = 0; c < COLUMN_COUNT; ++c)
        EXPECT_EQ(table_model(*app).headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                  headings[c]);
    // Extended selection is what lets Ctrl and Shift pick several rows for the delete button.
    EXPECT_EQ(part<QTableView>("tree")->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(part<QLabel>("count_var")->text(), QStringLiteral("Запросов: 0"));

    EXPECT_TRUE(button("start_btn")->isEnabled());
    EXPECT_FALSE(button("stop_btn")->isEnabled());
    // No project and no keywords: nothing to resume, retry or test.
    EXPECT_FALSE(button("resume_btn")->isEnabled());
    EXPECT_FALSE(button("retry_errors_btn")->isEnabled());
    EXPECT_FALSE(button("test_btn")->isEnabled());
    EXPECT_FALSE(button("show_browser_btn")->isEnabled());
    EXPECT_FALSE(button("challenge_btn")->isEnabled());
    // isHidden tells the panel's own state. isVisible would also be false for any child of a
    // window that is not shown, and so would prove nothing about the panel.
    EXPECT_TRUE(part<QFrame>("challenge_panel")->isHidden());
    EXPECT_EQ(part<QLabel>("challenge_title_var")->text(),
              QStringLiteral("Требуется ручная проверка Яндекса"));

    EXPECT_EQ(app->progress_value(), 0.0);
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("Готово к работе."));
    EXPECT_EQ(part<QLabel>("run_stats_var")->text(),
              QStringLiteral("Всего: 0 | Готово: 0 | Осталось: 0 | Ошибок: 0 | CAPTCHA: 0 | "
                             "Текущая пачка: —"));
    EXPECT_EQ(part<QGroupBox>("log_frame")->title(), QStringLiteral("Журнал процесса / ошибки"));
    EXPECT_TRUE(part<QPlainTextEdit>("output")->isReadOnly());
    // family() gives the name that was asked for, not the font the system substitutes, so this
    // holds on machines without Consolas too.
    EXPECT_EQ(part<QPlainTextEdit>("output")->font().family(), QStringLiteral("Consolas"));
}

// One progress report and what the window must show for it. The first eight numbers are handed to
// RunProgress in this same order.
struct ProgressCase {
    long long done, total, errors, batch_phrases, batch_chars;
    // The last batch is shown only while batch_phrases is 0.
    long long captcha, last_phrases, last_chars;
    double pct;
    const char* stats;
    // Null skips the check of the status line.
    const char* status;
};

TEST_F(AppWindow, ProgressShowsPercentageStatisticsAndBatch) {
    // With no current batch the last one is shown: 150 phrases and 3100 characters. A last batch
    // of 0 phrases gives a dash even with 40 characters, and a current batch of 7 wins over a last
    // one of 150. With 12 done of 10, the percentage runs on to 120 while the remainder stops at 0
    // instead of going to -2.
    const ProgressCase cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0.0,
         "Всего: 0 | Готово: 0 | Осталось: 0 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —",
         "Выполнено: 0/0 значений (0.0%) | ошибок: 0 | ~0 знач./мин"},
        {1, 3, 0, 0, 0, 0, 0, 0, 100.0 / 3,
         "Всего: 3 | Готово: 1 | Осталось: 2 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —", nullptr},
        {5, 10, 2, 0, 0, 3, 150, 3100, 50.0,
         "Всего: 10 | Готово: 5 | Осталось: 5 | Ошибок: 2 | CAPTCHA: 3 | Текущая пачка: 150 фраз / "
         "3100 симв.",
         nullptr},
        {5, 10, 0, 0, 0, 0, 0, 40, 50.0,
         "Всего: 10 | Готово: 5 | Осталось: 5 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: —",
         nullptr},
        {12, 10, 0, 7, 80, 0, 150, 0, 120.0,
         "Всего: 10 | Готово: 12 | Осталось: 0 | Ошибок: 0 | CAPTCHA: 0 | Текущая пачка: 7 фраз / "
         "80 симв.",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stats);
        app->set_progress(RunProgress{c.done, c.total, c.errors, c.batch_phrases, c.batch_chars,
                                      c.captcha, c.last_phrases, c.last_chars});
        flush();
        // 100.0 / 3 has no exact binary value, so the percentage is compared with a small
        // tolerance.
        EXPECT_NEAR(app->progress_value(), c.pct, 1e-9);
        EXPECT_EQ(part<QLabel>("run_stats_var")->text().toStdString(), c.stats);
        if (c.status) {
            EXPECT_EQ(part<QLabel>("status_var")->text().toStdString(), c.status);
        }
    }
    // One value of three: the status line shows 33.3 percent.
    app->set_progress(1, 3);
    flush();
    // Compared only up to the tilde, as the rate after it depends on time.
    EXPECT_TRUE(part<QLabel>("status_var")
                    ->text()
                    .startsWith(QStringLiteral("Выполнено: 1/3 значений (33.3%) | ошибок: 0 | ~")));
}

TEST_F(AppWindow, ProgressRateUsesTheRunStart) {
    using namespace std::chrono;
    // The start time is in seconds since the epoch, as a double. Setting it 60 seconds back stands
    // for a run that has lasted a minute, without waiting for one.
    app->run_session().set_started_at(
        duration<double>(system_clock::now().time_since_epoch()).count() - 60.0);
    // The moments that pass before this call lower the rate only slightly: 30 values in 60.1
    // seconds are 29.95 per minute, still shown as 30.
    app->set_progress(30, 100);
    flush();
    // 30 values in about a minute.
    EXPECT_TRUE(part<QLabel>("status_var")->text().endsWith(QStringLiteral("~30 знач./мин")))
        << part<QLabel>("status_var")->text().toStdString();
}

// Goes through four situations in turn: running, idle, idle with collection disabled, and running
// with a manual check pending. Each change is followed by flush, because the button states are
// posted and not set inside the call.
TEST_F(AppWindow, ControlsFollowTheRunningState) {
    const std::vector<QPushButton*> toolbar = {
        button("new_btn"),     button("open_btn"),  button("save_btn"),   button("save_as_btn"),
        button("account_btn"), button("paste_btn"), button("load_btn"),   button("clear_btn"),
        button("export_btn"),  button("diag_btn"),  button("history_btn")};
    const std::vector<QPushButton*> run = {button("start_btn"), button("resume_btn"),
                                           button("retry_errors_btn"), button("test_btn")};
    app->set_controls_running(true);
    EXPECT_TRUE(app->running());  // set at once, before the posted states
    flush();
    for (auto* b : toolbar) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    for (auto* b : run) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_TRUE(button("stop_btn")->isEnabled());
    // Deleting rows and opening the data folder stay available during a run, so these buttons are
    // not in the toolbar list above.
    EXPECT_TRUE(button("delete_btn")->isEnabled());
    EXPECT_TRUE(button("open_folder_btn")->isEnabled());

    app->set_controls_running(false);
    flush();
    for (auto* b : toolbar) EXPECT_TRUE(b->isEnabled());
    // Resume, retry and test are expected on here although the session has no keywords, unlike in
    // a newly made window.
    for (auto* b : run) EXPECT_TRUE(b->isEnabled());
    EXPECT_FALSE(button("stop_btn")->isEnabled());

    // Collection not allowed: the run buttons stay off between runs.
    app->_apply_remote_manifest(COLLECTION_DISABLED);
    // Called again so that the button states are worked out under the new permission; only then
    // are the run buttons expected to be off.
    app->set_controls_running(false);
    flush();
    for (auto* b : run) EXPECT_FALSE(b->isEnabled());

    // A pending manual check keeps its button as it is.
    button("challenge_btn")->setEnabled(true);
    // While this flag is set, set_controls_running must leave the confirmation button alone, or
    // the user could not continue after passing the check.
    app->run_session().set_waiting_manual_check(true);
    app->set_controls_running(true);
    flush();
    EXPECT_TRUE(button("challenge_btn")->isEnabled());
    // The same call with the flag cleared now turns the button off, which shows that the flag, and
    // not the running state, had kept it on.
    app->run_session().set_waiting_manual_check(false);
    app->set_controls_running(true);
    flush();
    EXPECT_FALSE(button("challenge_btn")->isEnabled());
}

TEST_F(AppWindow, PostedCallsRunInOrderFromAnyThread) {
    // Filled only by the posted callbacks, never by the worker itself. It is captured by
    // reference, so it has to live until flush has run them.
    std::vector<int> seen;
    std::thread worker([&] {
        // i is captured by value, because the callback runs later, when the loop has moved on or
        // ended.
        for (int i = 0; i < 100; ++i) app->ui([&seen, i] { seen.push_back(i); });
    });
    // Joining first puts all 100 calls in the queue before the two status calls, and before flush
    // empties it.
    worker.join();
    app->set_status("first");
    app->set_status("second");
    flush();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    // Both statuses were posted, so the later one has to win.
    EXPECT_EQ(part<QLabel>("status_var")->text(), QStringLiteral("second"));
}

TEST_F(AppWindow, LogLinesGoToTheViewAndToTheOpenProject) {
    app->log("без проекта");
    const QStringList lines = log_lines();
    // Guards the lines[0] below, which is invalid on an empty list.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[\d\d:\d\d:\d\d\] INFO: без проекта$)"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();

    dialogs->save_files.push_back(QString::fromStdString(project_file("p.tfproj").string()));
    ASSERT_TRUE(app->save_project_as());
    std::thread([&] { app->log("из потока", "WARN"); }).join();
    // No flush comes between the join and this read, so log has to store the line before it
    // returns, and not in a call posted to the window.
    const auto stored = ProjectDB(project_file("p.tfproj")).load_logs();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().level, "WARN");
    EXPECT_EQ(stored.back().message, "из потока");
    // The stored time carries a numeric offset, as in 2025-01-01T10:00:00+03:00; a time ending in
    // Z would not match.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)"))
            .match(QString::fromStdString(stored.back().created_at))
            .hasMatch());
    // Saving a project must not copy in lines logged before it existed; those stay in the view
    // only.
    for (const auto& row : stored) EXPECT_NE(row.message, "без проекта");
    EXPECT_TRUE(log_lines().last().endsWith(QStringLiteral("WARN: из потока")));
}

// Closes twice during a run, first refusing and then agreeing. The refusal must leave no trace:
// the window stays and the stop event is not set.
TEST_F(AppWindow, ClosingDuringARunAsksAndMarksTheProjectPaused) {
    dialogs->save_files.push_back(QString::fromStdString(project_file("run.tfproj").string()));
    ASSERT_TRUE(app->save_project_as());
    // Only the flag is raised; no collection is started, so what follows shows the closing alone.
    app->run_session().set_running(true);

    dialogs->answers.push_back(false);
    app->on_close();
    EXPECT_FALSE(app->destroyed());
    EXPECT_FALSE(app->run_session().stop_event().is_set());
    ASSERT_EQ(dialogs->of("question").size(), 1u);
    EXPECT_EQ(dialogs->of("question")[0].title, QStringLiteral("Выход"));

    dialogs->answers.push_back(true);
    app->on_close();
    EXPECT_TRUE(app->destroyed());
    EXPECT_TRUE(app->run_session().stop_event().is_set());
    // Opened anew on the file, so the state is read from disk and not from the closed app.
    ProjectDB db(project_file("run.tfproj"));
    EXPECT_EQ(db.get_meta("state", ""), "paused");
    // The second argument is the fallback for a missing key, so an empty string here means that no
    // pause time was written.
    EXPECT_FALSE(db.get_meta("paused_at", "").empty());
}

TEST_F(AppWindow, ClosingIdleWritesTheWindowStateIntoTheProject) {
    dialogs->save_files.push_back(QString::fromStdString(project_file("idle.tfproj").string()));
    ASSERT_TRUE(app->save_project_as());
    app->add_keywords({"один", "два"});
    // The entry is changed after the save and nothing saves explicitly again, so the new region
    // has to reach the file by closing.
    part<QLineEdit>("region_var")->setText("213");
    app->on_close();
    EXPECT_TRUE(app->destroyed());
    // No answer was queued either: closing without a run must not ask anything.
    EXPECT_TRUE(dialogs->of("question").empty());
    ProjectDB db(project_file("idle.tfproj"));
    EXPECT_EQ(db.load_keywords(), (std::vector<std::string>{"один", "два"}));
    // Compared with a number, so a region stored as the text "213" would fail.
    EXPECT_EQ(db.get_json_meta("settings")["region_id"], 213);
}

TEST_F(AppWindow, EventWaitsUntilSetFromAnotherThread) {
    Event e;
    // Nothing has set the event yet, so the wait has to run out and return false.
    EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(1)));
    std::thread t([&] { e.set(); });
    // The other thread may set the event before or during this wait, and both must return true.
    // Five seconds is only the upper limit; the wait ends as soon as the event is set.
    EXPECT_TRUE(e.wait_for(std::chrono::seconds(5)));
    // Joined before clear, so that a late set can't undo it and the thread doesn't outlive e.
    t.join();
    e.clear();
    EXPECT_FALSE(e.is_set());
}

}  // namespace
}  // namespace tallyfern::test
