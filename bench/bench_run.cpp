// One run of N values (exact mode, pause 0) through the real window and Debian's Chromium
// against the fake Direct. Prints the wall time, the time the fake spent answering, the number
// of values per second, and the window's longest stall while results streamed in (a 5 ms timer
// records how late it fires).
//
//   xvfb-run -a bench_run [values=10000]
// Needs TALLYFERN_PLAYWRIGHT_DRIVER (the driver folder) and Debian's chromium.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "collector/browser/profile.h"
#include "collector/ui/app.h"
#include "collector/ui/run_controller.h"
#include "support/fake_direct.h"

using namespace tallyfern;

namespace {

class SilentDialogs : public Dialogs {
  public:
    std::filesystem::path project;
    void show_info(QWidget*, const QString&, const QString&) override {}
    void show_warning(QWidget*, const QString&, const QString& t) override {
        std::fprintf(stderr, "warning: %s\n", t.toUtf8().constData());
    }
    void show_error(QWidget*, const QString&, const QString& t) override {
        std::fprintf(stderr, "error: %s\n", t.toUtf8().constData());
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&, BoxIcon) override { return true; }
    QString ask_open_file(QWidget*, const QString&, const QString&,
                          const std::vector<FileType>&) override {
        return {};
    }
    QString ask_save_file(QWidget*, const QString&, const QString&, const QString&, const QString&,
                          const std::vector<FileType>&) override {
        return QString::fromStdString(project.string());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int values = argc > 1 ? std::atoi(argv[1]) : 10000;
    char pattern[] = "/tmp/tallyfern-bench-run-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    std::filesystem::create_directories(root / "Tallyfern" / "projects");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);

    test::FakeDirect fake;
    fake.set_env();
    auto dialogs = std::make_unique<SilentDialogs>();
    dialogs->project = root / "Tallyfern" / "projects" / "bench.tfproj";
    App app(std::move(dialogs));
    app.destroy_window = [] {};
    const auto profile = root / "Tallyfern" / "browser-profile";
    app.run_launch_options = [profile] { return run_launch_options(profile, "/usr/bin/chromium"); };
    app.batch_delay_var->setText("0");
    app.challenge_cooldown_var->setText("0");
    std::vector<std::string> keywords;
    for (int i = 1; i <= values; ++i) keywords.push_back("ремонт ноутбуков " + std::to_string(i));
    app.add_keywords(keywords);

    // The window's responsiveness: how late a 5 ms timer fires while the run goes on.
    QElapsedTimer since_tick;
    long long worst_ms = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (since_tick.isValid()) worst_ms = std::max(worst_ms, since_tick.elapsed() - 5);
        since_tick.restart();
    });

    const auto started = std::chrono::steady_clock::now();
    app.start_parsing();
    ticker.start();
    while (app.running || app.run_controller().active())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ticker.stop();

    const auto stored = app.project()->load_results(29630, "year");
    std::printf("values stored: %zu of %d, state %s\n", stored.size(), values,
                app.project()->get_meta("state", "").c_str());
    std::printf("wall time: %.1f s (%.0f values/s)\n", wall, stored.size() / wall);
    std::printf("fake Direct answering: %.1f s over %zu posts\n", fake.handler_seconds(),
                fake.forecast_post_count());
    std::printf("longest window stall: %lld ms\n", worst_ms);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
