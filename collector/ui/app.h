// The collector's main window: its panels, the handlers of everything the user does, and the
// plumbing background work uses to reach the GUI thread.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/core/background_task.h"
#include "collector/core/json_text.h"
#include "collector/core/project_db.h"
#include "collector/core/settings.h"
#include "collector/engine/engine.h"
#include "collector/engine/run_start.h"
#include "collector/export/export.h"
#include "collector/remote/check_in.h"
#include "collector/remote/legal.h"
#include "collector/remote/manifest.h"
#include "collector/session/project_session.h"
#include "collector/session/run_session.h"
#include "collector/session/start_plan.h"
#include "collector/ui/attention.h"
#include "collector/ui/dialogs.h"
#include "collector/ui/panels.h"
#include "collector/ui/ui_util.h"

class QUrl;

namespace tallyfern {

class AccountToolHost;
class BackgroundWork;

// The window's first size on a screen with this much room: 1320x900 less the frame where the
// screen is smaller, never below the window's minimum.
QSize first_window_size(const QSize& available, const QSize& minimum);

// What the window is made of besides its widgets; tests replace the pieces.
struct WindowSeams {
    // Ends the window: hides it and leaves the event loop.
    std::function<void()> destroy_window;
    // Opens a folder or an address with the desktop.
    std::function<void(const QUrl&)> open_url;
    // Thread bodies of the three account tools.
    std::function<void(AccountToolHost&)> account_browser_tool;
    std::function<void(AccountToolHost&)> logout_tool;
    std::function<void(AccountToolHost&)> reset_profile_tool;
    // The check-in's client, made on the check's thread.
    std::function<std::unique_ptr<HttpClient>()> make_remote_http_client = &make_http_client;
    // The sound and the flashing of a manual check.
    std::unique_ptr<Attention> attention = make_platform_attention();
    // A list of at least this many jobs is counted and planned on the planner's thread.
    std::size_t plan_in_background_from = 200'000;
};

// How far the legal notice has got: it waits a while for the first check, and comes again when
// a newer one arrived while it was on screen.
struct LegalNoticeProgress {
    int wait_retries = 0;
    bool dialog_open = false;
    bool retry_after_close = false;
};

// The main window. It holds no domain state of its own: the project session has the file, the
// list and the results, the run session the run's events, flags and thread, the remote view what
// the remote control said, and BackgroundWork every other thread. The panels own the widgets; App wires them to the handlers below and
// tells them what to show. Background threads never touch a widget: they go through ui(),
// log(), set_status(), set_progress() and set_controls_running(), which post to the GUI thread
// in posting order.
class App : public QWidget {
    Q_OBJECT
  public:
    // dialogs: the boxes and file dialogs to use; QtDialogs when null.
    explicit App(std::unique_ptr<Dialogs> dialogs = nullptr, QWidget* parent = nullptr);
    ~App() override;

    // ---- what the window works with
    ProjectSession& project_session() { return project_; }
    const ProjectSession& project_session() const { return project_; }
    RunSession& run_session();
    const RunSession& run_session() const;
    WindowSeams& seams() { return seams_; }
    const RemoteView& remote() const { return remote_; }
    Dialogs& dialogs() { return *dialogs_; }
    // The open project's file; may be read from any thread (log lines are stored on the
    // caller's).
    std::shared_ptr<ProjectDB> project() const { return project_.db(); }
    bool project_open() const { return project_.is_open(); }
    bool running() const;
    bool account_browser_active() const { return account_browser_active_; }

    // ---- plumbing (any thread unless noted)
    // Queues fn on the GUI thread; posted calls run in posting order.
    void ui(std::function<void()> fn);
    void log(const std::string& message, const std::string& level = "INFO");
    // The log view only, for lines their sender stores itself (a run's). Any thread.
    void show_log(const std::string& message, const std::string& level);
    void set_status(const std::string& message);
    void set_progress(const RunProgress& progress);
    void set_progress(long long done, long long total, long long errors = 0,
                      long long batch_phrases = 0, long long batch_chars = 0);
    void set_controls_running(bool is_running);
    void clear_log_view();                          // GUI thread
    void append_log_view(const std::string& line);  // GUI thread
    void open_data_folder();                        // GUI thread
    void on_close();                                // GUI thread
    bool destroyed() const { return destroyed_; }
    // The progress bar's value as a percentage.
    double progress_value() const;

    // ---- settings
    std::vector<Mode> selected_modes() const;
    SettingsInput settings_input() const;
    Json current_settings(bool require_modes = true) const;  // throws SettingsError
    void apply_settings(const Json& settings);

