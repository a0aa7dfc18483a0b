// The results workbook: "Results", "Errors", "Log", "Runs", "Settings" (and "Regions" for
// several regions), written row by row with the export's own XLSX writer, so each sheet goes
// into the file as it is made.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "collector/core/config.h"
#include "collector/core/identity.h"
#include "collector/core/phrases.h"
#include "collector/export/export.h"
#include "collector/export/xlsx_writer.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

// Reads the project's part first, then streams the sheets one after another into a temporary file
// that replaces the target at the end. write_results_workbook prepares the data and
// write_workbook_file fixes the order of the sheets. Each sheet goes through a Sheet object, which
// writes the header row on construction and has to be ended before the next one begins on the same
// XlsxWriter. One Progress object counts rows across the sheets, and its reports are also where a
// cancellation is noticed. More than one listed region changes the layout of "Results" and
// "Errors" and adds "Regions".
struct Column {
    const char* header;
    double width;
};

// write_result_row addresses these columns by number, so a change of order here has to be made
// there too.
constexpr std::array<Column, 15> RESULT_COLUMNS = {{{"keyword", 55},
                                                    {"region_id", 12},
                                                    {"period", 12},
                                                    {"base_query", 55},
                                                    {"base_frequency", 16},
                                                    {"phrase_query", 55},
                                                    {"phrase_frequency", 16},
                                                    {"exact_query", 65},
                                                    {"exact_frequency", 16},
                                                    {"annual_exact", 16},
                                                    {"status", 12},
                                                    {"error", 70},
                                                    {"collected_at", 26},
                                                    {"source", 24},
                                                    {"run_id", 16}}};
// In the field order of the errors TextTable, which write_table copies column by column.
constexpr std::array<Column, 5> ERROR_COLUMNS = {
    {{"keyword", 55}, {"mode", 14}, {"query", 65}, {"error", 90}, {"collected_at", 26}}};
// With several regions the errors say which region each is of.
constexpr std::array<Column, 6> REGION_ERROR_COLUMNS = {{{"keyword", 55},
                                                         {"region_id", 12},
                                                         {"mode", 14},
                                                         {"query", 65},
                                                         {"error", 90},
                                                         {"collected_at", 26}}};
constexpr std::array<Column, 3> LOG_COLUMNS = {
    {{"created_at", 26}, {"level", 12}, {"message", 120}}};
// The headers double as the keys looked up in each run record, so renaming one empties its column.
constexpr std::array<Column, 15> RUN_COLUMNS = {{{"run_id", 16},
                                                 {"run_kind", 14},
                                                 {"started_at", 26},
                                                 {"finished_at", 26},
                                                 {"stopped_at", 26},
                                                 {"error_at", 26},
                                                 {"target_jobs", 14},
                                                 {"logical_forecast_calls", 16},
                                                 {"successful_forecast_calls", 16},
                                                 {"captcha_events", 12},
                                                 {"max_direct_batch_phrases", 18},
                                                 {"max_direct_batch_chars", 18},
                                                 {"max_stable_batch", 16},
                                                 {"char_limited_batches", 18},
                                                 {"recovery_fallbacks", 18}}};
constexpr std::array<Column, 2> SETTINGS_COLUMNS = {{{"key", 26}, {"value", 80}}};

// Rows between progress reports and cancellation checks.
constexpr std::size_t REPORT_EVERY = 2000;

// One sheet being written row by row.
class Sheet {
  public:
    // Takes the fixed column arrays of any length and passes them on as a span. write_regions uses
    // the span constructor directly, as its number of columns is known only at run time.
    template <std::size_t N>
    Sheet(XlsxWriter& book, const char* name, const std::array<Column, N>& columns, bool bold,
          bool freeze, bool filter)
        : Sheet(book, name, std::span<const Column>(columns), bold, freeze, filter) {}
    Sheet(XlsxWriter& book, const char* name, std::span<const Column> columns, bool bold,
          bool freeze, bool filter)
        : book_(book) {
        XlsxSheetLayout layout;
        layout.name = name;
        for (const Column& c : columns) layout.widths.push_back(c.width);
        layout.freeze_first_row = freeze;
        // Zero columns means a sheet without a filter; otherwise the filter covers the full
        // header.
        layout.filter_columns = filter ? columns.size() : 0;
        book_.begin_sheet(layout);
        for (std::size_t c = 0; c < columns.size(); ++c) book_.text(c, columns[c].header, bold);
        book_.next_row();
    }
    // Does not end the sheet: end() is a separate call, made once the last row is written.
    ~Sheet() = default;

