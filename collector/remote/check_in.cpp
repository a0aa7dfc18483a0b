#include "collector/remote/check_in.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "collector/core/config.h"
#include "collector/core/phrases.h"
#include "collector/remote/manifest.h"

namespace tallyfern {

namespace fs = std::filesystem;

namespace {

// Two checks may run at once; their cache writes must not share the temporary file.
std::mutex& cache_write_mutex() {
    // A function-local static is initialized once even when two threads arrive here together.
    static std::mutex m;
    return m;
}

// Accepts a number or a string holding one. The result 0 makes a cache look fetched in 1970, hence
// stale.
double number_or_zero(const Json& value) {
    double v = 0;
    if (value.is_number()) {
        v = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = strip_text(value.get<std::string>());
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // from_chars() reads "12abc" as 12 and stops, so a number with a tail is reset to 0.
        if (ec != std::errc() || end != text.data() + text.size()) v = 0;
    }
    // from_chars() also accepts "inf" and "nan", which would upset the age comparison.
    return std::isfinite(v) ? v : 0;
}

bool is_https(std::string_view url) {
    static constexpr std::string_view SCHEME = "https://";
    if (url.size() <= SCHEME.size()) return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] + 32) : url[i];
        if (c != SCHEME[i]) return false;
    }
    return true;
}

double epoch_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string remote_control_url() {
    const char* env = std::getenv("TALLYFERN_REMOTE_CONTROL_URL");
    std::string url = env ? strip_text(env) : std::string();
    if (url.empty()) return std::string("https://tallyfern.example") + REMOTE_CONTROL_PATH;
    // A bare origin gets the standard path.
    const std::size_t scheme = url.find("://");
    // The search for a path starts behind "://": with "https" that is found at 5, so it starts at
    // 8. From 0 it would take the scheme's own slashes for a path.
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t slash = url.find('/', host);
    if (slash == std::string::npos) return url + REMOTE_CONTROL_PATH;
    // The lone trailing slash is dropped because REMOTE_CONTROL_PATH brings its own; an address
    // with a longer path is returned as it is.
    if (slash == url.size() - 1) return url.substr(0, slash) + REMOTE_CONTROL_PATH;
    return url;
}

RemoteCache load_remote_cache(const fs::path& file) {
    RemoteCache cache;
    std::ifstream in(file, std::ios::binary);
    if (!in) return cache;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto value = parse_json(text);
    if (!value || !value->is_object()) return cache;
    // A manifest of another type leaves the empty object in place, which cache_is_fresh() never
    // accepts.
    if (const auto m = value->find("manifest"); m != value->end() && m->is_object())
        cache.manifest = *m;
    if (const auto f = value->find("fetched_at"); f != value->end())
        cache.fetched_at = number_or_zero(*f);
    cache.client_version = member_text(*value, "client_version");
    cache.platform = member_text(*value, "platform");
    return cache;
}

void save_remote_cache(const fs::path& file, const Json& manifest, double fetched_at,
                       std::string_view client_version, const std::string& platform) {
    Json cache = Json::object();
    cache["fetched_at"] = fetched_at;
    cache["client_version"] = std::string(client_version);
    cache["platform"] = platform;
    cache["manifest"] = manifest;
    std::lock_guard lock(cache_write_mutex());
    write_json_file(file, cache);
}

bool cache_is_fresh(const RemoteCache& cache, double now, std::string_view version,
                    const std::string& platform) {
    // An entry fetched at 1000 is fresh until just before 87400, where the age reaches 86400 and
    // the strict comparison fails. A change of version or platform makes it stale at once.
    return !cache.manifest.empty() && cache.client_version == version &&
           cache.platform == platform && now - cache.fetched_at < REMOTE_CACHE_TTL;
}

CheckInput default_check_input(bool force) {
    CheckInput in;
    in.force = force;
    in.url = remote_control_url();
    in.platform = get_platform_id();
    in.cache_file = remote_cache_file();
    // The clock and the id are handed over as functions, not called here, so the id is read only
    // when a request is built.
    in.clock = epoch_now;
    in.installation_id = get_installation_id;
    return in;
}

HttpRequest check_in_request(const std::string& url, const std::string& installation_id,
                             std::string_view version, const std::string& platform) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Tallyfern-KAVO/" + std::string(version)},
                       {"Accept", "application/json"},
                       {"Content-Type", "application/json; charset=utf-8"}};
    request.body = check_in_body(installation_id, version, platform);
    request.timeout = REMOTE_CHECK_TIMEOUT;
    request.max_answer_bytes = REMOTE_ANSWER_LIMIT;
    return request;
}

CheckResult run_remote_check(HttpClient& http, const CheckInput& input,
                             const std::atomic<bool>& cancel) {
    const RemoteCache cache = load_remote_cache(input.cache_file);
    CheckResult result;
    result.manifest = cache.manifest;
    if (!input.force && cache_is_fresh(cache, input.clock(), input.version, input.platform))
        return result;

    // The check-in travels over TLS only; another scheme in the address setting is refused
    // as an endpoint that cannot be reached.
    if (!is_https(input.url)) {
        result.failure_kind = "InvalidURL";
        return result;
    }
    result.requested = true;
    try {
        const HttpResponse answer = http.post(
            check_in_request(input.url, input.installation_id(), input.version, input.platform),
            cancel);
        if (answer.status < 200 || answer.status > 299)
            throw HttpFailure("HTTPError", "status " + std::to_string(answer.status));
        if (auto manifest = manifest_from_answer(answer.body)) {
            try {
                save_remote_cache(input.cache_file, *manifest, input.clock(), input.version,
                                  input.platform);
            } catch (const std::exception&) {
                // Without a cache the next start simply asks again.
            }
            result.manifest = std::move(*manifest);
        }
    } catch (const HttpFailure& failure) {
        result.failure_kind = failure.kind();
    } catch (const MalformedAnswer&) {
        result.failure_kind = "JSONDecodeError";
    } catch (const std::exception&) {
        result.failure_kind = "RuntimeError";
    }
    return result;
}

std::string check_in_failure_line(const std::string& kind) {
    return "Remote Control: endpoint недоступен, локальная работа не блокируется (" + kind + ").";
}

// ---------------------------------------------------------------- threads

RemoteCheckThreads::~RemoteCheckThreads() {
    cancel_and_join();
}

// Joins the threads that have finished, then launches body. Threads still at work are passed over,
// so the caller does not wait for a running check.
void RemoteCheckThreads::start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            // The flag is the last thing a thread sets, so this join is brief. It must come before
            // erase(), as destroying a joinable std::thread ends the process.
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    // Shared by the thread and its list entry, so the flag lives as long as either needs it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([body = std::move(body), done] {
                            try {
                                // An exception leaving a thread's function would call
                                // std::terminate().
                                body();
                            } catch (...) {
                                // A check that fails in an unforeseen way changes nothing.
                            }
                            done->store(true);
                        }),
                        done});
}

void RemoteCheckThreads::cancel_and_join() {
    // Raised before the joins, so that bodies watching cancel_flag() can stop early. Nothing
    // lowers it again.
    cancel_ = true;
    std::list<Running> threads;
    {
        std::lock_guard lock(mutex_);
        // The list is taken over under the lock but joined outside it; a body that calls start()
        // meanwhile would otherwise wait for the mutex while this thread waits for the body.
        threads.swap(threads_);
    }
    for (auto& r : threads) {
        if (r.thread.joinable()) r.thread.join();
    }
}

}  // namespace tallyfern
