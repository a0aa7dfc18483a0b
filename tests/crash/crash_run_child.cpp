// A collection run in the collector's own window, in a process of its own, for the crash tests
// and the soak script. The child builds the real window, opens the project (or, when there is
// no file yet, loads the keywords "фраза 1" ... "фраза N" into a new one that the window creates
// when the run starts), sets the run's parameters in the window's fields and presses the
// window's own button for the run kind. The run is the window's: its worker thread, the real
// driver and Chromium (headless), the host settings from the environment (the stand-in).
//
// What the window shows arrives on standard output, one flushed line each, written on the GUI
// thread right after the posted call that changed it (so a value appears only once its row was
// updated, and that happens only after its answer's transaction committed):
//   STORED <keyword> <mode> <status> <value>   a value the table shows, new or changed
//   BATCH <count>                              rows of the window marked as being collected
//   LOG <line of the log view>
//   STATUS <status line>
//   HANDOFF                                    the manual-check panel appeared
//   BOX <kind> <title> <text>                  a message box the window showed
//   ENDED                                      the run is over (the window got its end)
//   NOT_STARTED                                the button started no run (exit status 3)
// Fields are separated by tabs. Arguments: <project> <kind: pending|resume|errors>
// <keyword count> <batch delay> [<chromium>].
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collector/browser/profile.h"
#include "collector/core/config.h"
#include "collector/remote/check_in.h"
#include "collector/remote/legal.h"
#include "collector/ui/app.h"
#include "collector/ui/run_host.h"
#include "tests/support/window_parts.h"

