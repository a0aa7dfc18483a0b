// The collector's single controller and main window. App owns every piece of state of the
// running collector: the open project, the keyword list, the results on display, the run's
// flags and events and what the remote check learned. Background threads never touch a widget;
// they go through ui(), log(), set_status(), set_progress() and set_controls_running(), which
// post to the GUI thread in posting order.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/core/background_task.h"
#include "collector/core/json_text.h"
#include "collector/core/keyword_index.h"
#include "collector/core/project_db.h"
#include "collector/core/settings.h"
#include "collector/engine/engine.h"
#include "collector/engine/event.h"
#include "collector/engine/run_start.h"
#include "collector/export/export.h"
#include "collector/remote/check_in.h"
#include "collector/remote/legal.h"
#include "collector/session/list_cache.h"
#include "collector/session/project_lock.h"
#include "collector/session/run_session.h"
#include "collector/ui/attention.h"
#include "collector/ui/dialogs.h"
#include "collector/ui/results_model.h"
#include "collector/ui/ui_util.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTreeWidget;
class QUrl;
class QVBoxLayout;

namespace tallyfern {

class AccountToolHost;
class BackgroundWork;
class RunController;
class KeywordTableModel;
class LinkLabel;
struct LoadedProject;

// The window's first size on a screen with this much room: 1320x900 less the frame where the
// screen is smaller, never below the window's minimum.
QSize first_window_size(const QSize& available, const QSize& minimum);

class App : public QWidget {
    Q_OBJECT
  public:
    // dialogs: the boxes and file dialogs to use; QtDialogs when null.
    explicit App(std::unique_ptr<Dialogs> dialogs = nullptr, QWidget* parent = nullptr);
    ~App() override;

    // ---- state (the controller's fields) ----
    Event stop_event;
    Event manual_resume_event;
    Event show_browser_event;
    std::atomic<bool> waiting_manual_challenge{false};
    std::atomic<double> active_batch_delay{1.0};
    std::atomic<double> active_challenge_cooldown{30.0};
    std::atomic<bool> running{false};
    std::atomic<bool> account_browser_active{false};
    std::atomic<double> last_started_at{0.0};

    std::optional<std::filesystem::path> project_path;
    std::vector<std::string> keywords;
    ResultMap results;
    KeywordIndex keyword_to_iid;
    // (region, period) of the in-memory results while no project is open.
    std::optional<std::pair<long long, std::string>> _memory_sig;
    // The project file whose stored results (of _memory_sig) `results` holds: read from it and
    // kept in step since, as every stored value and deletion reaches both. None: not known.
    std::optional<std::filesystem::path> results_from_;

    Json remote_manifest = Json::object();
    std::atomic<bool> remote_collection_allowed{true};
    std::string remote_status = "normal";
    std::string remote_notice_text;
    bool remote_check_finished = false;
    int legal_notice_wait_retries = 0;
    bool legal_notice_dialog_open = false;
    bool legal_notice_retry_after_close = false;

    // The open project; may be read from any thread (log lines are stored on the caller's).
    std::shared_ptr<ProjectDB> project() const;
    void set_project(std::shared_ptr<ProjectDB> project);
    bool project_open() const { return project() != nullptr && project_path.has_value(); }

    QWidget* root() { return this; }
    Dialogs& dialogs() { return *dialogs_; }

    // ---- plumbing (any thread unless noted) ----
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
    // Ends the window: hides it and leaves the event loop (replaceable for tests).
    std::function<void()> destroy_window;
    bool destroyed() const { return destroyed_; }
    // Opens a folder or an address with the desktop (replaceable for tests).
    std::function<void(const QUrl&)> open_url;

    // ---- settings ----
    std::vector<Mode> selected_modes() const;
    SettingsInput settings_input() const;
    Json current_settings(bool require_modes = true) const;  // throws SettingsError
    void apply_settings(const Json& settings);

