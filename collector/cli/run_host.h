// A run as a command shows it: the run's log lines on standard error with their level, and the
// progress as one line redrawn in place on a terminal or as a plain line now and then elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "collector/engine/engine.h"

namespace tallyfern {

// "Готово 120/240 (50%) | 85 знач./мин | осталось ~1 мин 25 с | ошибок 0 | CAPTCHA 0 | пачка 50"
// for the run's progress, `elapsed` seconds after its start.
std::string progress_text(const RunProgress& progress, double elapsed);

class ProgressPrinter {
  public:
    explicit ProgressPrinter(bool terminal);
    // A log line: on a terminal the progress line is cleared for it and drawn again below.
    void line(const std::string& text);
    void update(const RunProgress& progress);
    // Draws the line again (its rate and time left move on even without news).
    void redraw();
    // The last progress stays on screen as an ordinary line.
    void finish();

  private:
    void draw_locked(bool force);
    std::mutex mutex_;
    const bool terminal_;
    const std::chrono::steady_clock::time_point started_;
    std::optional<RunProgress> progress_;
    bool shown_ = false;  // a progress line is on the terminal's last row
    std::chrono::steady_clock::time_point last_plain_{};
    long long last_plain_done_ = -1;
};

// Collects what the run reports for the command's loop, which runs on the main thread.
class CommandRunHost : public RunHost {
  public:
    explicit CommandRunHost(ProgressPrinter& printer) : printer_(printer) {}

    void log(const std::string& message, const std::string& level) override;
    void set_status(const std::string& message) override;
    void set_progress(const RunProgress& progress) override;
    void result_stored(const std::string&, Mode, const ResultRecord&) override {}
    void keywords_working(const std::vector<std::string>&, Mode) override {}
    void manual_check_waiting(bool waiting, const std::string& stage, int number) override;
    void manual_check_not_ready(const std::string& detail) override;
    void alert_user() override;
    void run_ended() override;

    struct ManualCheck {
        bool waiting = false;
        std::string stage;
        int number = 0;
    };
    // The latest change of the manual check since the last call, if any.
    std::optional<ManualCheck> take_manual_check();
    std::optional<std::string> take_not_ready();
    bool ended();
    void wait_for_end(std::chrono::milliseconds at_most);
    std::string last_status();

  private:
    ProgressPrinter& printer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::optional<ManualCheck> manual_;
    std::optional<std::string> not_ready_;
    std::string status_;
};

}  // namespace tallyfern
