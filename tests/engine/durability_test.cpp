// What a run writes and what it tells the window: an answer's values are in the file before
// they are counted or shown, states keep their order around a hand-off, a file that refuses a
// commit ends the run in "error" (also while the stop is raised) and its last lines still reach
// the file.
#include <chrono>
#include <thread>

#include "engine/run_fixture.h"

namespace tallyfern::test {
namespace {

constexpr const char* FULL = "database or disk is full";

// Reads the file whenever the run tells the window something: what it is told must be there.
class FileCheckingHost : public RecordingHost {
  public:
    explicit FileCheckingHost(const ProjectDB& db) : db_(db) {}
    int shown_before_stored = 0;
    int counted_before_stored = 0;
    int logged_before_stored = 0;
    std::vector<std::string> states_when_panel_shown;

    void result_stored(const std::string& keyword, Mode mode, const ResultRecord& record) override {
        if (db_.load_results(29630, "year").record(keyword, mode) != record) ++shown_before_stored;
        RecordingHost::result_stored(keyword, mode, record);
    }
    void set_progress(const RunProgress& p) override {
        if (p.done > rows_in_file()) ++counted_before_stored;
        RecordingHost::set_progress(p);
    }
    void log(const std::string& message, const std::string& level) override {
        // "Пачка завершена: OK n, ошибок m. Всего обработано d/t."
        const std::string done = "Всего обработано ";
        const auto at = message.find(done);
        if (message.starts_with("Пачка завершена") && at != std::string::npos &&
            std::stoll(message.substr(at + done.size())) > rows_in_file())
            ++counted_before_stored;
        bool in_file = false;
        for (const auto& row : db_.load_logs())
            in_file = in_file || (row.message == message && row.level == level);
        if (!in_file) ++logged_before_stored;
        RecordingHost::log(message, level);
    }
    void manual_check_waiting(bool waiting, const std::string& stage, int number) override {
        if (waiting) states_when_panel_shown.push_back(db_.get_meta("state", ""));
        RecordingHost::manual_check_waiting(waiting, stage, number);
    }

