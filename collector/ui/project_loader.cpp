#include "collector/ui/project_loader.h"

#include <QDateTime>
#include <QStringList>
#include <exception>
#include <thread>

#include "collector/ui/ui_util.h"

namespace tallyfern {

QString format_log_rows(const std::vector<LogRow>& rows) {
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(rows.size()));
    for (const LogRow& row : rows) {
        const QString stamp = qs(row.created_at);
        QDateTime t = QDateTime::fromString(stamp, Qt::ISODateWithMs);
        if (!t.isValid()) t = QDateTime::fromString(stamp, Qt::ISODate);
        const QString time = t.isValid() ? t.time().toString(QStringLiteral("HH:mm:ss")) : stamp;
        lines << QStringLiteral("[%1] %2: %3").arg(time, qs(row.level), qs(row.message));
    }
    return lines.join(QLatin1Char('\n'));
}

std::optional<LoadedProject> load_project(const std::filesystem::path& path,
                                          const SettingsInput& window, std::stop_token stop,
                                          const LoadProgress& progress) {
    LoadedProject out;
    out.path = path;
    progress("Открываю проект…", 0);
    out.db = std::make_shared<ProjectDB>(path);
    out.settings = out.db->get_json_meta("settings", Json::object());
    out.state = out.db->state();
    if (stop.stop_requested()) return std::nullopt;

    // The parameters the window will show: the stored ones, else what it shows now.
    const SettingsInput input = settings_input_from(out.settings).value_or(window);
    try {
        const Json current = current_settings(input, false);
        out.results_sig.emplace(current["region_id"].get<long long>(),
                                current["period"].get<std::string>());
    } catch (const std::exception&) {
        // Parameters that cannot be read show no results, as the window does.
    }
    out.count_modes = modes_from_names(selected_modes(input));

    // The results are read on a second thread while this one reads the rest: the two readings
    // are most of the time and share nothing. Then this one helps with the results' remaining
    // ranges. The jobs are not made here: a start makes them, and the counts need only which
    // keywords make one.
    ListJobs count_jobs;
    const auto read_the_rest = [&](const ExpectKeywords& expect) {
        progress("Читаю запросы проекта…", 5);
        out.keywords = out.db->load_keywords();
        if (stop.stop_requested()) return false;
        out.keyword_index = KeywordIndex(out.keywords);
        // The results are mostly for these keywords, in this order.
        expect(out.keyword_index.texts());
        if (stop.stop_requested()) return false;
        progress("Читаю журнал проекта…", 30);
        out.log_text = format_log_rows(out.db->load_logs(3000));
        if (stop.stop_requested()) return false;
        count_jobs = ListJobs(out.keywords, out.count_modes, !out.keyword_index.has_repeats());
        if (stop.stop_requested()) return false;
        progress("Читаю результаты проекта…", 40);
        return true;
    };
    if (out.results_sig) {
        out.results = read_results_alongside(*out.db, out.results_sig->first,
                                             out.results_sig->second, read_the_rest);
    } else {
        read_the_rest([](const TextPool&) {});
    }
    if (stop.stop_requested()) return std::nullopt;
    progress("Считаю незавершённые значения…", 90);
    out.counts = count_run_values(count_jobs, out.keywords, out.results, out.count_modes);
    if (stop.stop_requested()) return std::nullopt;
    progress("Показываю проект…", 100);
    return out;
}

}  // namespace tallyfern
