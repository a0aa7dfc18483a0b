// Shared pieces of the window tests: a QApplication on the offscreen platform, scripted
// dialogs that record every box and answer questions and file dialogs from queues, and a
// fixture that gives each test its own work folder and a fresh window.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collector/core/config.h"
#include "collector/remote/check_in.h"
#include "collector/remote/legal.h"
#include "collector/ui/app.h"
#include "collector/ui/dialogs.h"
#include "tests/support/window_parts.h"

namespace tallyfern::test {

// A manifest that switches collection off.
inline const Json COLLECTION_DISABLED = {{"runtime", {{"status", "disabled"}}}};

inline QApplication& qapp() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct DialogCall {
    std::string kind;  // info, warning, error, question, ok_cancel, choice, open, save
    QString title;
    QString text;
    // File dialogs: starting folder, suggested name, filter.
    QString dir;
    QString initial_name;
    QString filter;
};

class ScriptedDialogs : public Dialogs {
  public:
    std::vector<DialogCall> calls;
    std::deque<bool> answers;        // yes/no; an unanswered question says no
    std::deque<QString> open_files;  // empty or exhausted: cancelled
    std::deque<QString> save_files;

    void show_info(QWidget*, const QString& title, const QString& text) override {
        calls.push_back({"info", title, text, {}, {}, {}});
    }
    void show_warning(QWidget*, const QString& title, const QString& text) override {
        calls.push_back({"warning", title, text, {}, {}, {}});
    }
    void show_error(QWidget*, const QString& title, const QString& text) override {
        calls.push_back({"error", title, text, {}, {}, {}});
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text, BoxIcon) override {
        calls.push_back({"question", title, text, {}, {}, {}});
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    // OK/Cancel questions (the legal notice) have their own answers; unanswered means OK, so
    // a notice that comes up on its own timer never closes the window under test.
    std::deque<bool> ok_cancel_answers;
    bool ask_ok_cancel(QWidget*, const QString& title, const QString& text, BoxIcon) override {
        calls.push_back({"ok_cancel", title, text, {}, {}, {}});
        if (ok_cancel_answers.empty()) return true;
        const bool a = ok_cancel_answers.front();
        ok_cancel_answers.pop_front();
        return a;
    }
    // Questions with buttons of their own: the index pressed; unanswered closes the box (-1).
    std::deque<int> choices;
    int ask_choice(QWidget*, const QString& title, const QString& text,
                   const std::vector<QString>& buttons, BoxIcon) override {
        QString shown = text;
        for (const auto& b : buttons) shown += QStringLiteral("\n[") + b + QStringLiteral("]");
        calls.push_back({"choice", title, shown, {}, {}, {}});
        if (choices.empty()) return -1;
        const int a = choices.front();
        choices.pop_front();
        return a;
    }
    QString ask_open_file(QWidget*, const QString& title, const QString& dir,
                          const std::vector<FileType>& types) override {
        calls.push_back({"open", title, {}, dir, {}, file_type_filter(types)});
        if (open_files.empty()) return {};
        QString f = open_files.front();
        open_files.pop_front();
        return f;
    }
    QString ask_save_file(QWidget*, const QString& title, const QString& dir,
                          const QString& initial_name, const QString&,
                          const std::vector<FileType>& types) override {
        calls.push_back({"save", title, {}, dir, initial_name, file_type_filter(types)});
        if (save_files.empty()) return {};
        QString f = save_files.front();
        save_files.pop_front();
        return f;
    }

    // Boxes of one kind, in order.
    std::vector<DialogCall> of(const std::string& kind) const {
        std::vector<DialogCall> out;
        for (const auto& c : calls)
            if (c.kind == kind) out.push_back(c);
        return out;
    }
};

class AppTest : public ::testing::Test {
  public:
    // Runs everything posted to the GUI thread so far.
    static void flush() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

  protected:
    void SetUp() override {
        qapp();
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("HOME", (root_ / "home").c_str(), 1);
        std::filesystem::create_directories(root_ / "data" / "Tallyfern" / "projects");
        std::filesystem::create_directories(root_ / "files");
        settle_remote_control();
        make_app();
    }

    // The remote control and the legal notice are not what these tests are about: a fresh
    // cached manifest and an accepted notice keep the window's start-up steps quiet (no
    // request, no log line, no box).
    static void settle_remote_control() {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        save_remote_cache(remote_cache_file(), Json{{"product", "kavo_collector"}}, now,
                          APP_VERSION, get_platform_id());
        update_config(
            [](Json& config) { config[LEGAL_NOTICE_VERSION_KEY] = LOCAL_LEGAL_NOTICE_VERSION; });
    }

    void TearDown() override {
        app.reset();
        flush();
    }

    void make_app() {
        app.reset();
        auto d = std::make_unique<ScriptedDialogs>();
        dialogs = d.get();
        app = std::make_unique<App>(std::move(d));
        app->seams().destroy_window = [] {};
        app->seams().open_url = [](const QUrl&) {};
    }

    std::filesystem::path file(const std::string& name) const { return root_ / "files" / name; }
    std::filesystem::path project_file(const std::string& name) const {
        return root_ / "data" / "Tallyfern" / "projects" / name;
    }
    std::filesystem::path write_file(const std::string& name, const std::string& bytes) const {
        const auto p = file(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The window's parts, found by name as a user finds them by sight.
    template <class T>
    T* part(const char* name) const {
        return widget<T>(*app, name);
    }
    QPushButton* button(const char* name) const { return part<QPushButton>(name); }

    QStringList log_lines() const;
    std::vector<std::string> table_column(int column) const;

    QTemporaryDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<App> app;
    ScriptedDialogs* dialogs = nullptr;
};

}  // namespace tallyfern::test