    // ---- keyword list and table
    void paste_clipboard();
    void load_file();
    // Gives the open project's write error, "" when stored (or there is no project); the
    // phrases stay in the window either way and the next save writes them.
    std::string add_keywords(const std::vector<std::string>& phrases);
    struct AddOutcome {
        std::size_t read = 0;     // phrases read (duplicates kept)
        std::size_t added = 0;    // new in the list
        std::size_t skipped = 0;  // repeats within the phrases or already listed
        std::string not_stored;   // the project's write error
        std::string read_error;   // the reading failed; nothing was added
    };
    // add_keywords for a large list: reading (`read`, which may throw with the box text),
    // de-duplication, the project write and the new list are made on the loader's thread; the
    // window swaps the list in at once and then calls `done`.
    void add_keywords_in_background(std::function<std::vector<std::string>()> read,
                                    std::function<void(const AddOutcome&)> done);
    void clear_keywords();
    void delete_selected();
    void rebuild_table();
    void reload_results_for_current_settings();
    void refresh_all_rows();
    void refresh_row(const std::string& keyword);
    void set_result_ui(const std::string& keyword, Mode mode, const ResultRecord& record);
    void mark_working_ui(const std::vector<std::string>& keywords, Mode mode);
    // Unfinished and failed jobs of the selected modes; kept until the list, the results or
    // the modes change, so a run's end or a button update does not walk a million rows twice.
    RunCounts run_counts();
    long long pending_jobs_count();
    long long error_jobs_count();
    void update_resume_state();

    // ---- several regions
    // The regions of the region field (its first region alone when the text is not a list).
    std::vector<long long> listed_regions() const;
    bool several_regions() const { return listed_regions().size() > 1; }
    // The region whose figures the table shows: the chooser's with several, else the first.
    long long shown_region(const Json& settings) const;
    // Fills the chooser from the field and shows it only for several regions; `first` selects
    // the first region (a project just opened).
    void sync_region_chooser(bool first = false);
    void region_started_ui(long long region);

    // ---- projects
    void load_last_project_hint();
    bool ensure_project();
    void new_project();
    bool save_project_as();
    void save_project();
    void persist_project_state();  // throws on failure
    // Reads the chosen project on the loader's thread; the window takes it over in one step.
    void open_project();
    // Whether a project is being read; blocks until it is read and shown (tests).
    bool loading() const { return loading_; }
    void wait_for_loading();
    void update_project_label();
    void load_project_logs();
    void show_run_history();
    // The suggested file name of the save dialog (with ".tfproj").
    QString default_project_file_name() const;
    // The last run history window.
    QWidget* run_history_window() const { return run_history_window_; }

    // ---- account tools
    void show_yandex_account_dialog();
    void open_yandex_account_browser(QWidget* dialog = nullptr);
    void logout_yandex_session(QWidget* dialog = nullptr);
    void reset_chromium_profile(QWidget* dialog = nullptr);
    // A tool's thread has ended (any thread).
    void account_tool_finished();
    // The account dialog while it is open.
    QDialog* account_dialog() const { return account_dialog_; }

    // ---- run control and the manual hand-off
    // Starts a run. A list of more jobs than `plan_in_background_from` is planned on the
    // planner's thread, with the window held as while loading; the run starts when it is done.
    void _start(const std::string& kind = "pending");
    void start_parsing();
    void stop();
    void resume_parsing();
    void retry_errors();
    void test_parsing();
    void request_show_browser();
    void manual_challenge_completed();
    // The panel: the flag at once on the calling thread, widgets on the GUI thread.
    void set_manual_challenge_waiting(bool waiting, const std::string& stage = "", int number = 0);
    void notify_manual_challenge();                          // any thread
    void manual_check_not_ready(const std::string& detail);  // GUI thread
    // The posted end of a run: controls back, results reloaded, buttons recalculated.
    void run_finished();  // GUI thread

    // ---- export
    void export_xlsx();
    void export_diagnostics();
    // Whether an export is being written; blocks until it has ended (tests).
    bool export_busy() const;
    void wait_for_export();

