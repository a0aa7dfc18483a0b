/*
 * Runs the collector's commands without a window and turns each outcome into an exit code.
 * run_command_line parses the words against a table of allowed options, then hands them to one
 * command function. Such a function opens the project file, does its work through the session code
 * and returns a code or throws CommandError, which is caught in one place and printed to standard
 * error. The commands that write to a project take its lock before opening it. The collect command
 * also starts a run on its own thread and polls it until it ends, passing on Ctrl+C, manual checks
 * and Enter.
 */
#include "collector/cli/cli.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/cli/console.h"
#include "collector/cli/run_host.h"
#include "collector/core/config.h"
#include "collector/core/phrases.h"
#include "collector/core/settings.h"
#include "collector/core/timestamps.h"
#include "collector/core/user_failure.h"
#include "collector/io/phrase_files.h"
#include "collector/io/text_codec.h"
#include "collector/remote/check_in.h"
#include "collector/remote/http_client.h"
#include "collector/remote/legal.h"
#include "collector/remote/manifest.h"
#include "collector/session/exports.h"
#include "collector/session/project_lock.h"
#include "collector/session/project_session.h"
#include "collector/session/regions.h"
#include "collector/session/run_session.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

// A command that cannot go on: the code it ends with and the message for standard error.
struct CommandError {
    // The struct does not derive from std::exception, so handlers for std::exception let it pass
    // and the code given here reaches run_command_line unchanged.
    int code;
    std::string message;
};

// Being noreturn, it can end a function that has to return a value, as in the catch blocks of
// settings_of and open_project, with no return after it.
[[noreturn]] void bad_input(std::string message) {
    throw CommandError{EXIT_BAD_INPUT, std::move(message)};
}

