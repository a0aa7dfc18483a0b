// Renders the window during a demo run into a PNG: the collector against the stand-in (in this
// process) with Debian's Chromium, rows filling, the progress bar, and the manual-check panel
// of a CAPTCHA the stand-in asks for on its fourth forecast post. Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" demo_screenshot docs/demo-run.png
// Needs TALLYFERN_PLAYWRIGHT_DRIVER (the driver folder).
// With "--regions <workbook.xlsx>" after the file name: a run over three regions to its end,
// the window then showing the second region's figures in the chooser, and its workbook.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector/browser/profile.h"
#include "collector/core/config.h"
#include "collector/ui/app.h"
#include "collector/ui/run_host.h"
#include "standin/standin.h"
#include "tests/support/window_parts.h"

namespace {

// Answers every dialog at once, so a run started from main never stops to wait for a person.
// ask_save_file reads path when it is called, so main can redirect later saves by changing that
// field.
class Answers : public tallyfern::QtDialogs {
  public:
    // Holds the demo project's path first; the regions run replaces it with the workbook's path
    // just before the export.
    QString path;
    QString ask_save_file(QWidget*, const QString&, const QString&, const QString&, const QString&,
                          const std::vector<tallyfern::FileType>&) override {
        return path;
    }
    void show_info(QWidget*, const QString&, const QString&) override {}
    void show_warning(QWidget*, const QString&, const QString&) override {}
    // The legal notice is accepted; no box may block the picture.
    bool ask_ok_cancel(QWidget*, const QString&, const QString&, tallyfern::BoxIcon) override {
        return true;
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&, tallyfern::BoxIcon) override {
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    // These variables are set before ensure_app_dirs and before the App exists, so that the data
    // folders land in the temporary directory.
    setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
    setenv("TALLYFERN_DEMO", "1", 1);
    tallyfern::ensure_app_dirs();
    QApplication application(argc, argv);

    // The workbook name in argv[3] is read later, hence argc > 3: "--regions" with no name after
    // it gives the ordinary demo.
    const bool regions = argc > 3 && std::string(argv[2]) == "--regions";
    tallyfern::standin::Options options;
    options.batch_delay_ms = regions ? 100 : 400;
    // The regions run has to reach its end and its loop answers no manual check, so the CAPTCHA is
    // asked for only in the other picture.
    if (!regions) options.captcha_at_post = 4;
    // Must be built before the origins are read, and before the App is set up against them.
    tallyfern::standin::Standin standin(options);
    setenv("TALLYFERN_DIRECT_ORIGIN", standin.origin().c_str(), 1);
    setenv("TALLYFERN_ACCOUNT_ORIGIN", standin.account_origin().c_str(), 1);
    setenv("TALLYFERN_YANDEX_DOMAIN", "127.0.0.1", 1);

    auto dialogs = std::make_unique<Answers>();
    dialogs->path = dir.path() + QStringLiteral("/Tallyfern/projects/Демо.tfproj");
    // Ownership moves into app on the next line; this plain pointer stays usable only while app
    // keeps the dialogs.
    Answers* dialogs_of_app = dialogs.get();
    tallyfern::App app(std::move(dialogs));
    app.seams().open_url = [](const QUrl&) {};
    const auto profile = tallyfern::profile_dir();
    app.run_session().seams().launch_options = [profile] {
        return tallyfern::run_launch_options(profile, "/usr/bin/chromium");
    };
    // Ten things times five words make 50 phrases: 150 phrase and mode pairs with three modes, or
    // 100 per region once the regions run switches one mode off.
    std::vector<std::string> phrases;
    for (const char* thing : {"ноутбук", "холодильник", "телефон", "велосипед", "диван",
                              "кофемашина", "пылесос", "принтер", "микроволновка", "палатка"})
        for (const char* what : {"купить", "ремонт", "цена", "отзывы", "доставка"})
            phrases.push_back(std::string(what) + " " + thing);
    app.add_keywords(phrases);
    widget<QCheckBox>(app, "mode_base")->setChecked(true);
    widget<QCheckBox>(app, "mode_phrase")->setChecked(true);
    widget<QCheckBox>(app, "mode_exact")->setChecked(true);
    widget<QCheckBox>(app, "adaptive_batch_var")->setChecked(false);
    widget<QLineEdit>(app, "batch_var")->setText("15");
    widget<QLineEdit>(app, "batch_delay_var")->setText("0");
    widget<QLineEdit>(app, "challenge_cooldown_var")->setText("0");
    if (regions) {
        widget<QCheckBox>(app, "mode_phrase")->setChecked(false);
        widget<QLineEdit>(app, "region_var")->setText("213, 2, 225");
        // QLineEdit::setText does not emit editingFinished, so it is emitted by hand for whatever
        // listens to a finished edit.
        emit widget<QLineEdit>(app, "region_var")->editingFinished();
    }
    app.show();
    if (regions) {
        while (app.loading()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    app.start_parsing();
    if (regions) {
        int rc = 1;
        QElapsedTimer waited;
        waited.start();
        bool started = false;
        while (waited.elapsed() < 180000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            // Latches once the run has been seen running. Without it, an idle moment before the
            // start would pass for the end of the run.
            started = started || app.running();
            if (started && !app.running() && !app.run_session().active() && !app.loading()) {
                widget<QComboBox>(app, "region_chooser")->setCurrentIndex(1);
                // setCurrentIndex alone does not emit activated, which Qt keeps for a user's
                // choice. Index 1 is the second entry.
                emit widget<QComboBox>(app, "region_chooser")->activated(1);
                while (app.loading()) QApplication::processEvents(QEventLoop::AllEvents, 20);
                dialogs_of_app->path = QString::fromLocal8Bit(argv[3]);
                app.export_xlsx();
                while (app.export_busy()) QApplication::processEvents(QEventLoop::AllEvents, 20);
                QElapsedTimer settle;
                settle.start();
                // Events keep being handled for 700 ms, so pending layout and painting reach the
                // window before it is grabbed.
                while (settle.elapsed() < 700)
                    QApplication::processEvents(QEventLoop::AllEvents, 20);
                rc = app.grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
                break;
            }
        }
        if (rc != 0) std::fprintf(stderr, "demo_screenshot: the run over regions did not end\n");
        // std::_Exit runs no destructors and flushes no streams, so the session is shut down and
        // the output flushed explicitly first.
        app.run_session().shutdown();
        std::fflush(nullptr);
        std::_Exit(rc);
    }

    // Stays 1 on a timeout or a failed save; only a written PNG makes it 0.
    int rc = 1;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // A visible panel is not enough: the button must be enabled too, so the picture shows the
        // check ready to be acted on.
        if (!widget<QFrame>(app, "challenge_panel")->isHidden() &&
            widget<QPushButton>(app, "challenge_btn")->isEnabled()) {
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 700) QApplication::processEvents(QEventLoop::AllEvents, 20);
            rc = app.grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
            break;
        }
    }
    if (rc != 0) std::fprintf(stderr, "demo_screenshot: no manual check appeared\n");
    app.run_session().shutdown();
    std::fflush(nullptr);
    std::_Exit(rc);
}