    // A project or result text: excel_safe, cut to a cell's limit; empty texts leave the cell
    // empty.
    void text(std::size_t c, std::string_view value) {
        if (value.empty()) return;
        const char first = value.front();
        // A spreadsheet may take a text with one of these first characters for a formula, so an
        // apostrophe goes in front: "=1+2" is written as "'=1+2". Only the first character counts,
        // and other texts go straight through without a copy.
        if (first == '=' || first == '+' || first == '-' || first == '@') {
            // The same rule as excel_safe_text, into the reused buffer (millions of cells).
            buffer_.assign(1, '\'');
            buffer_ += value;
            book_.text(c, buffer_);
        } else {
            book_.text(c, value);
        }
    }
    // Texts that are not project values: written as they are.
    void plain(std::size_t c, std::string_view value) { book_.text(c, value); }
    void number(std::size_t c, double value) { book_.number(c, value); }
    void boolean(std::size_t c, bool value) { book_.boolean(c, value); }
    // A loose JSON value: numbers as numbers, true/false as booleans, lists and objects as
    // their one-line JSON text, null as an empty cell.
    void json(std::size_t c, const Json& value) {
        if (value.is_null()) return;
        if (value.is_string()) return text(c, value.get_ref<const std::string&>());
        if (value.is_boolean()) return boolean(c, value.get<bool>());
        if (value.is_number_float()) return number(c, value.get<double>());
        // Has to come before the signed test, because is_number_integer() is true for unsigned
        // values as well, and one above the range of long long would not survive get<long long>().
        if (value.is_number_unsigned())
            return number(c, static_cast<double>(value.get<unsigned long long>()));
        if (value.is_number_integer())
            return number(c, static_cast<double>(value.get<long long>()));
        // Lists and objects begin with a bracket or a brace, so text() adds no apostrophe to them.
        text(c, dump_json(value));
    }
    void next_row() { book_.next_row(); }
    void end() { book_.end_sheet(); }

  private:
    XlsxWriter& book_;
    std::string buffer_;
};

// Counts rows over the whole workbook for the progress bar.
class Progress {
  public:
    // Keeps a reference to the control, which must outlive this object. total is the number of
    // row() calls expected over the whole workbook.
    Progress(const ExportControl& control, std::size_t total) : control_(control), total_(total) {}
    void row() {
        // Reports only on multiples of REPORT_EVERY: 4500 rows give reports at 2000 and 4000, and
        // the closing report() supplies the rest.
        if (++done_ % REPORT_EVERY == 0) report();
    }
    void report() {
        // Checked before the callback, so a cancelled export throws without reporting once more.
        control_.check();
        if (control_.progress) control_.progress(done_, total_);
    }

  private:
    const ExportControl& control_;
    std::size_t total_;
    std::size_t done_ = 0;
};

// Writes one keyword in one region. A null region leaves its cell empty, and so does a mode
// without a value, which keeps "no figure" apart from a figure of zero.
void write_result_row(Sheet& sheet, const ResultsRow& row, const Json& region,
                      const std::string& period) {
    const bool yearly = period == PERIOD_VALUE;
    sheet.text(0, row.keyword);
    sheet.json(1, region);
    sheet.text(2, period);
    for (std::size_t m = 0; m < MODES.size(); ++m) {
        // Each mode takes two neighbouring columns, query and frequency: mode 0 has 3 and 4, mode
        // 1 has 5 and 6, mode 2 has 7 and 8.
        const std::size_t c = 3 + 2 * m;
        if (row.query[m].empty()) {
            // An empty query in the row means it matches the one built from the keyword, so it is
            // built again here; the snapshot stores only those that differ.
            sheet.text(c, make_mode_query(row.keyword, MODES[m]));
        } else {
            sheet.text(c, row.query[m]);
        }
        if (row.value[m]) sheet.number(c + 1, static_cast<double>(*row.value[m]));
    }
    // "annual_exact" repeats the third mode's figure, and only when the period is PERIOD_VALUE;
    // for other periods the cell stays empty.
    if (yearly && row.value[2]) sheet.number(9, static_cast<double>(*row.value[2]));
    sheet.text(10, row_status_name(row.status));
    sheet.text(11, row.error);
    sheet.text(12, row.collected_at);
    sheet.text(13, SOURCE);
    sheet.text(14, row.run_id);
    sheet.next_row();
}

