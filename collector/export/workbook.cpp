// The results workbook: "Results", "Errors", "Log", "Runs", "Settings", written with
// libxlsxwriter in constant-memory mode, so each row goes to disk as soon as the next begins.
#ifdef _WIN32
// Before libxlsxwriter's header, whose list macros would clash with the system's SLIST_ENTRY.
#include <windows.h>
#endif
#include <xlsxwriter.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "collector/core/config.h"
#include "collector/core/identity.h"
#include "collector/core/path_text.h"
#include "collector/core/phrases.h"
#include "collector/export/export.h"
#include "common/utf8.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

// Excel keeps at most this many characters in a cell; longer texts are cut rather than failing
// the whole workbook (only very long log messages come near it).
constexpr std::size_t MAX_CELL_CHARS = 32767;

struct Column {
    const char* header;
    double width;
};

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
constexpr std::array<Column, 5> ERROR_COLUMNS = {
    {{"keyword", 55}, {"mode", 14}, {"query", 65}, {"error", 90}, {"collected_at", 26}}};
constexpr std::array<Column, 3> LOG_COLUMNS = {
    {{"created_at", 26}, {"level", 12}, {"message", 120}}};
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

#ifdef _WIN32
// The name exactly in the ANSI code page, or nullopt where the code page cannot spell it.
std::optional<std::string> ansi_text(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    BOOL lossy = FALSE;
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0,
                                      nullptr, &lossy);
    if (n <= 0 || lossy) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, out.data(), n, nullptr,
                        &lossy);
    return out;
}

// The short 8.3 form in the ANSI code page, where the volume keeps one for this existing name.
std::optional<std::string> short_ansi(const fs::path& path) {
    const DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring short_name(n, L'\0');
    const DWORD got = GetShortPathNameW(path.c_str(), short_name.data(), n);
    short_name.resize(got < n ? got : 0);
    auto exact = ansi_text(short_name);
    if (!exact || exact->empty()) return std::nullopt;
    return exact;
}
#endif

// A name as libxlsxwriter opens it. Built with MinGW it uses the C library's narrow calls, which
// take names in the ANSI code page, not UTF-8: a Cyrillic folder (a Russian account's own) is
// passed in cp1251. A name the code page cannot spell is passed in its short 8.3 form, which
// exists for files and folders already there where the volume keeps such names.
std::string library_path(const fs::path& path) {
#ifdef _WIN32
    if (auto exact = ansi_text(path.native())) return *exact;
    if (auto existing = short_ansi(path)) return *existing;
    // A file still to be made has no short name: its folder's, with the name as it is.
    if (auto name = ansi_text(path.filename().native()); name && path.has_parent_path()) {
        if (auto folder = short_ansi(path.parent_path())) return *folder + "\\" + *name;
    }
    return path_utf8(path);
#else
    return path_utf8(path);
#endif
}

[[noreturn]] void fail(lxw_error error) {
    throw std::runtime_error(std::string("Не удалось записать XLSX: ") + lxw_strerror(error));
}

void check(lxw_error error) {
    if (error != LXW_NO_ERROR) fail(error);
}

// The first MAX_CELL_CHARS code points of a text.
std::string_view cell_limit(std::string_view text) {
    if (text.size() <= MAX_CELL_CHARS) return text;  // bytes >= code points
    std::size_t pos = 0;
    for (std::size_t n = 0; n < MAX_CELL_CHARS && pos < text.size(); ++n) decode_utf8(text, pos);
    return text.substr(0, pos);
}

// One sheet being written row by row.
class Sheet {
  public:
    Sheet(lxw_workbook* book, const char* name) : sheet_(workbook_add_worksheet(book, name)) {
        // In constant-memory mode the sheet's temporary file is made here.
        if (sheet_ == nullptr) fail(LXW_ERROR_CREATING_TMPFILE);
    }