// In C++20 u8string() yields char8_t text, which does not convert to std::string, so the bytes are
// copied one by one.
std::string utf8_of(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The reverse of utf8_of. The detour through u8string marks the bytes as UTF-8; a path built from
// a plain std::string would be read in the system's code page on Windows, which breaks Cyrillic
// names.
fs::path path_of(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// ---------------------------------------------------------------- help

constexpr const char* GENERAL_HELP =
    "Tallyfern KAVO Collector — команды без окна.\n"
    "\n"
    "Использование: tallyfern-collector КОМАНДА [ПАРАМЕТРЫ]\n"
    "Без команды открывается окно программы.\n"
    "\n"
    "Команды:\n"
    "  new          создать проект\n"
    "  add          добавить запросы из файлов\n"
    "  status       показать состояние проекта\n"
    "  collect      собрать значения\n"
    "  export       выгрузить результаты в XLSX\n"
    "  diagnostics  экспортировать диагностику\n"
    "\n"
    "Справка по команде: tallyfern-collector КОМАНДА --help\n"
    "\n"
    "Коды завершения:\n"
    "  0  готово (сбор: собрано всё)\n"
    "  1  сбой\n"
    "  2  неверные параметры или файлы, проект открыт другой программой\n"
    "  3  остались несобранные значения (сбор остановлен или собран частично)\n"
    "  4  есть значения с ошибками\n"
    "  5  нужна ручная проверка (с --unattended сбор поставлен на паузу)\n"
    "  6  сбор не разрешён (отключён удалённо или не принято правовое уведомление в окне)\n";

// The keys have to match those of grammars(): a command without an entry here gets the general
// help when asked for its own.
const std::map<std::string, std::string>& command_help() {
    static const std::map<std::string, std::string> help = {
        {"new",
         "Использование: tallyfern-collector new ПРОЕКТ.tfproj [--region N[,N...]] "
         "[--modes base,phrase,exact] [--batch N] [--pause S]\n"
         "\n"
         "Создаёт пустой проект с параметрами сбора.\n"
         "  --region N   регион Яндекса (по умолчанию 29630) или несколько через запятую:\n"
         "               213,2,225 — сбор и выгрузка идут по каждому\n"
         "  --modes M    режимы через запятую: base, phrase, exact (по умолчанию exact)\n"
         "  --batch N    постоянный размер пачки вместо адаптивного подбора\n"
         "  --pause S    пауза между пачками, секунд (по умолчанию 1.0)\n"},
        {"add",
         "Использование: tallyfern-collector add ПРОЕКТ.tfproj ФАЙЛ...\n"
         "\n"
         "Добавляет запросы из файлов TXT, CSV, TSV и XLSX, как кнопка «Загрузить файл».\n"
         "«-» вместо файла читает запросы со стандартного ввода. Повторы пропускаются.\n"
         "Если какой-то файл не читается, не добавляется ничего.\n"},
        {"status",
         "Использование: tallyfern-collector status ПРОЕКТ.tfproj\n"
         "\n"
         "Показывает число запросов, по каждому режиму собранные значения, ошибки и остаток,\n"
         "состояние проекта и последний запуск. Если в проекте несколько регионов, счёт\n"
         "идёт по каждому региону отдельно (строка на регион и режим).\n"},
        {"collect",
         "Использование: tallyfern-collector collect ПРОЕКТ.tfproj [--kind pending|errors|test5] "
         "[--modes M] [--region N[,N...]] [--unattended]\n"
         "\n"
         "Собирает значения, как кнопки окна: pending — всё несобранное (по умолчанию),\n"
         "errors — только ошибки, test5 — тест на пяти запросах.\n"
         "  --modes M     режимы этого сбора (сохраняются в проекте)\n"
         "  --region N    регион этого сбора или несколько через запятую (сохраняются\n"
         "                в проекте); регионы собираются по очереди, как в окне\n"
         "  --unattended  без человека: если Яндекс просит ручную проверку, сбор встаёт\n"
         "                на паузу (код 5); иначе показывается Chromium и команда ждёт Enter\n"
         "\n"
         "Ctrl+C останавливает сбор, как кнопка «Стоп»; всё собранное остаётся в проекте.\n"
         "На терминале прогресс — одна обновляемая строка; строки журнала идут в stderr.\n"},
        {"export",
         "Использование: tallyfern-collector export ПРОЕКТ.tfproj РЕЗУЛЬТАТЫ.xlsx\n"
         "\n"
         "Выгружает результаты в XLSX, как кнопка «Выгрузить XLSX». Если в проекте несколько\n"
         "регионов, в листе результатов строка на запрос и регион, а лист «Regions» ставит\n"
         "регионы рядом.\n"},
        {"diagnostics",
         "Использование: tallyfern-collector diagnostics ПРОЕКТ.tfproj ФАЙЛ.tfdiag\n"
         "\n"
         "Экспортирует диагностику проекта, как кнопка «Диагностика».\n"},
    };
    return help;
}

// ---------------------------------------------------------------- arguments

struct Arguments {
    // Stays empty when help is asked for without a command; the lookup in command_help then finds
    // nothing and the general help is shown.
    std::string command;
    // The first one is the project file in every command; what follows it is input files or the
    // output file.
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;
    bool help = false;
};

// Options with a value and flags, per command.
struct Grammar {
    std::set<std::string> options;
    std::set<std::string> flags;
    // Both bounds count the project file too, so "add" with a minimum of 2 needs the project and
    // at least one source.
    std::size_t min_positional;
    std::size_t max_positional;  // SIZE_MAX: any number
};

// Decides which first words are commands, both for parse_arguments and for is_command_line. A new
// command needs an entry here, a text in command_help and a branch in run_command_line, where
// whatever is not matched runs as diagnostics.
const std::map<std::string, Grammar>& grammars() {
    static const std::map<std::string, Grammar> g = {
        {"new", {{"--region", "--modes", "--batch", "--pause"}, {}, 1, 1}},
        {"add", {{}, {}, 2, SIZE_MAX}},
        {"status", {{}, {}, 1, 1}},
        {"collect", {{"--kind", "--modes", "--region"}, {"--unattended"}, 1, 1}},
        {"export", {{}, {}, 2, 2}},
        {"diagnostics", {{}, {}, 2, 2}},
    };
    return g;
}

std::string usage_hint(const std::string& command) {
    return fmt::format("Справка: tallyfern-collector {}--help",
                       command.empty() ? std::string() : command + " ");
}

// Walks the words once from left to right and sorts them into flags, options and positional words,
// throwing bad input at the first one the command's grammar does not know. The number of
// positional words is checked only after the walk, since options may stand anywhere among them.
Arguments parse_arguments(const std::vector<std::string>& words) {
    Arguments args;
    if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        args.help = true;
        // Only the word "help" takes a command after it. The name is not checked here; an unknown
        // one leads to the general help and not to an error.
        if (words.size() > 1 && words[0] == "help") args.command = words[1];
        return args;
    }
    args.command = words[0];
    const auto g = grammars().find(args.command);
    if (g == grammars().end())
        bad_input(fmt::format("Неизвестная команда «{}».\n{}", args.command, usage_hint("")));
    const Grammar& grammar = g->second;
    bool options_end = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!options_end && (w == "--help" || w == "-h")) {
            // Returning before the count check lets "collect --help" work without a project file.
            // Options to the left of it have been checked by then, those to the right are not
            // looked at.
            args.help = true;
            return args;
        }
        if (!options_end && w == "--") {
            // From here on words are positional whatever they begin with, so a file named
            // "--list.txt" can be given after a bare "--".
            options_end = true;
            continue;
        }
        // Only words with two dashes and a name are options. A lone "-" falls through to the
        // positional words, which "add" relies on to mean standard input.
        if (!options_end && w.size() > 2 && w.starts_with("--")) {
            std::string name = w;
            std::optional<std::string> value;
            // The split is at the first "=", so the value may hold more of them. "--region=" gives
            // an empty value, which still counts as given and does not consume the next word.
            if (const auto eq = w.find('='); eq != std::string::npos) {
                name = w.substr(0, eq);
                value = w.substr(eq + 1);
            }
            // A flag written with a value, such as "--unattended=1", does not match here and is
            // reported below as an unknown parameter.
            if (grammar.flags.contains(name) && !value) {
                args.flags.insert(name);
                continue;
            }
            if (!grammar.options.contains(name))
                bad_input(fmt::format("Неизвестный параметр «{}» у команды {}.\n{}", name,
                                      args.command, usage_hint(args.command)));
            if (!value) {
                if (i + 1 >= words.size())
                    bad_input(fmt::format("У параметра {} нет значения.\n{}", name,
                                          usage_hint(args.command)));
                // The next word is taken as it stands, so a value may begin with a dash; the
                // increment keeps the loop from reading it again.
                value = words[++i];
            }
            // An option given twice keeps its last value.
            args.options[name] = *value;
            continue;
        }
        args.positional.push_back(w);
    }
    if (args.positional.size() < grammar.min_positional)
        bad_input(fmt::format("Не хватает аргументов команды {}.\n{}", args.command,
                              usage_hint(args.command)));
    if (args.positional.size() > grammar.max_positional)
        bad_input(fmt::format("Лишний аргумент «{}» у команды {}.\n{}",
                              args.positional[grammar.max_positional], args.command,
                              usage_hint(args.command)));
    return args;
}

