/*
 * Finds the per-user folders and reads and writes the JSON configuration kept there, including the
 * installation id. Loading tries the current file, then the legacy one, and falls back to an empty
 * object. Saving goes through write_json_file, which fills a temporary sibling and moves it over
 * the target. Loads, saves and whole load-change-save cycles take one recursive process-wide lock,
 * so a function holding it can call the others on the same thread.
 */
#include "collector/core/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "collector/core/path_text.h"
#include "collector/core/phrases.h"

#ifdef _WIN32
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace fs = std::filesystem;

namespace tallyfern {

namespace {

// One lock for every load-change-save cycle in the process. Recursive because load_config
// saves (legacy migration) and update_config loads and saves while holding it.
std::recursive_mutex& config_mutex() {
    // Created on first use, which the language makes thread-safe, so the lock works however early
    // the first caller comes.
    static std::recursive_mutex mutex;
    return mutex;
}

#ifdef _WIN32
std::optional<fs::path> env_path(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    // A variable that is set but empty counts as unset; otherwise the folders would be built on an
    // empty path and land relative to the current directory.
    if (value == nullptr || *value == L'\0') return std::nullopt;
    return fs::path(value);
}

fs::path home_dir() {
    if (auto profile = env_path(L"USERPROFILE")) return *profile;
    const auto drive = env_path(L"HOMEDRIVE");
    const auto rest = env_path(L"HOMEPATH");
    // Joined as plain text because HOMEPATH brings its own leading backslash: "C:" and
    // "\Users\name" give "C:\Users\name".
    if (drive && rest) return fs::path(drive->native() + rest->native());
    return fs::path(L".");
}
#else
std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

fs::path home_dir() {
    if (auto home = env_path("HOME")) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return fs::path(".");
}
#endif

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Only a real read error counts as failure; an empty file comes back as an empty string.
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

// The parsed content of a configuration candidate; nullopt when it is missing, unreadable or
// not JSON. A JSON value that is not an object counts as an empty configuration.
std::optional<Json> read_candidate(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    // An object rather than nullopt, which ends the search in load_config: a current file holding
    // [] gives an empty configuration, while one that does not parse lets the legacy file be
    // tried.
    if (!value->is_object()) return Json::object();
    return value;
}

void random_bytes(unsigned char* out, std::size_t size) {
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
        0) {
        throw std::runtime_error("BCryptGenRandom failed");
    }
#elif defined(__linux__)
    std::size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what is already filled.
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
#else
    arc4random_buf(out, size);
#endif
}

// Checks length, hyphen places and lower-case hex digits only. The version digit is not examined,
// so a stored id of another UUID version is kept.
bool is_canonical_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string new_uuid4() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    // Keeps the low four random bits and fixes the high ones: 0xB7 becomes 0x47. Byte 8 likewise
    // keeps six bits, so 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23, the places
        // is_canonical_uuid checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string random_uuid4() {
    return new_uuid4();
}

fs::path get_app_dir() {
#ifdef _WIN32
    if (auto local = env_path(L"LOCALAPPDATA")) return *local / APP_FOLDER_NAME;
    return home_dir() / APP_FOLDER_NAME;
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / APP_FOLDER_NAME;
#else
    if (auto data = env_path("XDG_DATA_HOME")) return *data / APP_FOLDER_NAME;
    return home_dir() / ".local" / "share" / APP_FOLDER_NAME;
#endif
}

void ensure_app_dirs() {
    fs::create_directories(get_app_dir());
    fs::create_directories(projects_dir());
    fs::create_directories(profile_dir());
}

fs::path profile_dir() {
    return get_app_dir() / "browser-profile";
}
std::string profile_path_display() {
    return path_utf8(profile_dir());
}
fs::path projects_dir() {
    return get_app_dir() / "projects";
}
fs::path config_file() {
    return get_app_dir() / CONFIG_FILE_NAME;
}
fs::path legacy_config_file() {
    return get_app_dir() / LEGACY_CONFIG_FILE_NAME;
}
fs::path remote_cache_file() {
    return get_app_dir() / REMOTE_CACHE_FILE_NAME;
}

const std::string& managed_chromium_exe() {
    // Initialised once, so the returned reference stays valid and later changes to the environment
    // have no effect, unlike get_app_dir.
    static const std::string value = [] {
#ifdef _WIN32
        // The narrow environment is in the ANSI code page; the path may hold any character.
        const auto raw = env_path(L"TALLYFERN_CHROMIUM_EXE");
        return raw ? strip_text(path_utf8(*raw)) : std::string();
#else
        const char* raw = std::getenv("TALLYFERN_CHROMIUM_EXE");
        return raw == nullptr ? std::string() : strip_text(raw);
#endif
    }();
    return value;
}

Json load_config() {
    std::lock_guard lock(config_mutex());
    if (auto current = read_candidate(config_file())) return std::move(*current);
    if (auto legacy = read_candidate(legacy_config_file())) {
        try {
            save_config(*legacy);
        } catch (const std::exception&) {
            // The legacy content is still usable; the copy is retried at the next load.
        }
        return std::move(*legacy);
    }
    return Json::object();
}

void write_json_file(const fs::path& target, const Json& value) {
    fs::path temp = target;
    // The sibling sits in the target's folder, so the move stays on one volume. Its name is fixed
    // ("a.json" uses "a.tmp") and no lock is taken here, so callers must not write the same target
    // at the same time; save_config ensures that for the configuration within the process.
    temp.replace_extension(".tmp");
    std::error_code ec;
    // An error here is not checked, since a missing folder makes opening the temporary file fail
    // just below.
    fs::create_directories(target.parent_path(), ec);
    const std::string text = dump_json(value, 2);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            // Saved first because building the message may change errno.
            const int err = errno;
            throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) +
                                     ": '" + path_utf8(temp) + "'");
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk shows in the check that follows. The file
        // must also be closed before it is moved on Windows.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            throw std::runtime_error("write failed: '" + path_utf8(temp) + "'");
        }
    }
#ifdef _WIN32
    // Replace the target in one step, as rename does on POSIX.
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    }
#else
    fs::rename(temp, target, ec);
#endif
    if (ec) {
        // A separate code, so that the cleanup does not overwrite the move's error reported below.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("rename failed", temp, target, ec);
    }
}

void save_config(const Json& config) {
    std::lock_guard lock(config_mutex());
    write_json_file(config_file(), config);
}

void update_config(const std::function<void(Json&)>& change) {
    std::lock_guard lock(config_mutex());
    Json config = load_config();
    const Json before = config;
    // Must edit the object it is given. The lock lets it call update_config again on this thread,
    // but keys saved that way are lost when this older copy is written afterwards.
    change(config);
    // Most changes set what is already there (the endpoint after every forecast): the file is
    // only rewritten when it would differ.
    if (config != before) save_config(config);
}

std::string get_installation_id() {
    // Held from load to save, so two threads asking for the first id at once get the same one.
    std::lock_guard lock(config_mutex());
    Json config = load_config();
    if (const auto it = config.find("installation_id"); it != config.end() && it->is_string()) {
        std::string stored = strip_text(it->get<std::string>());
        for (char& c : stored) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // An upper-case id is accepted as it is stored; the file is not rewritten for it.
        if (is_canonical_uuid(stored)) return stored;
    }
    // Reached when the id is absent, not a string or malformed; the other keys of the loaded
    // configuration are kept.
    const std::string id = new_uuid4();
    config["installation_id"] = id;
    try {
        save_config(config);
    } catch (const std::exception&) {
        // Without a writable configuration the id is simply made again next time.
    }
    return id;
}

}  // namespace tallyfern