void write_results(XlsxWriter& book, const WorkbookInput& input, Progress& progress) {
    Sheet sheet(book, "Results", RESULT_COLUMNS, true, true, true);
    const Json& settings = input.settings;
    const std::string period = settings.value("period", std::string());
    // With several regions the rows come from input.regions, and input.results is not used.
    if (input.regions.size() > 1) {
        // Keyword by keyword, each in the list's regions.
        const std::size_t keywords = input.regions.front().second.size();
        // The snapshots cover the same keyword list, so index i is the same keyword in each and
        // the first one's size serves for all. Two keywords in regions A and B give the rows 1A,
        // 1B, 2A, 2B.
        for (std::size_t i = 0; i < keywords; ++i) {
            for (const auto& [region, snapshot] : input.regions) {
                write_result_row(sheet, snapshot.row(i), Json(region), period);
                progress.row();
            }
        }
        sheet.end();
        return;
    }
    // Stays null when the settings have no region, which leaves the region_id cells empty instead
    // of showing a made-up number.
    const Json region = settings.value("region_id", Json());
    for (std::size_t i = 0; i < input.results.size(); ++i) {
        write_result_row(sheet, input.results.row(i), region, period);
        progress.row();
    }
    sheet.end();
}

// The regions side by side: a keyword's figure in each region and ticked mode, numbers only.
void write_regions(XlsxWriter& book, const WorkbookInput& input, Progress& progress) {
    std::vector<std::size_t> modes;
    if (const auto it = input.settings.find("modes");
        it != input.settings.end() && it->is_array()) {
        // Walks MODES and not the setting, so the columns keep the canonical order however the
        // ticked modes are listed.
        for (std::size_t m = 0; m < MODES.size(); ++m)
            if (std::find(it->begin(), it->end(), Json(std::string(MODES[m]))) != it->end())
                modes.push_back(m);
    }
    // Column holds bare pointers into these strings, so the list is completed before the first
    // c_str() is taken; growing it later could move the strings and leave the headers dangling. It
    // also has to live until the Sheet constructor has written the header.
    std::vector<std::string> names;
    for (const auto& [region, snapshot] : input.regions)
        for (const std::size_t m : modes)
            names.push_back(fmt::format("{}_frequency_{}", MODES[m], region));
    std::vector<Column> columns = {{"keyword", 55}};
    for (const auto& name : names) columns.push_back({name.c_str(), 22});
    Sheet sheet(book, "Regions", std::span<const Column>(columns), true, true, true);
    const std::size_t keywords = input.regions.front().second.size();
    for (std::size_t i = 0; i < keywords; ++i) {
        std::size_t c = 1;
        for (const auto& [region, snapshot] : input.regions) {
            const ResultsRow row = snapshot.row(i);
            if (c == 1) sheet.text(0, row.keyword);
            // The column moves on even where a value is missing, so a figure stays under its own
            // region and mode. The nesting, regions outside and modes inside, must match the loop
            // that built the names.
            for (const std::size_t m : modes) {
                if (row.value[m]) sheet.number(c, static_cast<double>(*row.value[m]));
                ++c;
            }
        }
        sheet.next_row();
        progress.row();
    }
    sheet.end();
}

// regions runs parallel to errors and needs an entry for each of its rows. The region goes in at
// column 1, so later fields shift by one: mode moves from 1 to 2, collected_at from 4 to 5.
void write_region_errors(Sheet& sheet, const TextTable& errors,
                         const std::vector<long long>& regions, Progress& progress) {
    for (std::size_t i = 0; i < errors.size(); ++i) {
        sheet.text(0, errors.at(i, 0));
        sheet.number(1, static_cast<double>(regions[i]));
        for (std::size_t c = 1; c < errors.columns(); ++c) sheet.text(c + 1, errors.at(i, c));
        sheet.next_row();
        progress.row();
    }
}

// Expects the table's fields in the order of the sheet's columns, with no more fields than
// columns.
void write_table(Sheet& sheet, const TextTable& table, Progress& progress) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t c = 0; c < table.columns(); ++c) sheet.text(c, table.at(i, c));
        sheet.next_row();
        progress.row();
    }
}

void write_runs(XlsxWriter& book, const std::vector<Json>& runs) {
    Sheet sheet(book, "Runs", RUN_COLUMNS, true, true, true);
    for (const Json& run : runs) {
        for (std::size_t c = 0; c < RUN_COLUMNS.size(); ++c) {
            // A key the record lacks leaves its cell empty, and keys that are not in RUN_COLUMNS
            // are left out of the sheet.
            const auto it = run.find(RUN_COLUMNS[c].header);
            if (it != run.end()) sheet.json(c, *it);
        }
        sheet.next_row();
    }
    sheet.end();
}