std::optional<std::string> option(const Arguments& args, const std::string& name) {
    const auto it = args.options.find(name);
    if (it == args.options.end()) return std::nullopt;
    return it->second;
}

// "--modes base,exact" into the window's three check boxes.
void apply_modes(SettingsInput& input, const std::string& list) {
    // The list replaces the earlier choice and does not add to it. For collect this means that the
    // modes stored in the project are dropped first. An empty list leaves all three off, for
    // settings_of to judge.
    input.mode_base = input.mode_phrase = input.mode_exact = false;
    std::size_t start = 0;
    // The "<=" lets a trailing comma through: for "base," the second round starts at 5, equal to
    // the size, takes an empty name, skips it and ends. In "base,,exact" the empty middle name is
    // skipped the same way.
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only spaces are trimmed. For a name of nothing but spaces the search gives npos, so the
        // first erase empties it, and in the second one npos + 1 wraps to 0, which is harmless on
        // an empty string.
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == "base") {
            input.mode_base = true;
        } else if (name == "phrase") {
            input.mode_phrase = true;
        } else if (name == "exact") {
            input.mode_exact = true;
        } else if (!name.empty()) {
            bad_input(fmt::format("Неизвестный режим «{}». Режимы: base, phrase, exact.", name));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// The settings dictionary from the given input, or the window's own message.
Json settings_of(const SettingsInput& input) {
    // Used for input that the user has just given, so a SettingsError ends the command with the
    // bad-input code. The commands call it before they write anything to a project.
    try {
        return current_settings(input, true);
    } catch (const SettingsError& e) {
        bad_input(fmt::format("Параметры: {}", e.what()));
    }
}

// ---------------------------------------------------------------- projects

void require_project_file(const fs::path& path) {
    // The error_code overloads do not throw, so a path that cannot be queried is reported as not
    // found. An existing folder gets the second message.
    std::error_code ec;
    if (!fs::exists(path, ec)) bad_input("Проект не найден: " + utf8_of(path));
    if (!fs::is_regular_file(path, ec)) bad_input("Это не файл проекта: " + utf8_of(path));
}

// The caller keeps the returned lock in a local variable for the rest of the command. In add and
// collect it is declared before the project, so the project is destroyed first. A project held
// elsewhere ends the command with the bad-input code.
ProjectLock lock_project(const fs::path& path, const std::string& command) {
    try {
        return ProjectLock::acquire(path, lock_program_command(command));
    } catch (const ProjectBusy& e) {
        bad_input(e.what());
    }
}

// Takes no lock itself: status, export and diagnostics only read, while add and collect have
// locked the project before they call it. The default stop token never asks for a stop and the
// progress callback does nothing, so the load runs to its end without output.
LoadedProject open_project(const fs::path& path) {
    require_project_file(path);
    try {
        auto loaded = load_project(path, SettingsInput{}, std::stop_token{},
                                   [](const std::string&, double) {});
        return std::move(*loaded);
    } catch (const std::exception& e) {
        bad_input(fmt::format("Не удалось открыть проект {}:\n{}", utf8_of(path), e.what()));
    }
}

// The settings the project holds, as the window would show them; stored settings it could not
// read are the user's bad input.
Json project_settings(const LoadedProject& project) {
    // A project without usable stored settings gets the default ones here, so export and
    // diagnostics still have a dictionary to work with.
    const SettingsInput input = settings_input_from(project.settings).value_or(SettingsInput{});
    try {
        return current_settings(input, false);
    } catch (const SettingsError& e) {
        bad_input(fmt::format("Параметры проекта: {}", e.what()));
    }
}

// A line of the command's own, shown as the window's log shows it and stored in the project.
void log_line(const ProjectDB* db, const std::string& message, const std::string& level,
              ProgressPrinter* printer = nullptr) {
    // Stored first, so the terminal shows only what the project holds.
    if (db) {
        try {
            db->append_log(level, message, now_iso());
        } catch (...) {
            // A project that cannot take the line must not stop anything; the line is shown.
        }
    }
    const std::string line = "[" + ts() + "] " + level + ": " + message;
    // Once collect has its printer it passes it for each line, so log lines and the redrawn
    // progress line go through one object. Callers without a printer write straight to standard
    // error.
    if (printer) {
        printer->line(line);
    } else {
        console::err(line + "\n");
    }
}

// Called by add and collect, which hold the project's lock, and not by the reading commands. A run
// that was cut off is settled as complete when nothing is pending, else as a recovered pause; for
// any other answer no line is logged.
void recover(const LoadedProject& project) {
    const auto now =
        recover_interrupted_run(*project.db, project.state, project.counts.pending == 0);
    if (now == ProjectState::Complete) log_line(project.db.get(), RECOVERED_COMPLETE_LINE, "INFO");
    if (now == ProjectState::PausedRecovered)
        log_line(project.db.get(), RECOVERED_RUN_LINE, "WARN");
}

// ---------------------------------------------------------------- commands

int command_new(const Arguments& args) {
    fs::path path = path_of(args.positional[0]);
    // The suffix is added only to a name without an extension: "shop" becomes "shop.tfproj", while
    // "shop.v2" already has one and stays as it is.
    if (!path.has_extension()) path += ".tfproj";
    std::error_code ec;
    // New never overwrites. This check is also what entitles the cleanup below to delete the file
    // after a failed creation: it was not there when the command began.
    if (fs::exists(path, ec)) bad_input("Файл уже существует: " + utf8_of(path));
    SettingsInput input;
    // The text goes in whole, a list such as "213,2,225" included; it is judged later in
    // settings_of.
    if (const auto region = option(args, "--region")) input.region_id = *region;
    if (const auto modes = option(args, "--modes")) apply_modes(input, *modes);
    if (const auto batch = option(args, "--batch")) {
        input.batch_size = *batch;
        // A given size is meant to stay constant, so the adaptive choice has to be switched off
        // along with it.
        input.adaptive_batch = false;
    }
    if (const auto pause = option(args, "--pause")) input.batch_delay = *pause;
    // Settings are checked before the lock and the database, so a wrong parameter leaves no file
    // behind.
    const Json settings = settings_of(input);
    ProjectLock lock = lock_project(path, "new");
    try {
        // The database object lives inside the try block, so it is destroyed before the handler
        // runs. The handler can then remove the half-made file, which Windows would normally
        // refuse while it is open.
        const ProjectDB db(path);
        persist_state_into(db, {}, settings);
    } catch (const std::exception& e) {
        lock.release();
        std::error_code ignored;
        fs::remove(path, ignored);
        bad_input(fmt::format("Не удалось создать проект {}:\n{}", utf8_of(path), e.what()));
    }
    console::out("Проект создан: " + utf8_of(path) + "\n");
    return EXIT_COMPLETE;
}

// Tries encodings from the strictest to the loosest, because nearly any bytes pass as CP1251 and
// an earlier test for it would garble UTF-8. Bytes FF FE are not valid UTF-8, so UTF-16 with its
// mark gets to the second test. The CP1251 word "да" is E4 E0, which is neither valid UTF-8 nor a
// UTF-16 mark, so it ends in the third.
std::vector<std::string> phrases_from_input() {
    const std::string bytes = console::read_all_input();
    // A view into bytes, which therefore has to outlive it.
    const std::string_view body = io::skip_utf8_bom(bytes);
    std::string text;
    if (io::is_valid_utf8(body)) {
        text.assign(body);
    } else if (auto utf16 = io::decode_utf16_with_bom(bytes, false)) {
        text = std::move(*utf16);
    } else if (auto cp1251 = io::decode_cp1251(bytes)) {
        text = std::move(*cp1251);
    } else {
        text = io::decode_utf8_lossy(bytes);
    }
    return clean_phrases(text);
}

int command_add(const Arguments& args) {
    const fs::path path = path_of(args.positional[0]);
    require_project_file(path);
    // Every file is read before anything is added, so a bad file adds nothing.
    std::vector<std::string> phrases;
    std::size_t files = 0;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        const std::string& name = args.positional[i];
        try {
            std::vector<std::string> read =
                name == "-" ? phrases_from_input() : read_phrases_file(path_of(name));
            phrases.insert(phrases.end(), std::make_move_iterator(read.begin()),
                           std::make_move_iterator(read.end()));
            // Standard input counts as a file in the closing summary too.
            ++files;
        } catch (const std::exception& e) {
            // The window's box stands beside the file's name; here the text has to name it.
            const std::string text = e.what();
            const std::string file =
                name == "-" ? std::string("стандартный ввод") : utf8_of(path_of(name).filename());
            bad_input(text.find(file) != std::string::npos ? text
                                                           : fmt::format("{}: {}", file, text));
        }
    }
    // The lock is taken only after the reading, so a command that waits for standard input does
    // not keep other programs out of the project.
    ProjectLock lock = lock_project(path, "add");
    LoadedProject project = open_project(path);
    recover(project);
    // Gets the project's phrases, index and results along with the new phrases, and the database
    // to store them in. A text in not_stored means that the storing failed, which ends the command
    // as a failure and not as bad input.
    const MergedPhrases merged =
        merge_phrases(phrases, project.keywords, project.keyword_index, project.results,
                      project.db.get(), project.count_modes);
    if (!merged.not_stored.empty())
        throw CommandError{EXIT_FAILED, fmt::format("Не удалось записать запросы в проект: {}",
                                                    merged.not_stored)};
    const std::string line = merged.added == 0 ? no_new_phrases_line(merged.skipped)
                                               : added_phrases_line(merged.added, merged.skipped);
    log_line(project.db.get(), line, "INFO");
    // The total comes from the merged list only when something was added; otherwise the project's
    // own list is the current one.
    console::out(fmt::format("Прочитано строк: {} (файлов: {}). {}\nВсего запросов в проекте: {}\n",
                             merged.read, files, line,
                             merged.added == 0 ? project.keywords.size() : merged.keywords.size()));
    return EXIT_COMPLETE;
}

