// Turning a project into files for other people: the results workbook (XLSX) and the diagnostic
// bundle (".tfdiag", a ZIP of JSON files and the log). No widgets: the window takes the
// snapshots below on its own thread and hands them to a worker that reads the project file and
// writes. Every file is written to a temporary sibling and renamed into place, so the chosen
// name never holds a half-written file.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/core/json_text.h"
#include "collector/core/project_db.h"

namespace tallyfern {

// Rows kept for the log, project limits of both exports.
inline constexpr long long EXPORT_LOG_ROWS = 100000;
inline constexpr long long EXPORT_RUN_ROWS = 1000;
inline constexpr long long EXPORT_DIAGNOSTIC_ROWS = 10000;
inline constexpr const char* DIAGNOSTIC_SECURITY_NOTE =
    "No cookies, OAuth tokens, passwords, Authorization headers or browser-profile data are "
    "included.";

// An export stopped because its owner asked (the window is closing).
class ExportCancelled : public std::runtime_error {
  public:
    ExportCancelled() : std::runtime_error("export cancelled") {}
};

// Rows of a fixed number of text fields packed into one buffer: far smaller than vectors of
// strings when there are hundreds of thousands of short texts.
class TextTable {
  public:
    explicit TextTable(std::size_t columns) : columns_(columns) {}
    // Room for `rows` rows holding `bytes` bytes of text in all: filled without regrowing.
    void reserve(std::size_t rows, std::size_t bytes);
    void add(std::initializer_list<std::string_view> fields);
    std::size_t size() const { return columns_ == 0 ? 0 : ends_.size() / columns_; }
    std::size_t columns() const { return columns_; }
    std::string_view at(std::size_t row, std::size_t column) const;

  private:
    std::size_t columns_;
    std::string text_;
    std::vector<std::uint32_t> ends_;
};

// A keyword's state over the ticked modes on the "Results" sheet: every one ok, any one an
// error, or else still to collect. Only the sheet has Pending: a record is never pending, a
// missing one is.
enum class RowStatus : std::uint8_t { Pending, Ok, Error };
// "pending", "ok", "error": the texts written in the status column.
std::string_view row_status_name(RowStatus status);

// One row of the "Results" sheet as decided from the in-memory results.
struct ResultsRow {
    std::string_view keyword;
    // A record's own query where it differs from the one built from the keyword; empty: build.
    std::array<std::string_view, 3> query;
    std::array<std::optional<long long>, 3> value;  // values of "ok" records, canonical order
    RowStatus status = RowStatus::Pending;
    std::string_view error;
    std::string_view collected_at;
    std::string_view run_id;
};

// What the "Results" sheet needs of the keyword list and the in-memory results, copied
// compactly on the window's thread so the list may change while the file is written.
class ResultsSnapshot {
  public:
    // ticked: the ticked modes (any order); they decide the status and error columns only.
    static ResultsSnapshot take(const std::vector<std::string>& keywords, const ResultMap& results,
                                const std::vector<std::string>& ticked);
    std::size_t size() const { return status_.size(); }
    ResultsRow row(std::size_t i) const;

  private:
    ResultsSnapshot() = default;
    // keyword, base/phrase/exact query, error, collected_at
    TextTable texts_{6};
    std::vector<std::array<long long, 3>> values_;
    std::vector<std::uint8_t> status_;  // bits 0-2: value present per mode; 3-4: status
    std::vector<std::uint32_t> run_ids_;
    std::vector<std::string> run_id_names_;
};

// The in-memory error records in map order (the "Errors" sheet without a project):
// keyword, mode, query, error, collected_at.
TextTable memory_errors(const ResultMap& results);

// Progress and cancellation of one export: `progress(done, total)` is called now and then from
// the writing thread; `stop` cancels (ExportCancelled is thrown).
struct ExportControl {
    std::stop_token stop;
    std::function<void(std::size_t done, std::size_t total)> progress;
    void check() const {
        if (stop.stop_requested()) throw ExportCancelled();
    }
};

// ---- results workbook ----

struct WorkbookInput {
    ResultsSnapshot results;
    Json settings;  // the current settings dictionary
    // The open project; null when none is open (then "Errors" comes from memory_errors and
    // "Log" and "Runs" are empty).
    std::shared_ptr<const ProjectDB> project;
    std::string project_path;  // UTF-8, empty when none
    TextTable memory_errors{5};
    // Several listed regions: each one with its snapshot of the same keyword list, in the list's
    // order ("results" is not used then). Empty for one region.
    std::vector<std::pair<long long, ResultsSnapshot>> regions;
    // The region of `results` and of `memory_errors`.
    long long shown_region = 0;
};

struct WorkbookSummary {
    // Texts longer than a cell holds, written cut to the cell's limit.
    std::size_t cut_cells = 0;
};

// Writes the five sheets, and a sixth, "Regions", for several regions. Throws std::runtime_error (a
// Russian message) or ExportCancelled; nothing is left under `target` then.
WorkbookSummary write_results_workbook(const std::filesystem::path& target,
                                       const WorkbookInput& input, const ExportControl& control);

// The log line of a workbook that had cells cut, or "" when none was.
std::string cut_cells_warning(const WorkbookSummary& summary);

// ---- diagnostic bundle ----

struct BundleInput {
    std::shared_ptr<const ProjectDB> project;
    std::string project_file;     // the project file's name
    Json settings;                // the current settings dictionary
    std::string platform;         // one-line description of the operating system
    std::string runtime_version;  // dotted version of the runtime the collector runs on
};

// Writes summary.json, errors.json, diagnostics.json and log.txt (deflated), in this order.
void write_diagnostic_bundle(const std::filesystem::path& target, const BundleInput& input,
                             const ExportControl& control);

// ---- the project's side, read in one transaction ----

struct ProjectExportData {
    Json stats = Json::object();             // ProjectDB::stats form
    TextTable errors{5};                     // keyword, mode, query, error, collected_at
    std::vector<long long> error_regions;    // the region of each row of `errors`
    TextTable logs{3};                       // created_at, level, message; oldest first
    std::vector<Json> runs;                  // run metrics records, oldest first
    std::vector<DiagnosticRow> diagnostics;  // oldest first
};

struct ProjectExportRequest {
    long long region_id = 0;
    std::string period;
    bool stats = false;
    bool errors = false;
    // The regions whose errors are read, in order; empty: region_id alone.
    std::vector<long long> error_regions;
    long long log_rows = 0;
    long long run_rows = 0;
    long long diagnostic_rows = 0;
};

// Everything asked for, read inside one read transaction so the parts agree with each other;
// the file is not locked for longer than the reading takes.
ProjectExportData read_project_export_data(const ProjectDB& project,
                                           const ProjectExportRequest& request);

// ---- files ----

// Calls write(temp) with a sibling of `target`, then renames it into place. On any failure the
// temporary is removed and nothing is left under `target`; the error names `target`.
void write_via_temporary(const std::filesystem::path& target,
                         const std::function<void(const std::filesystem::path& temp)>& write);

}  // namespace tallyfern
