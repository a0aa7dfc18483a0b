// A collection run in a process of its own, for the crash tests and the soak script: the
// collector's engine with its writer thread, the real driver and Chromium (headless, so no
// display is needed), a real project file and the host settings from the environment (the
// stand-in). What the window would be told arrives on standard output, one flushed line each:
//   STORED <keyword> <mode> <status> <value>   after the value's transaction has committed
//   LOG <level> <message>
//   HANDOFF                                    the manual-check panel would show
//   ENDED                                      the run is over (browser closed, writer joined)
// Fields are separated by tabs. Arguments: <project> <run kind> <keyword count> <batch delay>
// [<chromium>]. A new project gets the keywords "фраза 1" ... "фраза N".
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "collector/browser/profile.h"
#include "collector/core/config.h"
#include "collector/engine/engine.h"
#include "collector/engine/run_start.h"

namespace tallyfern {
namespace {

class PrintingHost : public RunHost {
  public:
    void log(const std::string& message, const std::string& level) override {
        line("LOG\t" + level + "\t" + message);
    }
    void set_status(const std::string& message) override { line("STATUS\t" + message); }
    void set_progress(const RunProgress&) override {}
    void result_stored(const std::string& keyword, Mode mode, const ResultRecord& record) override {
        line("STORED\t" + keyword + "\t" + std::string(mode_name(mode)) + "\t" +
             std::string(status_name(record.status)) + "\t" +
             (record.value ? std::to_string(*record.value) : ""));
    }
    void keywords_working(const std::vector<std::string>& keywords, Mode) override {
        line("BATCH\t" + std::to_string(keywords.size()));
    }
    void manual_check_waiting(bool waiting, const std::string&, int) override {
        if (waiting) line("HANDOFF");
    }
    void manual_check_not_ready(const std::string&) override {}
    void alert_user() override {}
    void run_ended() override { line("ENDED"); }

  private:
    void line(std::string text) {
        for (auto& c : text)
            if (c == '\n') c = ' ';
        text += '\n';
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    std::mutex mutex_;
};

}  // namespace
}  // namespace tallyfern

int main(int argc, char** argv) {
    using namespace tallyfern;
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: crash_run_child <project> <kind> <keywords> <delay> [chromium]\n");
        return 2;
    }
    const std::string kind = argv[2];
    const int count = std::atoi(argv[3]);
    const double delay = std::atof(argv[4]);
    const std::string chromium = argc > 5 ? argv[5] : "/usr/bin/chromium";
    ensure_app_dirs();
    auto db = std::make_shared<ProjectDB>(argv[1]);
    auto keywords = db->load_keywords();
    if (keywords.empty()) {
        for (int i = 1; i <= count; ++i) keywords.push_back("фраза " + std::to_string(i));
        db->replace_keywords(keywords);
    }
    Json settings = Json::object();
    settings["region_id"] = 29630;
    settings["period"] = "year";
    settings["period_label"] = "Год";
    settings["modes"] = Json::array({"exact", "base"});
    settings["batch_size"] = 50;
    settings["adaptive_batch"] = false;
    settings["batch_delay"] = delay;
    settings["challenge_cooldown"] = 0;
    const std::vector<Mode> modes{Mode::Exact, Mode::Base};
    const RunPlan plan = plan_run(kind, keywords, modes, db->load_results(29630, "year"));
    const std::string run_id = make_run_id();
    db->set_meta("settings", settings);
    db->set_meta("state", "running");
    db->set_meta("last_run_id", run_id);

    PrintingHost host;
    Event stop, manual_resume, show_browser;
    SystemClock clock;
    SessionCanceller canceller;
    RunEnvironment env{host,
                       RunEvents{stop, manual_resume, show_browser},
                       clock,
                       db,
                       std::make_shared<const std::vector<std::string>>(keywords),
                       [chromium] {
                           LaunchOptions options = run_launch_options(profile_dir(), chromium);
                           options.headless = true;
                           return options;
                       },
                       launch_browser_session,
                       page_forecast_site,
                       profile_path_display(),
                       &canceller};
    worker(RunSettings::from_json(make_worker_settings(settings, run_id, kind, plan.target)), env);
    return 0;
}