std::string state_description(const std::string& state) {
    static const std::map<std::string, std::string> names = {
        {"idle", "сбор не запускался"},
        {"running", "идёт сбор"},
        {"waiting_manual_challenge", "ждёт ручной проверки"},
        {"paused", "пауза"},
        {"paused_recovered", "восстановленная пауза"},
        {"complete", "собрано полностью"},
        {"partial", "собрано частично"},
        {"partial_with_errors", "собрано частично, есть ошибки"},
        {"test_complete", "тест 5 запросов завершён"},
        {"test_complete_with_errors", "тест 5 запросов завершён с ошибками"},
        {"error", "ошибка"},
    };
    // An unknown state is shown by its bare name, so status does not fail on it; a known one reads
    // like "paused (пауза)".
    const auto it = names.find(state);
    return it == names.end() ? state : state + " (" + it->second + ")";
}

// Takes no lock, so it can also report on a project that another program holds. The text is
// gathered in one string and written at the end, so an exception on the way leaves only the error
// message and no half report.
int command_status(const Arguments& args) {
    const fs::path path = path_of(args.positional[0]);
    LoadedProject project = open_project(path);
    const ProjectDB& db = *project.db;
    const SettingsInput input = settings_input_from(project.settings).value_or(SettingsInput{});
    std::string out =
        fmt::format("Проект: {}\nЗапросов: {}\n", utf8_of(path), project.keywords.size());
    std::vector<long long> regions;
    // Settings that cannot be read leave the list empty. The report then goes on with the
    // single-region table instead of ending in an error.
    try {
        regions = settings_regions(current_settings(input, false));
    } catch (const std::exception&) {
    }
    if (project.results_sig) {
        // Stays null when the settings cannot be read; the is_object() test below then falls back
        // to the period kept with the loaded results.
        Json settings;
        try {
            settings = current_settings(input, false);
        } catch (const std::exception&) {
        }
        out +=
            fmt::format("{}; период: {}\n",
                        regions.size() > 1 ? fmt::format("Регионы: {}", fmt::join(regions, ", "))
                                           : fmt::format("Регион: {}", project.results_sig->first),
                        settings.is_object() && settings.contains("period_label")
                            ? settings["period_label"].get<std::string>()
                            : project.results_sig->second);
    }
    // Several regions: a row per region and mode, each region counted on its own.
    if (regions.size() > 1) {
        out += fmt::format("{:<10} {:<8} {:>10} {:>8} {:>10}\n", "Регион", "Режим", "Собрано",
                           "Ошибок", "Осталось");
        const std::string period =
            project.results_sig ? project.results_sig->second : std::string(PERIOD_VALUE);
        const RegionResults read(&db, regions, period,
                                 project.results_sig ? project.results_sig->first : 0,
                                 &project.results, true);
        for (std::size_t r = 0; r < regions.size(); ++r)
            for (const Mode mode : project.count_modes) {
                // Counting with a list of one mode gives each row its own totals.
                const std::vector<Mode> one{mode};
                const ListJobs jobs(project.keywords, one, !project.keyword_index.has_repeats());
                const RunCounts counts =
                    count_run_values(jobs, project.keywords, *read.maps()[r], one);
                // The pending count includes the errors. With 100 jobs, 30 pending and 5 of those
                // errors, the row shows 70 collected, 5 errors and 25 left, which add up to 100
                // again.
                const long long total = static_cast<long long>(jobs.size());
                out += fmt::format("{:<10} {:<8} {:>10} {:>8} {:>10}\n", regions[r],
                                   mode_name(mode), total - counts.pending, counts.errors,
                                   counts.pending - counts.errors);
            }
    } else {
        out += fmt::format("{:<8} {:>10} {:>8} {:>10}\n", "Режим", "Собрано", "Ошибок", "Осталось");
        for (const Mode mode : project.count_modes) {
            const std::vector<Mode> one{mode};
            const ListJobs jobs(project.keywords, one, !project.keyword_index.has_repeats());
            // Same arithmetic as for several regions, but on the results that came with the
            // project, so nothing more is read from the database.
            const RunCounts counts = count_run_values(jobs, project.keywords, project.results, one);
            const long long total = static_cast<long long>(jobs.size());
            out +=
                fmt::format("{:<8} {:>10} {:>8} {:>10}\n", mode_name(mode), total - counts.pending,
                            counts.errors, counts.pending - counts.errors);
        }
    }
    // As the file holds it, a state this version does not know included.
    const std::string state = db.get_meta("state", "");
    out += "Состояние: " + state_description(state.empty() ? "idle" : state) + "\n";
    if (const auto holder = current_holder(path))
        out += "Открыт для записи: " + holder_description(*holder) + "\n";
    const std::string run_id = db.get_meta("last_run_id", "");
    if (!run_id.empty()) {
        out +=
            fmt::format("Последний запуск: {} ({}), начат {}", run_id,
                        db.get_meta("last_run_kind", ""), db.get_meta("last_run_started_at", ""));
        const std::string finished = db.get_meta("last_run_finished_at", "");
        // A run without a stored finishing time, such as one still going on, is shown with its
        // start only.
        if (!finished.empty()) out += ", завершён " + finished;
        out += "\n";
    } else {
        out += "Последний запуск: нет\n";
    }
    console::out(out);
    return EXIT_COMPLETE;
}

