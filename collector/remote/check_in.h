// The remote-control check: the cache file, the check-in over an HttpClient, and the threads
// the checks run on. No Qt; the window applies what a check returns.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collector/core/identity.h"
#include "collector/core/json_text.h"
#include "collector/remote/http_client.h"

namespace tallyfern {

inline constexpr const char* REMOTE_CONTROL_PATH =
    "/wp-json/tallyfern-control/v1/checkin/kavo_collector";
inline constexpr double REMOTE_CACHE_TTL = 86400.0;
inline constexpr std::chrono::milliseconds REMOTE_CHECK_TIMEOUT{6000};
inline constexpr std::size_t REMOTE_ANSWER_LIMIT = 512000;

// The check-in address: TALLYFERN_REMOTE_CONTROL_URL (the standard path is added when it
// names no path), else the maker's host in the reserved .example domain until it names one.
std::string remote_control_url();

// ---- cache file ----

struct RemoteCache {
    Json manifest = Json::object();  // empty when missing or not an object
    double fetched_at = 0;           // 0 when missing or unusable
    std::string client_version;
    std::string platform;
};

// Never throws: a missing, unreadable or non-object file is an empty cache.
RemoteCache load_remote_cache(const std::filesystem::path& file);
// fetched_at, client_version, platform, manifest; written through a ".tmp" sibling that then
// replaces the file. Throws on failure.
void save_remote_cache(const std::filesystem::path& file, const Json& manifest, double fetched_at,
                       std::string_view client_version, const std::string& platform);
// Whether the cache may be used without asking: a manifest, this version and platform, and
// younger than REMOTE_CACHE_TTL.
bool cache_is_fresh(const RemoteCache& cache, double now, std::string_view version,
                    const std::string& platform);

// ---- the check ----

struct CheckInput {
    bool force = false;
    std::string url;
    std::string version = std::string(APP_VERSION);
    std::string platform;
    std::filesystem::path cache_file;
    std::function<double()> clock;                 // seconds since the epoch
    std::function<std::string()> installation_id;  // read only when a request goes out
};

// The input of a real check: the configured address, this platform, the work folder's cache,
// the system clock and the stored installation id.
CheckInput default_check_input(bool force);

// The request a check-in sends.
HttpRequest check_in_request(const std::string& url, const std::string& installation_id,
                             std::string_view version, const std::string& platform);

struct CheckResult {
    // The fresh manifest, else the cached one whatever its age, else an empty object.
    Json manifest = Json::object();
    bool requested = false;                   // a check-in went out
    std::optional<std::string> failure_kind;  // why the check-in failed, for the log
};

CheckResult run_remote_check(HttpClient& http, const CheckInput& input,
                             const std::atomic<bool>& cancel);

// The "INFO" line for a failed check-in.
std::string check_in_failure_line(const std::string& kind);

// ---- threads ----

// Owns the check threads: each start() runs a body on a new thread; finished threads are
// joined at the next start, the rest on destruction, after raising the cancel flag so a
// check under way gives up its exchange instead of running out its time limit.
class RemoteCheckThreads {
  public:
    RemoteCheckThreads() = default;
    RemoteCheckThreads(const RemoteCheckThreads&) = delete;
    RemoteCheckThreads& operator=(const RemoteCheckThreads&) = delete;
    ~RemoteCheckThreads();

    void start(std::function<void()> body);
    const std::atomic<bool>& cancel_flag() const { return cancel_; }
    bool cancelled() const { return cancel_.load(); }
    // Raises the cancel flag: a check under way gives up, none starts its exchange.
    void cancel() { cancel_ = true; }
    // Raises the cancel flag and joins every thread.
    void cancel_and_join();

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Running> threads_;
    std::atomic<bool> cancel_{false};
};

}  // namespace tallyfern
