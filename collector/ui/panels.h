// The parts of the main window, top to bottom: the header, the toolbar, the parameters, the
// keyword table, the run row, the manual-check panel, progress and status, the log and the
// footer. Each owns its widgets and says what the user did through its signals; App wires them
// to its handlers and tells them what to show. Every widget carries the object name tests find
// it by.
#pragma once

#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QModelIndexList>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/core/settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;

namespace tallyfern {

class KeywordTableModel;
class LinkLabel;
class ResultMap;

// The window's face: Segoe UI where it exists, a semi-condensed stand-in elsewhere.
bool has_segoe_ui();
QFont ui_font(int point_size, bool bold = false);

// The title, the subtitle and the open project's name.
class HeaderBar : public QWidget {
    Q_OBJECT
  public:
    explicit HeaderBar(QWidget* parent);
    void set_project_text(const QString& text);
    QString project_text() const;

  private:
    QLabel* title_label_;
    QLabel* subtitle_label_;
    QLabel* project_label_;
};

// The project, list and export buttons.
class Toolbar : public QWidget {
    Q_OBJECT
  public:
    explicit Toolbar(QWidget* parent);
    // Everything that changes the project or the list (all but the account tools).
    void set_project_actions_enabled(bool enabled);
    void set_account_enabled(bool enabled);

  signals:
    void new_project();
    void open_project();
    void save_project();
    void save_project_as();
    void account();
    void paste();
    void load_file();
    void clear_list();
    void run_history();
    void export_diagnostics();
    void export_xlsx();

  private:
    std::vector<QPushButton*> project_buttons_;
    QPushButton* account_btn_;
};

// The collection parameters.
class ParametersPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit ParametersPanel(QWidget* parent);
    SettingsInput input() const;
    void apply(const SettingsInput& in);
    // Base, phrase, exact.
    std::array<bool, 3> ticked() const;
    QString region_text() const;

  signals:
    // The user ticked or cleared a mode (settings applied by code say nothing).
    void modes_clicked();
    // The region field lost the focus or took Enter.
    void region_edited();

  private:
    QLineEdit* region_;
    QLineEdit* batch_;
    QCheckBox* adaptive_batch_;
    QCheckBox* mode_base_;
    QCheckBox* mode_phrase_;
    QCheckBox* mode_exact_;
    QLineEdit* batch_delay_;
    QLineEdit* challenge_cooldown_;
};

// The keyword table, the region chooser above it, the count and the delete button below.
class KeywordTablePanel : public QGroupBox {
    Q_OBJECT
  public:
    // The model shows `keywords` and `results`, which outlive the panel's use of them.
    KeywordTablePanel(const std::vector<std::string>* keywords, const ResultMap* results,
                      QWidget* parent);
    KeywordTableModel& model() { return *model_; }
    // First and last row on screen ({0, -1} when none).
    std::pair<int, int> visible_rows() const;
    // The keywords of the selected rows.
    std::vector<std::string> selected_keywords() const;
    void set_count(std::size_t keywords);
    void set_delete_enabled(bool enabled);
    void set_chooser_enabled(bool enabled);

    // The chooser: the regions it offers, the one chosen (none while it offers none).
    std::vector<long long> offered_regions() const;
    std::optional<long long> chosen_region() const;
    // Offers `regions`, keeping the chosen one where it is still offered (else the first).
    void offer_regions(const std::vector<long long>& regions);
    void choose_first_region();
    void show_chooser(bool shown);
    bool chooser_shown() const;

  signals:
    void delete_selected();
    void region_chosen();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The "Запрос" and "Ошибка" columns share the spare width in proportion to their widths.
    void stretch_columns();
    KeywordTableModel* model_;
    QTableView* tree_;
    QWidget* chooser_row_;
    QComboBox* chooser_;
    QLabel* count_;
    QPushButton* delete_btn_;
};

// Start, stop, the other kinds of run and the data folder.
class RunRow : public QWidget {
    Q_OBJECT
  public:
    explicit RunRow(QWidget* parent);
    // During a run only Stop is on; between runs the collect buttons follow `allowed`.
    void set_running(bool running, bool allowed);
    void set_start_enabled(bool enabled);
    // The buttons whose use depends on what is left: resume, retry the errors, the test.
    void set_count_buttons(bool resume, bool retry_errors, bool test);
    // Start and the count buttons off.
    void disable_collect();

  signals:
    void start();
    void stop();
    void resume();
    void retry_errors();
    void test();
    void open_folder();

  private:
    QPushButton* start_btn_;
    QPushButton* stop_btn_;
    QPushButton* resume_btn_;
    QPushButton* retry_errors_btn_;
    QPushButton* test_btn_;
    QPushButton* open_folder_btn_;
};

// The yellow panel of a manual check; hidden while none is waiting.
class HandOffPanel : public QWidget {
    Q_OBJECT
  public:
    explicit HandOffPanel(QWidget* parent);
    void show_waiting(const QString& title);
    void hide_waiting();
    void set_detail(const QString& text);
    void set_confirm_enabled(bool enabled);

  signals:
    void show_browser();
    void confirmed();

  private:
    QFrame* panel_;
    QLabel* title_;
    QLabel* detail_;
    QPushButton* show_browser_btn_;
    QPushButton* confirm_btn_;
};

// The progress bar, the status line and the run's figures.
class ProgressPanel : public QWidget {
    Q_OBJECT
  public:
    explicit ProgressPanel(QWidget* parent);
    void set_status(const QString& text);
    QString status() const;
    void set_stats(const QString& text);
    // A percentage; the bar counts hundredths.
    void set_value(double percent);
    double value() const { return value_; }

  private:
    QProgressBar* bar_;
    QLabel* status_;
    QLabel* stats_;
    double value_ = 0.0;
};

// The process log.
class LogPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit LogPanel(QWidget* parent);
    void clear();
    // Appends a line and scrolls to it.
    void append(const QString& line);

  private:
    QPlainTextEdit* output_;
};

// The hint, the news button, the maker's site and the legal line.
class Footer : public QWidget {
    Q_OBJECT
  public:
    explicit Footer(QWidget* parent);

  signals:
    void news();
    void maker_site();
    void legal_notice();
};

}  // namespace tallyfern