// Reads the project without a lock. Trouble with the project or its settings ends with the
// bad-input code, a failure while the workbook is being built or written with the general failure
// code.
int command_export(const Arguments& args) {
    const fs::path path = path_of(args.positional[0]);
    const fs::path target = path_of(args.positional[1]);
    LoadedProject project = open_project(path);
    const Json settings = project_settings(project);
    if (project.keywords.empty()) bad_input("В проекте нет запросов.");
    // Only the modes ticked in the project's settings reach the workbook, in the main snapshot and
    // in the regional ones alike.
    const std::vector<std::string> ticked = ticked_modes(settings);
    WorkbookInput workbook{ResultsSnapshot::take(project.keywords, project.results, ticked),
                           settings,
                           project.db,
                           utf8_of(path),
                           TextTable(5),
                           {},
                           project.results_sig ? project.results_sig->first : 0};
    try {
        // Several regions: each one in the workbook, as the window writes it.
        if (const std::vector<long long> regions = settings_regions(settings); regions.size() > 1) {
            // The region already loaded is handed over together with its results, 0 standing in
            // when the project has none loaded.
            const RegionResults read(project.db.get(), regions,
                                     settings["period"].get<std::string>(), workbook.shown_region,
                                     &project.results, true);
            add_region_snapshots(workbook, project.keywords, read, ticked, ExportControl{});
        }
        write_results_workbook(target, workbook, ExportControl{});
    } catch (const std::exception& e) {
        throw CommandError{EXIT_FAILED, e.what()};
    }
    console::out("Выгружен один XLSX-файл: " + utf8_of(target) + "\n");
    return EXIT_COMPLETE;
}