  private:
    long long rows_in_file() const {
        DbConnection con = db_.connect();
        DbStatement count = con.prepare("SELECT count(*) FROM results");
        count.step();
        return count.column_int(0);
    }
    const ProjectDB& db_;
};

class Durability : public RunFixture {
  protected:
    // The file refuses to store this keyword's value, as a full disk refuses the page it needs.
    void refuse_value_of(const std::string& keyword) {
        db->connect().exec(("CREATE TRIGGER refuse BEFORE INSERT ON results WHEN NEW.keyword = '" +
                            keyword + "' BEGIN SELECT RAISE(ABORT, '" + FULL + "'); END")
                               .c_str());
    }
    bool logged_in_file(const std::string& text) {
        for (const auto& row : db->load_logs())
            if (row.message.find(text) != std::string::npos) return true;
        return false;
    }
    // A whole run with this host.
    void run_with(RunHost& other, const std::string& kind = "pending") {
        const RunSettings s = settings_for(kind);
        RunEnvironment env = environment();
        RunEnvironment with_host{other,
                                 env.events,
                                 env.clock,
                                 env.project,
                                 env.keywords,
                                 env.launch_options,
                                 env.open_browser,
                                 env.make_site,
                                 env.profile_display,
                                 env.canceller};
        worker(s, with_host);
    }
};

TEST_F(Durability, AnAnswerTheFileRefusesIsNeitherCountedNorShownAndTheRunEndsInError) {
    keywords = numbered(100);
    input.adaptive_batch = false;
    input.batch_size = "50";
    // The second answer's 23rd value cannot be stored.
    refuse_value_of("запрос 73");
    run();

    EXPECT_EQ(state(), "error");
    EXPECT_NE(db->get_meta("last_error", "").find(FULL), std::string::npos);
    // The first answer is in the file whole, the second not at all; the window shows and
    // counts exactly that.
    EXPECT_EQ(db->load_results(29630, "year").size(), 50u);
    EXPECT_EQ(host.stored.size(), 50u);
    ASSERT_FALSE(host.progress.empty());
    for (const auto& p : host.progress) EXPECT_LE(p.done, 50);
    EXPECT_EQ(host.progress.back().done, 50);
    EXPECT_EQ(host.count("Пачка завершена: OK 50, ошибок 0. Всего обработано 50/100."), 1);
    EXPECT_EQ(host.count("Пачка завершена"), 1);
    // A refused answer is not asked of Direct again.
    EXPECT_EQ(site.requests.size(), 2u);
    // The run's last lines reach the file, which still takes them.
    EXPECT_TRUE(logged_in_file("КРИТИЧЕСКАЯ ОШИБКА: "));
    EXPECT_TRUE(logged_in_file("Трассировка:"));
    EXPECT_TRUE(logged_in_file("Пачка завершена: OK 50"));
    EXPECT_EQ(last_metrics()["error"].get<std::string>().find("Не удалось записать в проект"), 0u);
    EXPECT_EQ(host.ended, 1);
    EXPECT_EQ(closes, 1);
}

TEST_F(Durability, WhatTheWindowIsToldIsAlreadyInTheFile) {
    keywords = numbered(450);
    site.never_answered = {make_mode_query(keywords[7], "exact")};
    FileCheckingHost checking(*db);
    run_with(checking);
    EXPECT_EQ(checking.shown_before_stored, 0);
    EXPECT_EQ(checking.counted_before_stored, 0);
    EXPECT_EQ(checking.logged_before_stored, 0);
    EXPECT_EQ(checking.stored.size(), 450u);
    EXPECT_EQ(checking.progress.back().done, 450);
    EXPECT_EQ(db->get_meta("state", ""), "partial_with_errors") << db->get_meta("last_error", "");
}

TEST_F(Durability, AHandOffsStateIsNeverFollowedByAnEarlierRunning) {
    keywords = numbered(300);
    // Every state the run writes, in the order the file takes them.
    db->connect().exec(
        "CREATE TABLE state_writes (state TEXT); CREATE TRIGGER state_written AFTER INSERT ON "
        "meta WHEN NEW.key = 'state' BEGIN INSERT INTO state_writes VALUES (NEW.value); END");
    // The first answer is whole; the second request meets a CAPTCHA.
    site.events = {{SiteEvent::Drop}, {SiteEvent::Captcha}};
    FileCheckingHost checking(*db);
    std::vector<std::string> states_while_waiting;
    clock.on_wait = [&](double, Event* wake) {
        if (wake != &resume) return;
        // The user takes a while: whatever the run wrote before has had time to land.
        for (int i = 0; i < 10; ++i) {
            states_while_waiting.push_back(db->get_meta("state", ""));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        resume.set();
    };
    run_with(checking);
    EXPECT_EQ(checking.states_when_panel_shown,
              std::vector<std::string>{"waiting_manual_challenge"});
    ASSERT_FALSE(states_while_waiting.empty());
    for (const auto& s : states_while_waiting) EXPECT_EQ(s, "waiting_manual_challenge");
    EXPECT_EQ(db->get_meta("state", ""), "complete");
    EXPECT_EQ(checking.counted_before_stored, 0);

    std::vector<std::string> writes;
    DbConnection con = db->connect();
    DbStatement select = con.prepare("SELECT state FROM state_writes ORDER BY rowid");
    while (select.step()) writes.push_back(select.column_text(0));
    // The first batch's "running" goes in with its log line, before the request; then the
    // hand-off, the passed check, the next batch and the end.
    const std::vector<std::string> expected = {"running", "waiting_manual_challenge", "running",
                                               "running", "complete"};
    EXPECT_EQ(writes, expected);
    std::optional<ProjectState> previous = ProjectState::Running;
    for (const auto& w : writes) {
        const auto state = state_from_name(w);
        ASSERT_TRUE(state) << w;
        EXPECT_TRUE(state_transition_allowed(previous, *state)) << w;
        previous = state;
    }
}

TEST_F(Durability, OnlyABrowserCallCutShortByTheStopIsTheStop) {
    enum Fault { RefusedCommit, UnreadableResults, CancelledPost };
    struct Case {
        const char* name;
        Fault fault;  // met while the stop is raised
        const char* state;
        const char* last_error;  // part of it; "" when none is stored
    };
    const Case cases[] = {
        {"the answer's commit is refused as the stop is pressed", RefusedCommit, "error", FULL},
        {"the stored results cannot be read with the stop raised", UnreadableResults, "error",
         "no such column"},
        {"the forecast post is cancelled by the stop", CancelledPost, "paused", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        db = std::make_shared<ProjectDB>(d / "p.tfproj");
        host = RecordingHost{};
        stop.clear();
        keywords = numbered(3);
        const RunSettings s = settings_for("pending");
        switch (c.fault) {
            case RefusedCommit:
                refuse_value_of("запрос 1");
                site.before_request = [this](const std::vector<std::string>&) { stop.set(); };
                break;
            case UnreadableResults:
                stop.set();
                db->connect().exec("DROP TABLE results; CREATE TABLE results (x)");
                site.before_request = nullptr;
                break;
            case CancelledPost:
                site.before_request = [this](const std::vector<std::string>&) {
                    stop.set();
                    throw PageCancelled("Target page, context or browser has been closed");
                };
                break;
        }
        RunEnvironment env = environment();
        worker(s, env);
        EXPECT_EQ(state(), c.state);
        const std::string last_error = db->get_meta("last_error", "");
        if (*c.last_error) {
            EXPECT_NE(last_error.find(c.last_error), std::string::npos) << last_error;
            EXPECT_TRUE(logged_in_file("КРИТИЧЕСКАЯ ОШИБКА: "));
            EXPECT_TRUE(db->get_meta("paused_at", "").empty());
        } else {
            EXPECT_EQ(last_error, "");
            EXPECT_FALSE(db->get_meta("paused_at", "").empty());
        }
        EXPECT_TRUE(host.stored.empty());
        EXPECT_EQ(host.ended, 1);
    }
}

}  // namespace
}  // namespace tallyfern::test