    // ---- remote control and legal notice
    void show_remote_news();
    void show_legal_notice();
    // Starts a check on a thread of its own; a forced one asks even when the cache is fresh.
    void start_remote_control_check(bool force = false);
    void maybe_show_legal_notice();
    // Whether new collection is allowed; shows its own warning when it is not.
    bool _remote_gate_ok();
    void open_maker_site();
    void _remote_control_worker(bool force);  // the check thread
    void _finish_remote_control_check(const Json& manifest);
    void _apply_remote_manifest(const Json& manifest);
    void _show_remote_popups_if_needed();
    std::vector<std::string> _seen_remote_ids() const;
    void _mark_remote_seen(const std::string& item_id);
    LegalPayload _current_legal_payload() const;
    const LegalNoticeProgress& legal_notice() const { return legal_notice_; }
    // The news window opened last (several may be open at once).
    QWidget* news_window() const { return news_window_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build_window();
    // The first size and place: 1320x900 where the screen has room, centred on it.
    void fit_first_size();
    void wire_panels();
    void set_progress_value(double pct);
    // The ticked modes as the table shows them.
    void show_ticked_modes();
    // The run reports another region than the table shows.
    bool shows_other_region() const;
    // The common start of an account tool (after its confirmation).
    void start_account_tool(QWidget* dialog, const std::function<void(AccountToolHost&)>& body,
                            const char* box_title, const char* status, const char* log_line);
    // Runs a handler; an error escaping it is dropped instead of unwinding through Qt.
    void guarded(const std::function<void()>& handler);
    // Connects a panel's signal to a handler, guarded.
    template <class Sender, class Signal>
    void wire(Sender* sender, Signal signal, std::function<void()> handler) {
        connect(sender, signal, this, [this, handler = std::move(handler)] { guarded(handler); });
    }
    void install_account_tools();
    void launch_run(const std::string& kind, const Json& settings, PreparedRun prepared);
    // The window's side of a start planned on the planner: takes the results and counts in,
    // lets go of the window, then launches the run or shows why it cannot.
    BackgroundTask::Completion take_planned_start(const StartBasis& basis, Json settings,
                                                  PlannedStart planned);
    // Starts the planning with the window held; a busy planner leaves the window as it was.
    void start_planning(std::function<BackgroundTask::Completion(std::stop_token)> job);
    // Whether the kept counts hold for the list, the results and the ticked modes as they are.
    bool counts_current() const;
    // Makes the counts on the planner, the window held as while loading; false if it is busy.
    bool count_in_background();
    // Whether a list of this many jobs per keyword is counted and planned on the planner.
    bool large_list(std::size_t mode_count) const;

    // ---- export
    // Starts a prepared export on the export thread with the progress bar following it; its
    // outcome comes back through ui(). False when an export is still under way (nothing
    // started).
    [[nodiscard]] bool run_export(std::function<void(const ExportControl&)> write,
                                  std::function<void()> on_success, QString failure_title);
    // ---- loading
    void set_loading(bool on, const QString& status = QStringLiteral("Открываю проект…"));
    void apply_loaded_project(LoadedProject& loaded);
    // Frees a replaced list off the window's thread.
    void retire(std::shared_ptr<LoadedProject> old);
    // The log line of a background job refused because the last one is still handing over.
    static constexpr const char* BUSY_REFUSAL =
        "Предыдущая операция ещё не завершена, действие не выполнено. Повторите его.";

    // ---- closing
    // Asks about a run or an export under way; false: the window stays.
    bool confirm_close();

    std::unique_ptr<Dialogs> dialogs_;
    WindowSeams seams_;
    ProjectSession project_;
    RemoteView remote_;
    std::atomic<bool> account_browser_active_{false};
    std::shared_ptr<AccountToolHost> account_host_;
    bool destroyed_ = false;

    bool loading_ = false;
    QString status_before_loading_;
    double progress_before_loading_ = 0.0;
    // The control that had the keyboard (usually the button that started the loading, which is
    // disabled meanwhile and would leave the focus with whatever Qt passed it on to).
    QPointer<QWidget> focus_before_loading_;

    // The user has answered the closing questions; the window closes once it may.
    bool close_confirmed_ = false;
    // They chose to wait for the export: its end closes the window.
    bool close_after_export_ = false;

    LegalNoticeProgress legal_notice_;

    // The panels (children of the window, deleted with it).
    HeaderBar* header_ = nullptr;
    Toolbar* toolbar_ = nullptr;
    ParametersPanel* params_ = nullptr;
    KeywordTablePanel* table_ = nullptr;
    RunRow* run_row_ = nullptr;
    HandOffPanel* hand_off_ = nullptr;
    ProgressPanel* progress_ = nullptr;
    LogPanel* log_ = nullptr;
    Footer* footer_ = nullptr;
    QPointer<QDialog> account_dialog_;
    QPointer<QWidget> run_history_window_;
    QPointer<QWidget> news_window_;

    // Every thread the window starts. Kept last so it is destroyed first, though ~App ends it
    // before anything else: the threads report to everything above.
    std::unique_ptr<BackgroundWork> work_;
};

}  // namespace tallyfern