// Follows the same path as export, but accepts a project without phrases, since diagnostics can be
// wanted for an empty one too.
int command_diagnostics(const Arguments& args) {
    const fs::path path = path_of(args.positional[0]);
    const fs::path target = path_of(args.positional[1]);
    LoadedProject project = open_project(path);
    const Json settings = project_settings(project);
    try {
        write_diagnostic_bundle(target, bundle_input(project.db, path, settings), ExportControl{});
    } catch (const std::exception& e) {
        throw CommandError{EXIT_FAILED, e.what()};
    }
    console::out("Экспортирована диагностика: " + utf8_of(target) + "\n");
    return EXIT_COMPLETE;
}

// The remote gate and the legal notice, as the window has them before a run starts.
void require_collection_allowed() {
    // The check takes a cancel flag, but nothing sets it here: the command waits until the check
    // returns.
    std::atomic<bool> cancel{false};
    const auto http = make_http_client();
    const CheckResult check = run_remote_check(*http, default_check_input(false), cancel);
    // A failed check is only mentioned on the terminal, not stored in the project. The decision
    // rests on the state read from the manifest that the check returned.
    if (check.failure_kind) log_line(nullptr, check_in_failure_line(*check.failure_kind), "INFO");
    const RemoteState state = read_remote_state(check.manifest);
    if (!state.collection_allowed) throw CommandError{EXIT_NOT_ALLOWED, gate_refusal_text(state)};
    // At least version 1 is required, so a manifest with version 0 does not waive the notice. With
    // version 3 published and 2 accepted the command is refused; with 3 accepted it goes on.
    const int version = std::max(1, legal_payload(check.manifest).version);
    // A configuration that cannot be read leaves this at 0, below any required version, so the
    // doubt counts as not accepted.
    int seen = 0;
    try {
        seen = legal_version_seen(load_config());
    } catch (const std::exception&) {
    }
    if (seen < version)
        throw CommandError{EXIT_NOT_ALLOWED,
                           "Сбор не разрешён: правовое уведомление ещё не принято. Откройте "
                           "программу в окне, прочитайте уведомление и нажмите «ОК», затем "
                           "повторите команду."};
}