    // ---- keyword list and table ----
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
    // keyword_to_iid from the keyword list.
    void index_keywords();
    void rebuild_table();
    void reload_results_for_current_settings();
    void refresh_all_rows();
    // First and last row on screen ({0, -1} when none).
    std::pair<int, int> visible_rows() const;
    void refresh_row(const std::string& keyword);
    void set_result_ui(const std::string& keyword, Mode mode, const ResultRecord& record);
    void mark_working_ui(const std::vector<std::string>& keywords, Mode mode);
    // Unfinished and failed jobs of the selected modes; kept until the list, the results or
    // the modes change, so a run's end or a button update does not walk a million rows twice.
    RunCounts run_counts() const;
    long long pending_jobs_count() const;
    long long error_jobs_count() const;
    // The keyword list or the results changed: counts made before are stale.
    void table_changed();
    void update_resume_state();

    // ---- several regions ----
    // The regions of the region field (its first region alone when the text is not a list).
    std::vector<long long> listed_regions() const;
    // Whether the field lists more than one region.
    bool several_regions() const { return listed_regions().size() > 1; }
    // The region whose figures the table shows: the chooser's with several, else the first.
    long long shown_region(const Json& settings) const;
    // Fills the chooser from the field and shows it only for several regions; `first` selects
    // the first region (a project just opened).
    void sync_region_chooser(bool first = false);
    // The counts of a run over every listed region: the shown one from `shown`, the others read
    // from the project (every job pending where there is none). Any thread.
    static RunCounts count_over_regions(const JobList& jobs, const std::vector<Mode>& modes,
                                        const std::vector<long long>& regions, long long shown_id,
                                        const ResultMap& shown, const std::string& period,
                                        const std::shared_ptr<ProjectDB>& db);
    void region_started_ui(long long region);
    void build_region_chooser(QVBoxLayout* box);
    // _start for several regions: planned on the planner over every region's results.
    void start_over_regions(const std::string& kind, const Json& settings,
                            const std::vector<Mode>& modes, const std::vector<long long>& regions);

    // ---- projects ----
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

    // ---- account tools ----
    void show_yandex_account_dialog();
    void open_yandex_account_browser(QWidget* dialog = nullptr);
    void logout_yandex_session(QWidget* dialog = nullptr);
    void reset_chromium_profile(QWidget* dialog = nullptr);
    // Thread bodies of the three tools; replaceable so tests need no browser.
    std::function<void(AccountToolHost&)> account_browser_tool;
    std::function<void(AccountToolHost&)> logout_tool;
    std::function<void(AccountToolHost&)> reset_profile_tool;

    // ---- run control and the manual hand-off (app_run.cpp) ----
    // Starts a run. A list of more jobs than `plan_in_background_from` is planned on the
    // planner's thread, with the window held as while loading; the run starts when it is done.
    void _start(const std::string& kind = "pending");
    std::size_t plan_in_background_from = 200'000;
    void start_parsing();
    void stop();
    void resume_parsing();
    void retry_errors();
    void test_parsing();
    void request_show_browser();
    void manual_challenge_completed();
    // The panel: fields at once on the calling thread, widgets on the GUI thread.
    void set_manual_challenge_waiting(bool waiting, const std::string& stage = "", int number = 0);
    void notify_manual_challenge();  // any thread
    // The sound and the flashing of notify_manual_challenge (replaceable for tests).
    std::unique_ptr<Attention> attention = make_platform_attention();
    void manual_check_not_ready(const std::string& detail);  // GUI thread
    // The posted end of a run: controls back, results reloaded, buttons recalculated.
    void run_finished();  // GUI thread
    // What a run is made of; tests replace these to run without a browser or real waits.
    std::shared_ptr<Clock> run_clock;
    std::function<LaunchOptions()> run_launch_options;
    BrowserSessionFactory open_run_browser;
    ForecastSiteFactory make_forecast_site;
    std::string profile_display;
    std::shared_ptr<RunCost> run_cost;  // none: the run keeps no cost figures (benchmark only)
    RunController& run_controller();

    // ---- export (app_export.cpp) ----
    void export_xlsx();
    void export_diagnostics();
    // Whether an export is being written; blocks until it has ended (tests).
    bool export_busy() const;
    void wait_for_export();