void write_settings(XlsxWriter& book, const WorkbookInput& input) {
    Sheet sheet(book, "Settings", SETTINGS_COLUMNS, false, false, false);
    // These two rows hold the program's own constants, so they go through plain(); the settings
    // below may carry any text and pass through text() or json().
    sheet.plain(0, "product");
    sheet.plain(1, PRODUCT_NAME);
    sheet.next_row();
    sheet.plain(0, "version");
    sheet.plain(1, APP_VERSION);
    sheet.next_row();
    if (input.settings.is_object()) {
        for (const auto& [key, value] : input.settings.items()) {
            sheet.text(0, key);
            sheet.json(1, value);
            sheet.next_row();
        }
    }
    sheet.text(0, "source");
    sheet.text(1, SOURCE);
    sheet.next_row();
    sheet.text(0, "project");
    sheet.text(1, input.project_path);
    sheet.next_row();
    sheet.end();
}

// Deflating threads besides the writing one: the writer makes the XML about as fast as one
// thread deflates it at level 1, so one helper on two cores, two where there are more.
unsigned deflate_threads() {
    // hardware_concurrency() may return 0 when the number is unknown. At least 1 is needed, or
    // cores - 1 below would wrap round to a huge unsigned value.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    // The cores this process may run on, which a container or taskset narrows.
    cpu_set_t set;
    // If the call fails, the count from above stays in use.
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
#endif
    // One core still gets one helper, two cores get one, and three or more get two.
    return std::clamp(cores - 1, 1u, 2u);
}

std::size_t write_workbook_file(const fs::path& path, const WorkbookInput& input,
                                const ProjectExportData& project, const ExportControl& control) {
    XlsxWriter book(path, deflate_threads());
    // Without a project the errors come from memory, while the log and run lists are simply empty.
    const TextTable& errors = input.project ? project.errors : input.memory_errors;
    const bool several = input.regions.size() > 1;
    // Has to equal the number of row() calls to come. Several regions give one "Results" row per
    // keyword and region plus one "Regions" row per keyword: 100 keywords in 3 regions make 300 +
    // 100 = 400. "Runs" and "Settings" are not counted.
    const std::size_t keyword_rows =
        several ? input.regions.front().second.size() * (input.regions.size() + 1)
                : input.results.size();
    Progress progress(control, keyword_rows + errors.size() + project.logs.size());
    // Shows zero of the total at once, and stops a cancelled export before any sheet is begun.
    progress.report();

    write_results(book, input, progress);

    if (several) {
        Sheet errors_sheet(book, "Errors", REGION_ERROR_COLUMNS, false, true, false);
        // Errors from memory all belong to the shown region, so it is repeated for each row. With
        // a project the list stays empty, because error_regions is used instead.
        const std::vector<long long> memory_regions(input.project ? 0 : errors.size(),
                                                    input.shown_region);
        write_region_errors(errors_sheet, errors,
                            input.project ? project.error_regions : memory_regions, progress);
        errors_sheet.end();
    } else {
        Sheet errors_sheet(book, "Errors", ERROR_COLUMNS, false, true, false);
        write_table(errors_sheet, errors, progress);
        errors_sheet.end();
    }

    Sheet log(book, "Log", LOG_COLUMNS, false, false, false);
    write_table(log, project.logs, progress);
    log.end();

    write_runs(book, project.runs);
    write_settings(book, input);
    if (several) write_regions(book, input, progress);
    // Brings the count up to the total, and is the last cancellation check before the file is
    // completed.
    progress.report();
    // The file must be finished before this function returns, because write_via_temporary then
    // renames it.
    book.close();
    return book.cut_cells();
}

}  // namespace

std::string cut_cells_warning(const WorkbookSummary& summary) {
    if (summary.cut_cells == 0) return {};
    return "В XLSX обрезаны тексты длиннее предела ячейки (32 767 знаков), ячеек: " +
           std::to_string(summary.cut_cells);
}

WorkbookSummary write_results_workbook(const fs::path& target, const WorkbookInput& input,
                                       const ExportControl& control) {
    ProjectExportData project;
    // The project is read in full before the temporary is created, so a failed read leaves the
    // target alone. With no project open, the data stays at its empty defaults.
    if (input.project) {
        ProjectExportRequest request;
        request.region_id = input.settings.value("region_id", 0LL);
        request.period = input.settings.value("period", std::string());
        request.errors = true;
        // With one region the list stays empty and the reader falls back to region_id. Its order
        // here is the order in which the errors appear.
        if (input.regions.size() > 1)
            for (const auto& [region, snapshot] : input.regions)
                request.error_regions.push_back(region);
        request.log_rows = EXPORT_LOG_ROWS;
        request.run_rows = EXPORT_RUN_ROWS;
        project = read_project_export_data(*input.project, request);
    }
    control.check();
    WorkbookSummary summary;
    write_via_temporary(target, [&](const fs::path& temp) {
        // The count leaves the callback through the captured summary. If writing throws, the
        // exception passes on and no summary is returned.
        summary.cut_cells = write_workbook_file(temp, input, project, control);
    });
    return summary;
}

}  // namespace tallyfern