// The partial state with errors has its own code, so it has to be told apart from the plain one.
// States not listed, such as "error", "running" or an empty text, count as failure. A needed
// manual check does not show here; command_collect answers that before it asks.
int exit_code_of_state(const std::string& state) {
    if (state == "complete" || state == "test_complete") return EXIT_COMPLETE;
    if (state == "partial_with_errors" || state == "test_complete_with_errors")
        return EXIT_VALUES_IN_ERROR;
    if (state == "partial" || state == "paused") return EXIT_VALUES_LEFT;
    return EXIT_FAILED;
}

// The order of the steps matters. Wrong words are refused before the lock, settings and an empty
// project before any network call, and the remote gate comes before recover, so a refused command
// logs nothing into the project. Only when there is something to collect does the run begin and
// the thread start.
int command_collect(const Arguments& args) {
    const fs::path path = path_of(args.positional[0]);
    const std::string kind = option(args, "--kind").value_or("pending");
    if (kind != "pending" && kind != "errors" && kind != "test5")
        bad_input(fmt::format("Неизвестный вид сбора «{}». Виды: pending, errors, test5.", kind));
    const bool unattended = args.flags.contains("--unattended");
    require_project_file(path);

    ProjectLock lock = lock_project(path, "collect");
    LoadedProject project = open_project(path);
    // The stored settings are the base and the command line replaces just the region and the
    // modes, so batch size, pause and the rest stay as the project has them.
    SettingsInput input = settings_input_from(project.settings).value_or(SettingsInput{});
    if (const auto region = option(args, "--region")) input.region_id = *region;
    if (const auto modes = option(args, "--modes")) apply_modes(input, *modes);
    const Json settings = settings_of(input);
    if (project.keywords.empty()) bad_input("В проекте нет запросов. Добавьте их командой add.");
    require_collection_allowed();
    recover(project);

    const std::vector<long long> regions = settings_regions(settings);
    const std::string period = settings["period"].get<std::string>();
    const std::vector<Mode> modes =
        modes_from_names(settings["modes"].get<std::vector<std::string>>());
    auto jobs = std::make_shared<const JobList>(make_jobs(project.keywords, modes));
    PreparedRun prepared;
    if (regions.size() > 1) {
        // Planned as the window plans it: every listed region, one after another.
        const bool loaded = project.results_sig && project.results_sig->second == period;
        const RegionResults read(project.db.get(), regions, period,
                                 loaded ? project.results_sig->first : 0,
                                 loaded ? &project.results : nullptr);
        prepared = prepare_run(kind, jobs, read, project.keywords);
    } else {
        const std::pair<long long, std::string> sig(regions.front(), period);
        // True also when nothing was loaded, since an empty optional differs from any pair. With
        // results of region 213 in memory and "--region 2" given, the plan would otherwise count
        // region 213's values as collected.
        if (project.results_sig != sig)
            project.results = project.db->load_results(sig.first, sig.second);
        prepared = prepare_run(kind, jobs, project.results, project.keywords);
    }
    // Having nothing to collect is a success. The return comes before begin_run, so no run is
    // started for it.
    if (prepared.plan.target.empty()) {
        const RunKind& info = run_kind(kind);
        log_line(nullptr, std::string(info.empty_text), "INFO");
        return EXIT_COMPLETE;
    }

    // From the run's start on, Ctrl+C is the Stop button: the project never says "running"
    // for a process that was simply cut off.
    console::catch_interrupt();
    StartedRun run = begin_run(*project.db, kind, settings, std::move(prepared));
    ProgressPrinter printer(console::err_is_terminal());
    for (const auto& line : run.opening_lines) log_line(project.db.get(), line, "INFO", &printer);

    Event stop, manual_resume, show_browser;
    CommandRunHost host(printer);
    // Declared after the events and the host, the thread object is destroyed before them, so what
    // the run was given outlives it on every way out, exceptions included.
    RunThread thread;
    thread.start(std::move(run.settings), host, RunEvents{stop, manual_resume, show_browser},
                 default_run_seams(), std::move(run.keywords), project.db);

    using Steady = std::chrono::steady_clock;
    // Holds the time of the first stop, whoever asked for it, and is set once. It keeps a second
    // Ctrl+C from logging again and starts the half second after which the browser call is given
    // up.
    std::optional<Steady::time_point> stop_asked;
    bool browser_cancelled = false;
    // Remembers that a check nobody could do ended the run, which decides the exit code after the
    // loop.
    bool manual_needed = false;
    // True only while Enter on the terminal has a meaning; it selects which of the two waits at
    // the loop's end is used.
    bool waiting_enter = false;
    while (!host.ended()) {
        if (console::interrupted() && !stop_asked) {
            log_line(project.db.get(), STOP_REQUESTED_LINE, "WARN", &printer);
            stop.set();
            stop_asked = Steady::now();
        }
        // The stop ends every pause of the run at once; a browser call still under way after
        // half a second is given up, as when the window closes (what it collected is stored).
        if (stop_asked && !browser_cancelled &&
            Steady::now() - *stop_asked > std::chrono::milliseconds(500)) {
            thread.cancel_browser();
            browser_cancelled = true;
        }
        if (const auto check = host.take_manual_check()) {
            // The check is over or was withdrawn, so a later Enter must no longer confirm
            // anything.
            if (!check->waiting) {
                waiting_enter = false;
            } else if (unattended) {
                manual_needed = true;
                log_line(project.db.get(),
                         manual_check_title(check->stage, check->number) +
                             ". Запуск без человека (--unattended): сбор ставится на паузу, всё "
                             "собранное сохранено.",
                         "WARN", &printer);
                stop.set();
                // An earlier Ctrl+C keeps its time, so the half second is not started anew.
                if (!stop_asked) stop_asked = Steady::now();
            } else {
                // The window is shown before the prompt is printed, since the prompt says that it
                // is already there.
                show_browser.set();
                printer.line(manual_check_title(check->stage, check->number));
                printer.line(
                    "Chromium показан. Пройдите проверку там, затем нажмите Enter здесь. Ctrl+C "
                    "останавливает сбор.");
                waiting_enter = true;
            }
        }
        if (const auto detail = host.take_not_ready()) {
            printer.line(*detail);
            // After an Enter the flag is off; a report that the page is not ready turns it on
            // again, so the user can confirm once more. An unattended run has nobody to ask.
            waiting_enter = !unattended;
        }
        if (waiting_enter && !stop_asked && console::input_ended()) {
            // Nobody can press Enter (the input was closed, a scheduler's run): as unattended.
            manual_needed = true;
            log_line(project.db.get(),
                     "Стандартный ввод закрыт, подтвердить проверку нельзя: сбор ставится на "
                     "паузу, всё собранное сохранено.",
                     "WARN", &printer);
            stop.set();
            stop_asked = Steady::now();
            waiting_enter = false;
        }
        // Each pass waits in one place, with a limit of 100, so that Ctrl+C, new reports from the
        // run and the progress line are looked at again soon. Once a stop is asked, Enter is no
        // longer read and the loop waits for the run's end.
        if (waiting_enter && !stop_asked) {
            if (console::line_ready(100)) {
                log_line(project.db.get(), MANUAL_CHECK_CONFIRMED_LINE, "INFO", &printer);
                manual_resume.set();
                waiting_enter = false;
            }
        } else {
            host.wait_for_end(std::chrono::milliseconds(100));
        }
        printer.redraw();
    }
    thread.finished();
    printer.finish();
    const std::string status = host.last_status();
    if (!status.empty()) console::err(status + "\n");
    // Has to come before the state is looked at: such a run is stopped like any other, and a state
    // of "paused" would give the code for values left instead of the one for a manual check.
    if (manual_needed) return EXIT_MANUAL_CHECK;
    std::string state;
    try {
        // The result is taken from what the project holds after the run, not from the run's
        // messages, so the exit code agrees with a later status command.
        state = project.db->get_meta("state", "");
    } catch (const std::exception& e) {
        throw CommandError{EXIT_FAILED, e.what()};
    }
    return exit_code_of_state(state);
}

}  // namespace

