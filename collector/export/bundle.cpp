// The diagnostic bundle: a ZIP archive with summary.json, errors.json, diagnostics.json and
// log.txt. Everything in it comes from the project file and the window's settings; nothing is
// read from the browser profile or the configuration.
#include <zip.h>

#include <memory>
#include <string>

#include "collector/core/config.h"
#include "collector/core/identity.h"
#include "collector/core/path_text.h"
#include "collector/core/phrases.h"
#include "collector/core/timestamps.h"
#include "collector/export/export.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

// Reads the project once, turns the result into four texts in memory, and only then opens the
// archive. write_diagnostic_bundle drives this: JsonArrayText lays out the two lists, and Archive
// registers the finished texts with libzip and writes them out in close(). The texts have to
// outlive the archive, so they are built before the write_via_temporary callback that uses them.
// Failures travel as exceptions: Archive's destructor drops an unfinished archive, and
// write_via_temporary then removes the temporary.
[[noreturn]] void zip_failure(zip_error_t* error) {
    const std::string message = zip_error_strerror(error);
    throw std::runtime_error("Не удалось записать архив: " + message);
}

// A JSON array laid out as one dump of the whole array would be (two-space indentation), built
// one element at a time so the elements never exist together as one JSON value.
class JsonArrayText {
  public:
    // Dumps the element on its own and puts two more spaces after each line feed, which moves it
    // one level deeper. JSON escapes line feeds inside strings, so the ones met here belong to the
    // layout. An empty buffer marks the first element, which opens the bracket; later ones start
    // with a comma.
    void add(const Json& element) {
        text_ += text_.empty() ? "[\n  " : ",\n  ";
        const std::string item = dump_json(element, 2);
        for (char ch : item) {
            text_ += ch;
            if (ch == '\n') text_ += "  ";
        }
    }
    // Moves the buffer out, so call it once, after the last add(). With no elements the result is
    // "[]" on one line.
    std::string finish() {
        if (text_.empty()) return "[]";
        text_ += "\n]";
        return std::move(text_);
    }

  private:
    std::string text_;
};

// Owns one libzip handle: close() writes the archive, and destruction without a successful close()
// discards it.
class Archive {
  public:
    explicit Archive(const fs::path& path) {
        int code = 0;
        const std::string name = path_utf8(path);
        // ZIP_TRUNCATE ignores what the file holds; write_via_temporary has already created it,
        // empty, to test that it can be opened.
        zip_ = zip_open(name.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (zip_ == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            // Copied before zip_error_fini, because the returned string belongs to the error
            // object.
            const std::string message = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error("Не удалось записать архив: " + message);
        }
    }
    ~Archive() {
        if (zip_ != nullptr) zip_discard(zip_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The text must stay alive until close(): libzip reads it only then.
    void add(const char* name, const std::string& text) {
        // The final 0 tells libzip not to free the buffer, which stays the string's own.
        zip_source_t* source = zip_source_buffer(zip_, text.data(), text.size(), 0);
        if (source == nullptr) zip_failure(zip_get_error(zip_));
        const zip_int64_t index = zip_file_add(zip_, name, source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when zip_file_add succeeds; after a failure
            // it is still ours to free.
            zip_source_free(source);
            zip_failure(zip_get_error(zip_));
        }
        // libzip would store small members uncompressed unless told otherwise.
        if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
            0)
            zip_failure(zip_get_error(zip_));
    }

    void close() {
        // A failed zip_close leaves the handle valid, so zip_ stays set and the destructor
        // discards it. After success libzip has freed it, and clearing zip_ keeps the destructor
        // away.
        if (zip_close(zip_) != 0) zip_failure(zip_get_error(zip_));
        zip_ = nullptr;
    }

  private:
    zip_t* zip_ = nullptr;
};

}  // namespace

void write_diagnostic_bundle(const fs::path& target, const BundleInput& input,
                             const ExportControl& control) {
    if (!input.project) throw std::invalid_argument("no project");
    if (control.progress) control.progress(0, 4);
    ProjectExportRequest request;
    // error_regions and run_rows keep their defaults, so errors come from this one region and no
    // run records are read.
    request.region_id = input.settings.value("region_id", 0LL);
    request.period = input.settings.value("period", std::string());
    request.stats = true;
    request.errors = true;
    request.log_rows = EXPORT_LOG_ROWS;
    request.diagnostic_rows = EXPORT_DIAGNOSTIC_ROWS;
    const ProjectExportData data = read_project_export_data(*input.project, request);
    control.check();
    if (control.progress) control.progress(1, 4);

    Json summary = Json::object();
    summary["product"] = PRODUCT_NAME;
    summary["version"] = APP_VERSION;
    summary["created_at"] = now_iso();
    summary["project_file"] = input.project_file;
    summary["platform"] = input.platform;
    summary["python"] = input.runtime_version;
    summary["settings"] = input.settings;
    summary["source"] = SOURCE;
    summary["stats"] = data.stats;
    summary["error_count"] = data.errors.size();
    // Counts the rows read, so it stops at EXPORT_DIAGNOSTIC_ROWS; error_count has no such limit.
    summary["diagnostic_event_count"] = data.diagnostics.size();
    summary["security"] = DIAGNOSTIC_SECURITY_NOTE;
    const std::string summary_text = dump_json(summary, 2);

    JsonArrayText errors;
    for (std::size_t i = 0; i < data.errors.size(); ++i) {
        Json e = Json::object();
        e["keyword"] = data.errors.at(i, 0);
        e["mode"] = data.errors.at(i, 1);
        e["query"] = data.errors.at(i, 2);
        e["error"] = data.errors.at(i, 3);
        e["collected_at"] = data.errors.at(i, 4);
        errors.add(e);
    }
    const std::string errors_text = errors.finish();
    control.check();

    JsonArrayText diagnostics;
    for (const auto& row : data.diagnostics) {
        Json d = Json::object();
        d["created_at"] = row.created_at;
        d["kind"] = row.kind;
        d["payload"] = row.payload;
        diagnostics.add(d);
    }
    const std::string diagnostics_text = diagnostics.finish();
    control.check();
    if (control.progress) control.progress(2, 4);

    std::string log_text;
    for (std::size_t i = 0; i < data.logs.size(); ++i) {
        log_text += data.logs.at(i, 0);
        log_text += '\t';
        log_text += data.logs.at(i, 1);
        log_text += '\t';
        log_text += data.logs.at(i, 2);
        log_text += '\n';
    }
    // Every line ends with a line feed, so an empty log is one empty line.
    if (log_text.empty()) log_text = "\n";
    // The last point where a cancellation is noticed: once writing starts, the archive is finished
    // or fails.
    control.check();
    if (control.progress) control.progress(3, 4);

    write_via_temporary(target, [&](const fs::path& temp) {
        Archive archive(temp);
        archive.add("summary.json", summary_text);
        archive.add("errors.json", errors_text);
        archive.add("diagnostics.json", diagnostics_text);
        archive.add("log.txt", log_text);
        // The archive must be complete on disk before the callback returns, since the rename
        // follows at once.
        archive.close();
    });
    if (control.progress) control.progress(4, 4);
}

}  // namespace tallyfern