    template <std::size_t N>
    void header(const std::array<Column, N>& columns, lxw_format* format) {
        for (std::size_t c = 0; c < N; ++c) {
            // libxlsxwriter stores a width with Excel's cell padding added; give it the width
            // less that padding so the stored width is the one asked for.
            const double stored = columns[c].width - 5.0 / 7.0;
            check(worksheet_set_column(sheet_, col(c), col(c), stored, nullptr));
            check(worksheet_write_string(sheet_, 0, col(c), columns[c].header, format));
        }
        row_ = 1;
    }

    // A project or result text: excel_safe, cut to a cell's limit; empty texts leave the cell
    // empty.
    void text(std::size_t c, std::string_view value) {
        if (value.empty()) return;
        buffer_.clear();
        // The same rule as excel_safe_text, into the reused buffer (millions of cells).
        const char first = value.front();
        if (first == '=' || first == '+' || first == '-' || first == '@') buffer_ += '\'';
        buffer_ += value;
        if (buffer_.size() > MAX_CELL_CHARS) buffer_.resize(cell_limit(buffer_).size());
        check(worksheet_write_string(sheet_, row_, col(c), buffer_.c_str(), nullptr));
    }
    // Texts that are not project values: written as they are.
    void plain(std::size_t c, std::string_view value) {
        buffer_.assign(value);
        check(worksheet_write_string(sheet_, row_, col(c), buffer_.c_str(), nullptr));
    }
    void number(std::size_t c, double value) {
        check(worksheet_write_number(sheet_, row_, col(c), value, nullptr));
    }
    void boolean(std::size_t c, bool value) {
        check(worksheet_write_boolean(sheet_, row_, col(c), value ? 1 : 0, nullptr));
    }
    // A loose JSON value: numbers as numbers, true/false as booleans, lists and objects as
    // their one-line JSON text, null as an empty cell.
    void json(std::size_t c, const Json& value) {
        if (value.is_null()) return;
        if (value.is_string()) return text(c, value.get_ref<const std::string&>());
        if (value.is_boolean()) return boolean(c, value.get<bool>());
        if (value.is_number_float()) return number(c, value.get<double>());
        if (value.is_number_unsigned())
            return number(c, static_cast<double>(value.get<unsigned long long>()));
        if (value.is_number_integer())
            return number(c, static_cast<double>(value.get<long long>()));
        text(c, dump_json(value));
    }
    void next_row() { ++row_; }

    void freeze_first_row() { worksheet_freeze_panes(sheet_, 1, 0); }
    void filter(std::size_t columns) {
        check(worksheet_autofilter(sheet_, 0, 0, row_ - 1, col(columns - 1)));
    }

  private:
    static lxw_col_t col(std::size_t c) { return static_cast<lxw_col_t>(c); }

    lxw_worksheet* sheet_;
    lxw_row_t row_ = 0;
    std::string buffer_;
};

// Counts rows over the whole workbook for the progress bar.
class Progress {
  public:
    Progress(const ExportControl& control, std::size_t total) : control_(control), total_(total) {}
    void row() {
        if (++done_ % REPORT_EVERY == 0) report();
    }
    void report() {
        control_.check();
        if (control_.progress) control_.progress(done_, total_);
    }

  private:
    const ExportControl& control_;
    std::size_t total_;
    std::size_t done_ = 0;
};