// Decides between window and command line. Any first word without a leading dash goes to the
// command line, so a mistyped "colect" gets an error message and not a window. An unknown word
// with a dash, or no word at all, answers false.
bool is_command_line(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string first = argv[1];
    return first == "--help" || first == "-h" || first == "help" || grammars().contains(first) ||
           (!first.empty() && first[0] != '-');
}

int run_command_line(int argc, char** argv) {
    // Has to come first, since everything after it may write to the console.
    console::attach();
    try {
        const Arguments args = parse_arguments(console::arguments(argc, argv));
        if (args.help) {
            // Help is answered before the work folder is created, so it works even where that
            // folder cannot be made.
            const auto it = command_help().find(args.command);
            console::out(it == command_help().end() ? GENERAL_HELP : it->second);
            return EXIT_COMPLETE;
        }
        try {
            ensure_app_dirs();
        } catch (const std::exception& e) {
            throw CommandError{EXIT_FAILED,
                               std::string("Не удалось создать рабочую папку:\n") + e.what()};
        }
        if (args.command == "new") return command_new(args);
        if (args.command == "add") return command_add(args);
        if (args.command == "status") return command_status(args);
        if (args.command == "collect") return command_collect(args);
        if (args.command == "export") return command_export(args);
        // No test is needed: parse_arguments lets through only the commands in grammars(), and the
        // other five have returned above.
        return command_diagnostics(args);
    } catch (const CommandError& e) {
        // The message goes to standard error and the code back to the caller. Exceptions that no
        // command has translated end in the second handler with the general failure code.
        console::err("Ошибка: " + shown_failure(e.message) + "\n");
        return e.code;
    } catch (const std::exception& e) {
        console::err("Ошибка: " + shown_failure(e.what()) + "\n");
        return EXIT_FAILED;
    }
}

}  // namespace tallyfern
