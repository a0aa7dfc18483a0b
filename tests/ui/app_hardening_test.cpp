// What a new user sees first: Russian buttons in every box and in Qt's own dialogs, a window
// that fits the screen and cuts nothing off at its minimum size, a focus order that follows the
// layout, an account dialog that shows its whole text, and a load that owns up to a failed write.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <fstream>

#include "collector/core/project_db.h"
#include "ui_test_support.h"

namespace tallyfern::test {
namespace {

// Runs one real box of QtDialogs; the box's button texts are read while it is open and the
// button with `click` is pressed.
struct BoxRun {
    QStringList buttons;
    bool answer = false;
};

BoxRun run_box(const std::function<bool(QtDialogs&)>& open, const QString& click) {
    BoxRun run;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            run.buttons << b->text();
            if (b->text() == click) chosen = b;
        }
        if (chosen)
            chosen->click();
        else
            box->reject();
    });
    QtDialogs dialogs;
    run.answer = open(dialogs);
    return run;
}

TEST(QtDialogsButtons, EveryBoxSpeaksRussian) {
    qapp();
    const QString ok = QStringLiteral("ОК");
    for (const auto& [label, open] :
         std::vector<std::pair<const char*, std::function<bool(QtDialogs&)>>>{
             {"info", [](QtDialogs& d) { return d.show_info(nullptr, "Т", "текст"), true; }},
             {"warning", [](QtDialogs& d) { return d.show_warning(nullptr, "Т", "текст"), true; }},
             {"error", [](QtDialogs& d) { return d.show_error(nullptr, "Т", "текст"), true; }}}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(run_box(open, ok).buttons, QStringList{ok});
    }
    for (BoxIcon icon : {BoxIcon::Question, BoxIcon::Warning}) {
        auto ask = [icon](QtDialogs& d) { return d.ask_yes_no(nullptr, "Выход", "Выйти?", icon); };
        BoxRun yes = run_box(ask, QStringLiteral("Да"));
        EXPECT_EQ(yes.buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
        EXPECT_TRUE(yes.answer);
        EXPECT_FALSE(run_box(ask, QStringLiteral("Нет")).answer);
    }
}

// Qt's own dialogs (the file dialogs Qt draws on Linux, standard buttons) come from Qt's
// Russian translation, which the program carries as a resource.
TEST(QtTranslation, QtsOwnTextsAreRussian) {
    qapp();
    ASSERT_TRUE(install_qt_translation());
    for (const auto& [context, text] :
         std::vector<std::pair<const char*, const char*>>{{"QFileDialog", "Look in:"},
                                                          {"QFileDialog", "Files of type:"},
                                                          {"QFileDialog", "File &name:"},
                                                          {"QFileDialog", "&Open"},
                                                          {"QFileDialog", "&Save"},
                                                          {"QPlatformTheme", "Cancel"},
                                                          {"QPlatformTheme", "&Yes"}}) {
        SCOPED_TRACE(std::string(context) + " " + text);
        const QString translated = QCoreApplication::translate(context, text);
        EXPECT_NE(translated, QString::fromUtf8(text));
        bool cyrillic = false;
        for (QChar c : translated)
            cyrillic = cyrillic || (c.unicode() >= 0x400 && c.unicode() < 0x500);
        EXPECT_TRUE(cyrillic) << translated.toStdString();
    }
}

class AppHardening : public AppTest {};

// At the minimum size every button, check box and one-line label gets the width its text needs.
TEST_F(AppHardening, NothingIsCutOffAtTheMinimumSize) {
    app->resize(app->minimumSize());
    app->show();
    flush();
    ASSERT_EQ(app->size(), app->minimumSize());
    for (QWidget* w : app->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        auto* label = qobject_cast<QLabel*>(w);
        const bool text_widget = qobject_cast<QAbstractButton*>(w) || (label && !label->wordWrap());
        if (!text_widget) continue;
        const QString text = label ? label->text() : qobject_cast<QAbstractButton*>(w)->text();
        SCOPED_TRACE(text.toStdString());
        EXPECT_GE(w->width(), w->sizeHint().width());
    }
    // The minimum still fits a 1280x1024 screen with its frame.
    EXPECT_LE(app->minimumWidth(), 1280 - 16);
    EXPECT_LE(app->minimumHeight(), 1024 - 40 - 40);
}

TEST(AppFirstSize, FitsTheAvailableScreen) {
    const QSize minimum(1100, 720);
    struct Case {
        QSize available;
        QSize first;
    };
    for (const Case& c : {Case{{1920, 1040}, {1320, 900}}, Case{{1280, 984}, {1264, 900}},
                          Case{{1280, 800}, {1264, 760}}, Case{{1024, 728}, {1100, 720}}}) {
        SCOPED_TRACE(c.available.width());
        EXPECT_EQ(first_window_size(c.available, minimum), c.first);
    }
}

// Tab walks the toolbar's buttons from left to right, the right-hand group included.
TEST_F(AppHardening, TabFollowsTheToolbarFromLeftToRight) {
    const std::vector<QPushButton*> toolbar = {
        button("new_btn"),     button("open_btn"),  button("save_btn"),  button("save_as_btn"),
        button("account_btn"), button("paste_btn"), button("load_btn"),  button("clear_btn"),
        button("history_btn"), button("diag_btn"),  button("export_btn")};
    // Reading order: line by line (the toolbar wraps in a narrow window), then left to right.
    auto place = [this](QWidget* b) {
        const QPoint p = b->mapTo(app.get(), QPoint());
        return std::make_pair(p.y(), p.x());
    };
    app->show();
    for (const QSize& size : {app->minimumSize(), QSize(1600, 900)}) {
        SCOPED_TRACE(size.width());
        app->resize(size);
        flush();
        std::vector<QPushButton*> visited;
        QWidget* w = button("new_btn");
        for (int i = 0; i < 200 && visited.size() < toolbar.size(); ++i) {
            if (auto* b = qobject_cast<QPushButton*>(w);
                b && std::find(toolbar.begin(), toolbar.end(), b) != toolbar.end())
                visited.push_back(b);
            w = w->nextInFocusChain();
        }
        ASSERT_EQ(visited.size(), toolbar.size());
        for (std::size_t i = 1; i < visited.size(); ++i) {
            SCOPED_TRACE(visited[i]->text().toStdString());
            EXPECT_LT(place(visited[i - 1]), place(visited[i]));
        }
    }
}

// The account dialog's explanation is shown whole: its label is as tall as its text needs at
// its width.
TEST_F(AppHardening, AccountDialogShowsItsWholeText) {
    app->show_yandex_account_dialog();
    ASSERT_FALSE(app->account_dialog() == nullptr);
    flush();
    QLabel* text = nullptr;
    for (QLabel* l : app->account_dialog()->findChildren<QLabel*>())
        if (l->wordWrap()) text = l;
    ASSERT_NE(text, nullptr);
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    EXPECT_GE(
        app->account_dialog()->height(),
        text->heightForWidth(text->width()) + text->mapTo(app->account_dialog(), QPoint()).y());
    app->account_dialog()->close();
}

// A phrase file read well but not written to the project: the "Загрузка файла" box, no claim of
// success, and the phrases kept in the window for the next save.
TEST_F(AppHardening, LoadThatCannotWriteTheProjectSaysSo) {
    const auto path = project_file("broken.tfproj");
    dialogs->save_files.push_back(QString::fromStdString(path.string()));
    ASSERT_TRUE(app->save_project_as());
    // The project file turns into something SQLite cannot write to.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    const auto phrases = write_file("list.txt", "слон\nкот\n");
    dialogs->calls.clear();
    dialogs->open_files.push_back(QString::fromStdString(phrases.string()));
    app->load_file();
    app->wait_for_loading();
    const auto errors = dialogs->of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, QStringLiteral("Загрузка файла"));
    EXPECT_TRUE(errors[0].text.startsWith(
        QStringLiteral("Запросы из файла добавлены в список, но не записаны в проект:\n")))
        << errors[0].text.toStdString();
    EXPECT_EQ(app->project_session().keywords(), (std::vector<std::string>{"слон", "кот"}));
    flush();
    for (const QString& line : log_lines())
        EXPECT_FALSE(line.contains(QStringLiteral("Загружен файл"))) << line.toStdString();
}

}  // namespace
}  // namespace tallyfern::test
