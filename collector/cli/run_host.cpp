/*
 * Formats a run's progress as one status line and writes it to standard error together with log
 * lines, while a second object stores the run's reports for another thread to pick up. Log lines
 * and progress go through ProgressPrinter, whose mutex keeps the two from mixing. Check reports,
 * the status and the end of the run stay in CommandRunHost under a separate mutex. Its loop sleeps
 * in wait_for_end, then empties the stored reports with the take_ methods and asks ended().
 */
#include "collector/cli/run_host.h"

#include <fmt/format.h>

#include <cmath>

#include "collector/cli/console.h"
#include "collector/core/timestamps.h"

namespace tallyfern {

namespace {

// Rounds once, before choosing the unit, so 59.7 s becomes "1 мин 0 с" and not "60 с". 5430 s
// gives 5430 % 3600 / 60 = 30, hence "1 ч 30 мин".
std::string duration_text(double seconds) {
    const long long s = std::llround(seconds);
    if (s >= 3600) return fmt::format("{} ч {} мин", s / 3600, s % 3600 / 60);
    if (s >= 60) return fmt::format("{} мин {} с", s / 60, s % 60);
    return fmt::format("{} с", s);
}

}  // namespace

std::string progress_text(const RunProgress& p, double elapsed) {
    const double percent =
        p.total > 0 ? 100.0 * static_cast<double>(p.done) / static_cast<double>(p.total) : 0.0;
    std::string text = fmt::format("Готово {}/{} ({:.0f}%)", p.done, p.total, percent);
    // The rate is the average since the start, not a recent one: 120 done in 85 s is about 84.7 a
    // minute, which leaves 120 * 60 / 84.7 = 85 s for 120 more.
    const double per_minute = elapsed > 0 ? static_cast<double>(p.done) * 60.0 / elapsed : 0.0;
    text += fmt::format(" | {:.0f} знач./мин", per_minute);
    // A zero rate would divide by zero below, and with nothing left there is no time to estimate;
    // both get a dash.
    if (per_minute > 0 && p.total > p.done) {
        text += " | осталось ~" +
                duration_text(static_cast<double>(p.total - p.done) * 60.0 / per_minute);
    } else {
        text += " | осталось —";
    }
    text += fmt::format(" | ошибок {} | CAPTCHA {}", p.errors, p.captcha_events);
    if (p.batch_phrases > 0) {
        text += fmt::format(" | пачка {} фраз / {} симв.", p.batch_phrases, p.batch_chars);
    } else if (p.last_attempt_phrases > 0) {
        // Between batches: the last one asked.
        text += fmt::format(" | пачка {} фраз / {} симв. (пауза)", p.last_attempt_phrases,
                            p.last_attempt_chars);
    } else {
        text += " | пачка —";
    }
    return text;
}

ProgressPrinter::ProgressPrinter(bool terminal)
    : terminal_(terminal), started_(std::chrono::steady_clock::now()) {}

void ProgressPrinter::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    // "\r" and "erase line": the progress line makes room and comes back under the new line.
    console::err((terminal_ && shown_ ? "\r\033[K" : "") + text + "\n");
    // The newline has left the cursor on an empty row; draw_locked sets the flag again if there is
    // progress to show.
    shown_ = false;
    if (terminal_) draw_locked(true);
}

void ProgressPrinter::update(const RunProgress& progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
    draw_locked(false);
}

void ProgressPrinter::redraw() {
    std::lock_guard lock(mutex_);
    if (terminal_) draw_locked(false);
}

void ProgressPrinter::finish() {
    std::lock_guard lock(mutex_);
    if (!progress_) return;
    if (terminal_) {
        if (shown_) console::err("\n");
    } else if (progress_->done != last_plain_done_) {
        // Forced, so a last count held back by the 5 s limit still reaches the log.
        draw_locked(true);
    }
    shown_ = false;
}

void ProgressPrinter::draw_locked(bool force) {
    if (!progress_) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const std::string text = progress_text(*progress_, elapsed);
    if (terminal_) {
        console::err("\r\033[K" + text);
        shown_ = true;
        return;
    }
    // Elsewhere (a log file, a pipe) a plain line when there is news, at most every 5 s.
    if (!force && (progress_->done == last_plain_done_ ||
                   (last_plain_done_ >= 0 && now - last_plain_ < std::chrono::seconds(5))))
        return;
    // last_plain_done_ starts at -1, so the first update prints at once, even with 0 done. After a
    // line at 10 done, 12 done 3 s later is skipped and 15 done at 6 s is printed.
    console::err("[" + ts() + "] PROGRESS: " + text + "\n");
    last_plain_ = now;
    last_plain_done_ = progress_->done;
}

void CommandRunHost::log(const std::string& message, const std::string& level) {
    printer_.line("[" + ts() + "] " + level + ": " + message);
}

void CommandRunHost::set_status(const std::string& message) {
    std::lock_guard lock(mutex_);
    status_ = message;
}

void CommandRunHost::set_progress(const RunProgress& progress) {
    printer_.update(progress);
}

void CommandRunHost::manual_check_waiting(bool waiting, const std::string& stage, int number) {
    std::lock_guard lock(mutex_);
    // Overwrites a report not yet taken, so the loop sees the newest state, not each change.
    manual_ = ManualCheck{waiting, stage, number};
    changed_.notify_all();
}

void CommandRunHost::manual_check_not_ready(const std::string& detail) {
    std::lock_guard lock(mutex_);
    not_ready_ = detail;
    changed_.notify_all();
}

void CommandRunHost::alert_user() {
    if (console::err_is_terminal()) console::err("\a");
}

void CommandRunHost::run_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<CommandRunHost::ManualCheck> CommandRunHost::take_manual_check() {
    std::lock_guard lock(mutex_);
    // Reads and clears under one lock, so a report is handed over once.
    return std::exchange(manual_, std::nullopt);
}

std::optional<std::string> CommandRunHost::take_not_ready() {
    std::lock_guard lock(mutex_);
    return std::exchange(not_ready_, std::nullopt);
}

bool CommandRunHost::ended() {
    std::lock_guard lock(mutex_);
    return ended_;
}

void CommandRunHost::wait_for_end(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    // Also returns early for an untaken report, so the caller must take it or the next wait ends
    // at once. The predicate catches reports made before the wait began.
    changed_.wait_for(lock, at_most, [this] { return ended_ || manual_ || not_ready_; });
}

std::string CommandRunHost::last_status() {
    std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace tallyfern