    // ---- remote control and legal notice (app_remote.cpp) ----
    void show_remote_news();
    void show_legal_notice();
    // Starts a check on a thread of its own; a forced one asks even when the cache is fresh.
    void start_remote_control_check(bool force = false);
    // The check-in's client, made on the check's thread (replaceable for tests).
    std::function<std::unique_ptr<HttpClient>()> make_remote_http_client = &make_http_client;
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
    // The news window opened last (several may be open at once).
    QPointer<QWidget> news_window;

    // ---- widgets (fields named as the window's variables) ----
    QLabel* title_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QLabel* project_label_var = nullptr;
    QPushButton* new_btn = nullptr;
    QPushButton* open_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* save_as_btn = nullptr;
    QPushButton* account_btn = nullptr;
    QPushButton* paste_btn = nullptr;
    QPushButton* load_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* export_btn = nullptr;
    QPushButton* diag_btn = nullptr;
    QPushButton* history_btn = nullptr;
    QGroupBox* params_frame = nullptr;
    QLineEdit* region_var = nullptr;
    // Above the table, shown only while the region field lists several regions.
    QWidget* region_chooser_row = nullptr;
    QComboBox* region_chooser = nullptr;
    // The region whose values the run reports now; a value of another region leaves the table.
    std::optional<long long> run_region_;
    // Gone with App's members, before the widgets: the field reports its editing finished when
    // it loses the focus as the window is destroyed, and by then there is no App to tell.
    std::shared_ptr<int> region_field_alive_ = std::make_shared<int>(0);
    QLineEdit* batch_var = nullptr;
    QCheckBox* adaptive_batch_var = nullptr;
    QCheckBox* mode_base = nullptr;
    QCheckBox* mode_phrase = nullptr;
    QCheckBox* mode_exact = nullptr;
    QLineEdit* batch_delay_var = nullptr;
    QLineEdit* challenge_cooldown_var = nullptr;
    QGroupBox* table_frame = nullptr;
    QTableView* tree = nullptr;
    KeywordTableModel* model = nullptr;
    QLabel* count_var = nullptr;
    QPushButton* delete_btn = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* resume_btn = nullptr;
    QPushButton* retry_errors_btn = nullptr;
    QPushButton* test_btn = nullptr;
    QPushButton* open_folder_btn = nullptr;
    QWidget* challenge_slot = nullptr;
    QFrame* challenge_panel = nullptr;
    QLabel* challenge_title_var = nullptr;
    QLabel* challenge_detail_var = nullptr;
    QPushButton* show_browser_btn = nullptr;
    QPushButton* challenge_btn = nullptr;
    QProgressBar* progress_var = nullptr;
    QLabel* status_var = nullptr;
    QLabel* run_stats_var = nullptr;
    QGroupBox* log_frame = nullptr;
    QPlainTextEdit* output = nullptr;
    QLabel* footer_label = nullptr;
    QPushButton* news_btn = nullptr;
    LinkLabel* site_link = nullptr;
    QLabel* legal_short_label = nullptr;
    LinkLabel* legal_link = nullptr;