void write_results(Sheet& sheet, const WorkbookInput& input, lxw_format* bold, Progress& progress) {
    sheet.header(RESULT_COLUMNS, bold);
    const Json& settings = input.settings;
    const Json region = settings.value("region_id", Json());
    const std::string period = settings.value("period", std::string());
    const bool yearly = period == PERIOD_VALUE;
    for (std::size_t i = 0; i < input.results.size(); ++i) {
        const ResultsRow row = input.results.row(i);
        sheet.text(0, row.keyword);
        sheet.json(1, region);
        sheet.text(2, period);
        for (std::size_t m = 0; m < MODES.size(); ++m) {
            const std::size_t c = 3 + 2 * m;
            if (row.query[m].empty()) {
                sheet.text(c, make_mode_query(row.keyword, MODES[m]));
            } else {
                sheet.text(c, row.query[m]);
            }
            if (row.value[m]) sheet.number(c + 1, static_cast<double>(*row.value[m]));
        }
        if (yearly && row.value[2]) sheet.number(9, static_cast<double>(*row.value[2]));
        sheet.text(10, row_status_name(row.status));
        sheet.text(11, row.error);
        sheet.text(12, row.collected_at);
        sheet.text(13, SOURCE);
        sheet.text(14, row.run_id);
        sheet.next_row();
        progress.row();
    }
    sheet.freeze_first_row();
    sheet.filter(RESULT_COLUMNS.size());
}

void write_table(Sheet& sheet, const TextTable& table, Progress& progress) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (std::size_t c = 0; c < table.columns(); ++c) sheet.text(c, table.at(i, c));
        sheet.next_row();
        progress.row();
    }
}

void write_runs(Sheet& sheet, const std::vector<Json>& runs, lxw_format* bold) {
    sheet.header(RUN_COLUMNS, bold);
    for (const Json& run : runs) {
        for (std::size_t c = 0; c < RUN_COLUMNS.size(); ++c) {
            const auto it = run.find(RUN_COLUMNS[c].header);
            if (it != run.end()) sheet.json(c, *it);
        }
        sheet.next_row();
    }
    sheet.freeze_first_row();
    sheet.filter(RUN_COLUMNS.size());
}

void write_settings(Sheet& sheet, const WorkbookInput& input) {
    sheet.header(SETTINGS_COLUMNS, nullptr);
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
}

void write_workbook_file(const fs::path& path, const WorkbookInput& input,
                         const ProjectExportData& project, const ExportControl& control) {
    // The sheets' temporary files go beside the target: that folder is known to be writable.
    std::string tmpdir =
        library_path(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir.data();
    options.use_zip64 = LXW_FALSE;
    const std::string name = library_path(path);
    lxw_workbook* book = workbook_new_opt(name.c_str(), &options);
    if (book == nullptr) fail(LXW_ERROR_MEMORY_MALLOC_FAILED);
    try {
        lxw_format* bold = workbook_add_format(book);
        format_set_bold(bold);
        const TextTable& errors = input.project ? project.errors : input.memory_errors;
        Progress progress(control, input.results.size() + errors.size() + project.logs.size());
        progress.report();

        Sheet results(book, "Results");
        write_results(results, input, bold, progress);

        Sheet errors_sheet(book, "Errors");
        errors_sheet.header(ERROR_COLUMNS, nullptr);
        write_table(errors_sheet, errors, progress);
        errors_sheet.freeze_first_row();

        Sheet log(book, "Log");
        log.header(LOG_COLUMNS, nullptr);
        write_table(log, project.logs, progress);

        Sheet runs(book, "Runs");
        write_runs(runs, project.runs, bold);

        Sheet settings(book, "Settings");
        write_settings(settings, input);
        progress.report();
    } catch (...) {
        // Closing is the only way to free the workbook; what it writes is thrown away.
        workbook_close(book);
        throw;
    }
    check(workbook_close(book));
}

}  // namespace

void write_results_workbook(const fs::path& target, const WorkbookInput& input,
                            const ExportControl& control) {
    ProjectExportData project;
    if (input.project) {
        ProjectExportRequest request;
        request.region_id = input.settings.value("region_id", 0LL);
        request.period = input.settings.value("period", std::string());
        request.errors = true;
        request.log_rows = EXPORT_LOG_ROWS;
        request.run_rows = EXPORT_RUN_ROWS;
        project = read_project_export_data(*input.project, request);
    }
    control.check();
    write_via_temporary(
        target, [&](const fs::path& temp) { write_workbook_file(temp, input, project, control); });
}

}  // namespace tallyfern