namespace tallyfern {
namespace {

void print_line(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string text_of(const QString& s) {
    return s.toUtf8().toStdString();
}

// Every box is answered without a person: the project's file for the file dialogs, yes to
// questions, OK to the legal notice; what the window said is printed.
class ChildDialogs : public Dialogs {
  public:
    explicit ChildDialogs(QString project) : project_(std::move(project)) {}
    void show_info(QWidget*, const QString& title, const QString& text) override {
        print_line("BOX\tinfo\t" + text_of(title) + "\t" + text_of(text));
    }
    void show_warning(QWidget*, const QString& title, const QString& text) override {
        print_line("BOX\twarning\t" + text_of(title) + "\t" + text_of(text));
    }
    void show_error(QWidget*, const QString& title, const QString& text) override {
        print_line("BOX\terror\t" + text_of(title) + "\t" + text_of(text));
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&, BoxIcon) override { return true; }
    bool ask_ok_cancel(QWidget*, const QString&, const QString&, BoxIcon) override { return true; }
    QString ask_open_file(QWidget*, const QString&, const QString&,
                          const std::vector<FileType>&) override {
        return project_;
    }
    QString ask_save_file(QWidget*, const QString&, const QString&, const QString&, const QString&,
                          const std::vector<FileType>&) override {
        return project_;
    }

  private:
    QString project_;
};

// Compares what the window shows with what it showed before and prints the difference.
class Watcher {
  public:
    explicit Watcher(App& app) : app_(app) {}

    // From now on changes are printed; what the window shows already is not.
    void begin() {
        shown_.clear();
        for (const auto& [key, record] : app_.project_session().results().records())
            shown_[key] = seen(record);
        const QTextDocument* log = widget<QPlainTextEdit>(app_, "output")->document();
        log_blocks_ = log->isEmpty() ? 0 : log->blockCount();
        status_ = widget<QLabel>(app_, "status_var")->text();
        panel_shown_ = !widget<QFrame>(app_, "challenge_panel")->isHidden();
        watching_ = true;
    }
    bool ended() const { return ended_; }

    void look() {
        if (!watching_ || ended_) return;
        look_at_log();
        if (widget<QLabel>(app_, "status_var")->text() != status_) {
            status_ = widget<QLabel>(app_, "status_var")->text();
            print_line("STATUS\t" + text_of(status_));
        }
        long long working = 0;
        for (const auto& [key, record] : app_.project_session().results().records()) {
            const Seen now = seen(record);
            auto [it, added] = shown_.try_emplace(key, now);
            if (!added && it->second == now) continue;
            const bool was_working = !added && it->second.status == "working";
            it->second = now;
            if (record.status == ResultStatus::Working) {
                working += !was_working;
            } else {
                print_line("STORED\t" + key.first + "\t" + key.second + "\t" + now.status + "\t" +
                           now.value);
            }
        }
        if (working > 0) print_line("BATCH\t" + std::to_string(working));
        const bool panel = !widget<QFrame>(app_, "challenge_panel")->isHidden();
        if (panel && !panel_shown_) print_line("HANDOFF");
        panel_shown_ = panel;
        // A run over several regions starts once the planner is done.
        if (app_.running()) started_ = true;
        if (started_ && !app_.running() && !app_.run_session().active()) {
            ended_ = true;
            print_line("ENDED");
            // exit, not quit: quitting asks the window to close, which it may refuse.
            QCoreApplication::exit(0);
        }
    }

  private:
    struct Seen {
        std::string status;
        std::string value;
        bool operator==(const Seen&) const = default;
    };
    static Seen seen(const ResultRecord& record) {
        return {std::string(status_name(record.status)),
                record.value ? std::to_string(*record.value) : ""};
    }
    void look_at_log() {
        const QTextDocument* log = widget<QPlainTextEdit>(app_, "output")->document();
        const int blocks = log->isEmpty() ? 0 : log->blockCount();
        if (blocks < log_blocks_) log_blocks_ = 0;  // the view was cleared
        for (int i = log_blocks_; i < blocks; ++i)
            print_line("LOG\t" + text_of(log->findBlockByNumber(i).text()));
        log_blocks_ = blocks;
    }

    App& app_;
    bool watching_ = false;
    bool ended_ = false;
    bool started_ = false;
    std::map<ResultKey, Seen> shown_;
    int log_blocks_ = 0;
    QString status_;
    bool panel_shown_ = false;
};

// Looks at the window after every call posted to the GUI thread, so the lines come in the
// order the window changed.
class WatchingApplication : public QApplication {
  public:
    using QApplication::QApplication;
    Watcher* watcher = nullptr;
    bool notify(QObject* receiver, QEvent* event) override {
        const bool posted_call = event->type() == QEvent::MetaCall;
        const bool out = QApplication::notify(receiver, event);
        if (posted_call && watcher) watcher->look();
        return out;
    }
};

// The remote check and the legal notice are not what this program is about: a fresh cached
// manifest and an accepted notice keep the window from asking the network or showing a box.
void settle_remote_control() {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    save_remote_cache(remote_cache_file(), Json{{"product", "kavo_collector"}}, now, APP_VERSION,
                      get_platform_id());
    update_config(
        [](Json& config) { config[LEGAL_NOTICE_VERSION_KEY] = LOCAL_LEGAL_NOTICE_VERSION; });
}

QString number_text(double x) {
    return QString::number(x, 'g', 10);
}

}  // namespace
}  // namespace tallyfern

int main(int argc, char** argv) {
    using namespace tallyfern;
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: crash_run_child <project> <kind> <keywords> <delay> [chromium] "
                     "[regions]\n");
        return 2;
    }
    const std::filesystem::path project = argv[1];
    const std::string kind = argv[2];
    const int count = std::atoi(argv[3]);
    const double delay = std::atof(argv[4]);
    const std::string chromium = argc > 5 ? argv[5] : "/usr/bin/chromium";
    const QString regions = QString::fromUtf8(argc > 6 ? argv[6] : "29630");

    WatchingApplication qt(argc, argv);
    ensure_app_dirs();
    settle_remote_control();
    App app(std::make_unique<ChildDialogs>(path_to_qstring(project)));
    app.seams().destroy_window = [] {};
    app.seams().open_url = [](const QUrl&) {};
    const auto profile = profile_dir();
    app.run_session().seams().launch_options = [profile, chromium] {
        LaunchOptions options = run_launch_options(profile, chromium);
        options.headless = true;
        return options;
    };
    app.show();

    if (std::filesystem::exists(project)) {
        app.open_project();
        app.wait_for_loading();
        if (!app.project_open()) {
            print_line("NOT_STARTED\tthe project did not open");
            return 3;
        }
    } else {
        std::vector<std::string> phrases;
        for (int i = 1; i <= count; ++i) phrases.push_back("фраза " + std::to_string(i));
        app.add_keywords(phrases);
    }
    widget<QLineEdit>(app, "region_var")->setText(regions);
    emit widget<QLineEdit>(app, "region_var")->editingFinished();
    widget<QCheckBox>(app, "mode_exact")->setChecked(true);
    widget<QCheckBox>(app, "mode_base")->setChecked(true);
    widget<QCheckBox>(app, "mode_phrase")->setChecked(false);
    widget<QLineEdit>(app, "batch_var")->setText(QStringLiteral("50"));
    widget<QCheckBox>(app, "adaptive_batch_var")->setChecked(false);
    widget<QLineEdit>(app, "batch_delay_var")->setText(number_text(delay));
    widget<QLineEdit>(app, "challenge_cooldown_var")->setText(QStringLiteral("0"));
    QCoreApplication::processEvents();
    // The counts of several regions are made off the window's thread, the window held meanwhile.
    while (app.loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    QPushButton* button = kind == "pending"  ? widget<QPushButton>(app, "start_btn")
                          : kind == "resume" ? widget<QPushButton>(app, "resume_btn")
                          : kind == "errors" ? widget<QPushButton>(app, "retry_errors_btn")
                                             : nullptr;
    if (!button) {
        std::fprintf(stderr, "crash_run_child: unknown run kind %s\n", kind.c_str());
        return 2;
    }
    Watcher watcher(app);
    watcher.begin();
    qt.watcher = &watcher;
    button->click();
    // A run over several regions is planned on the planner first.
    while (!app.running() && app.loading())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!app.running()) {
        qt.watcher = nullptr;
        QCoreApplication::processEvents();
        print_line("NOT_STARTED\tthe button started no run");
        return 3;
    }
    QApplication::exec();
    qt.watcher = nullptr;
    return watcher.ended() ? 0 : 1;
}