    // The progress bar's value as a percentage (the bar itself counts hundredths).
    double progress_value() const;
    // The account dialog while it is open; the last run history window.
    QPointer<QDialog> account_dialog;
    QPointer<QWidget> run_history_window;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build_window();
    // The first size and place: 1320x900 where the screen has room, centred on it.
    void fit_first_size();
    void build_header(QVBoxLayout* outer);
    void build_toolbar(QVBoxLayout* outer);
    void build_parameters(QVBoxLayout* outer);
    void build_table(QVBoxLayout* outer);
    void build_run_controls(QVBoxLayout* outer);
    void build_challenge_panel(QVBoxLayout* outer);
    void build_progress(QVBoxLayout* outer);
    void build_log(QVBoxLayout* outer);
    void build_footer(QVBoxLayout* outer);
    void stretch_table_columns();
    void set_progress_value(double pct);
    void forget_table();
    // The common start of an account tool (after its confirmation).
    void start_account_tool(QWidget* dialog, const std::function<void(AccountToolHost&)>& body,
                            const char* box_title, const char* status, const char* log_line);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Runs a handler; an error escaping it is dropped instead of unwinding through Qt.
    void guarded(const std::function<void()>& handler);
    void wire(QPushButton* button, std::function<void()> handler);
    void install_account_tools();
    void persist_state_into(const ProjectDB& db, const Json& settings);
    void launch_run(const std::string& kind, const Json& settings, PreparedRun prepared);
    // What the planner found for a start: the plan (none when it failed, with `failure`), the
    // counts made beside it, and the results it read again (`fresh`, when it did).
    struct PlannedStart {
        std::shared_ptr<PreparedRun> prepared;
        std::shared_ptr<ResultMap> fresh;
        bool fresh_read = false;
        RunCounts counts;
        std::string failure;
    };
    // The window's side of a start planned on the planner: takes the results and counts in,
    // lets go of the window, then launches the run or shows why it cannot.
    BackgroundTask::Completion take_planned_start(std::string kind, Json settings,
                                                  std::vector<Mode> modes,
                                                  std::pair<long long, std::string> sig,
                                                  PlannedStart planned);
    // Starts the planning with the window held; a busy planner leaves the window as it was.
    void plan_start(std::function<BackgroundTask::Completion(std::stop_token)> job);

    // The list's jobs and counts, kept until the list, the results or the modes change.
    mutable ListCache list_cache_;
    // Whether the kept counts hold for the list, the results and the ticked modes as they are.
    bool counts_current() const;
    // Makes the counts on the planner, the window held as while loading; false if it is busy.
    bool count_in_background();
    std::shared_ptr<const JobList> list_jobs(const std::vector<Mode>& modes) const {
        return list_cache_.jobs(keywords, modes);
    }
    // Whether a list of this many jobs per keyword is counted and planned on the planner.
    bool large_list(std::size_t mode_count) const;
    void keywords_changed() { list_cache_.list_changed(); }
    std::unique_ptr<Dialogs> dialogs_;
    mutable std::mutex project_mutex_;
    std::shared_ptr<ProjectDB> project_;
    // The open project's one-writer lock; released after the run's thread is joined.
    ProjectLock project_lock_;
    bool destroyed_ = false;
    double progress_value_ = 0.0;
    std::shared_ptr<AccountToolHost> account_host_;

    // ---- export (app_export.cpp) ----
    // Starts a prepared export on the export thread with the progress bar following it; its
    // outcome comes back through ui().
    // False when an export is still under way (nothing started).
    [[nodiscard]] bool run_export(std::function<void(const ExportControl&)> write,
                                  std::function<void()> on_success, QString failure_title);
    // ---- loading (app_projects.cpp) ----
    void set_loading(bool on, const QString& status = QStringLiteral("Открываю проект…"));
    void apply_loaded_project(LoadedProject& loaded);
    // Frees a replaced list off the window's thread.
    void retire(std::shared_ptr<LoadedProject> old);
    // The log line of a background job refused because the last one is still handing over.
    static constexpr const char* BUSY_REFUSAL =
        "Предыдущая операция ещё не завершена, действие не выполнено. Повторите его.";
    bool loading_ = false;
    QString status_before_loading_;
    double progress_before_loading_ = 0.0;
    // The control that had the keyboard (usually the button that started the loading, which is
    // disabled meanwhile and would leave the focus with whatever Qt passed it on to).
    QPointer<QWidget> focus_before_loading_;

    // ---- closing (app.cpp) ----
    // The user has answered the closing questions; the window closes once it may.
    bool close_confirmed_ = false;
    // They chose to wait for the export: its end closes the window.
    bool close_after_export_ = false;
    // Asks about a run or an export under way; false: the window stays.
    bool confirm_close();

    // Every thread the window starts. Kept last so it is destroyed first, though ~App ends it
    // before anything else: the threads report to everything above.
    std::unique_ptr<BackgroundWork> work_;
};

}  // namespace tallyfern
