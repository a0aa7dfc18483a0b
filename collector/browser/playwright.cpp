/*
 * Drives Chromium through a Playwright driver process, exchanging JSON messages over its standard
 * input and output. A page method packs its arguments, `Connection::call` numbers the message,
 * writes it and sleeps; a reader thread parses what comes back and hands each answer to the
 * sleeping call by that number. The driver's events feed a local mirror of its objects, from which
 * page addresses, closed flags and the list of open pages are answered without a driver call. One
 * mutex guards the mirror and the waiting calls, and it must be free while a message is written or
 * the reader is joined. Death and cancellation are final for a connection, and closing a context
 * ends its driver as well.
 */
#include "collector/browser/playwright.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "collector/browser/driver_process.h"
#include "collector/browser/js_value.h"
#include "collector/core/config.h"
#include "collector/core/path_text.h"

namespace tallyfern {

namespace {

// Playwright's own text for calls on something that has gone away.
constexpr const char* TARGET_CLOSED = "Target page, context or browser has been closed";
// Playwright's default time limit for actions and navigation.
constexpr double DEFAULT_TIMEOUT_MS = 30000;
// How much longer than its own time limit we wait for the driver to answer a call: the driver
// reports its own time-outs, this only catches a driver that stopped answering.
constexpr auto DRIVER_GRACE = std::chrono::milliseconds(10000);
// Calls that have no time limit in the driver (content, evaluate, count, visibility, ...). Long
// enough for a form post, whose page script gives up after 60 s by itself.
constexpr auto UNLIMITED_CALL_WAIT = std::chrono::milliseconds(120000);
// Closing a context takes about 0.2 s; beyond this the driver is killed instead.
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(10000);
// Applies when the driver still responds: it gets this long to close the browser and exit by
// itself. `BrowserContext::close` passes 0 instead after a close call that timed out.
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(5000);
constexpr const char* CANCELLED = "Действие в браузере прервано: сбор остановлен.";

// Compact text on one line. The replace handler turns invalid UTF-8 into U+FFFD; the library's
// default would throw here, so one bad byte in a page's text or a file name would make the call
// fail.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON from JavaScript may carry lone UTF-16 surrogates as \uD800-style escapes, which are not
// valid Unicode; they become U+FFFD so that the message still parses.
std::string replace_lone_surrogates(const std::string& text) {
    auto hex_at = [&](std::size_t pos, unsigned& value) {
        if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return false;
        value = 0;
        for (std::size_t i = pos + 2; i < pos + 6; ++i) {
            const char c = text[i];
            // Four bits per digit: for "d83d" the value grows 0xD, 0xD8, 0xD83, 0xD83D.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        unsigned unit = 0;
        if (!hex_at(i, unit)) {
            // Both characters must be consumed together. In an escaped backslash followed by
            // "ud800", stepping over just the first backslash would make the second one look like
            // the start of a surrogate escape and change plain text.
            out.append(text, i, 2);  // any other escape, including "\\"
            i += 2;
            continue;
        }
        unsigned next = 0;
        if (unit >= 0xD800 && unit <= 0xDBFF && hex_at(i + 6, next) && next >= 0xDC00 &&
            next <= 0xDFFF) {
            out.append(text, i, 12);
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

#ifndef _WIN32
// Blank text becomes empty without a special case: the first search answers npos, so everything is
// erased, and the second search's npos + 1 wraps to 0, which erases nothing more.
std::string trimmed(std::string text) {
    const char* space = " \t\r\n";
    text.erase(0, text.find_first_not_of(space));
    text.erase(text.find_last_not_of(space) + 1);
    return text;
}
#endif

// The driver's message without what follows it: the stack of a script that threw ("    at
// eval (...)" lines) and the "Call log:" of an action. Stored and shown texts leave those out;
// the exception carries them as its detail, for the failure's trace.
std::string first_part(std::string message) {
    // The second marker is searched in the text already cut at the first, so the message ends at
    // whichever marker comes earlier. "Timeout 30000ms exceeded.\nCall log:\n..." becomes "Timeout
    // 30000ms exceeded."; a text with neither marker stays whole.
    for (const char* tail : {"\n    at ", "\nCall log:"}) {
        const auto at = message.find(tail);
        if (at != std::string::npos) message.erase(at);
    }
    return message;
}

std::filesystem::path node_executable(const std::filesystem::path& driver_dir) {
#ifdef _WIN32
    return driver_dir / "node.exe";
#else
    return driver_dir / "node";
#endif
}

}  // namespace

// The environment variable wins when it holds more than white space; its path is returned
// unchecked, and the `Connection` constructor does the checking. Otherwise the driver is looked
// for in the virtual environment below the application's folder.
std::filesystem::path playwright_driver_dir() {
#ifdef _WIN32
    if (const wchar_t* env = _wgetenv(L"TALLYFERN_PLAYWRIGHT_DRIVER")) {
        std::wstring value = env;
        const wchar_t* space = L" \t\r\n";
        value.erase(0, value.find_first_not_of(space));
        value.erase(value.find_last_not_of(space) + 1);
        if (!value.empty()) return std::filesystem::path(value);
    }
#else
    if (const char* env = std::getenv("TALLYFERN_PLAYWRIGHT_DRIVER")) {
        std::string value = trimmed(env);
        if (!value.empty()) return std::filesystem::path(value);
    }
#endif
    const std::filesystem::path venv = get_app_dir() / ".venv";
#ifdef _WIN32
    return venv / "Lib" / "site-packages" / "playwright" / "driver";
#else
    std::error_code ec;
    const std::filesystem::path lib = venv / "lib";
    std::vector<std::filesystem::path> found;
    // With the error-code form, a missing lib folder yields an end iterator instead of an
    // exception, so `found` stays empty and the fixed path below is returned.
    for (std::filesystem::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto driver = it->path() / "site-packages" / "playwright" / "driver";
        if (name.rfind("python", 0) == 0 && std::filesystem::exists(driver, ec)) {
            found.push_back(driver);
        }
    }
    if (!found.empty()) return *std::max_element(found.begin(), found.end());
    // Returned although nothing was found there, so that the constructor's "driver not found"
    // message can name a concrete place.
    return lib / "python3.12" / "site-packages" / "playwright" / "driver";
#endif
}

// ---------------------------------------------------------------------------------------------

class Connection {
  public:
    explicit Connection(const std::filesystem::path& driver_dir);
    ~Connection() { shutdown(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a call and blocks until its answer; the answer's "result" (an object, maybe empty).
    // No call waits forever: without `client_wait` the wait is the driver's own time limit plus
    // a grace, or UNLIMITED_CALL_WAIT for calls the driver does not limit. Only calls that are
    // not `cancellable` (closing) go on after cancel().
    Json call(const std::string& guid, const std::string& method, Json params,
              std::optional<double> timeout_ms,
              std::optional<std::chrono::milliseconds> client_wait = std::nullopt,
              bool cancellable = true);
    // Ends the driver (its browser with it) and the reader thread. Idempotent. `grace` is how
    // long the driver may take to end on its own before it is killed.
    void shutdown(std::chrono::milliseconds grace = SHUTDOWN_GRACE);
    // Every waiting and later cancellable call fails with PageCancelled. Any thread.
    void cancel();

    // Returns a copy, since the reader thread may change or drop the object once the lock is
    // released. Just the "Playwright" object keeps its initializer; for other known objects the
    // answer is null.
    Json initializer(const std::string& guid);
    bool page_closed(const std::string& page);
    std::string page_url(const std::string& page);
    std::string page_main_frame(const std::string& page);
    std::vector<std::string> open_pages(const std::string& context);
    bool context_closed(const std::string& context);
    bool dead();
    long driver_pid() const { return process_ ? process_->pid() : 0; }

    // Written in the constructor and only read afterwards, which is why it needs no lock. Launch
    // calls are addressed to it.
    std::string chromium_guid;

  private:
    // One node of the driver's object tree. The links in both directions let a disposal take the
    // whole subtree with it and let an adoption move a node.
    struct Object {
        std::string type;
        std::string parent;
        Json initializer;
        std::vector<std::string> children;
    };
    // Outlives the page's node in `objects_`: a disposed page keeps its entry, marked closed, so
    // its last address can still be asked for.
    struct PageState {
        std::string context;
        std::string main_frame;
        std::string url;
        bool closed = false;
        // Creation number, starting at 1; it gives `open_pages` an order that the unordered map
        // does not have.
        std::uint64_t order = 0;
    };
    // One call in flight. The calling thread creates and erases the entry, the reader fills it,
    // both with mutex_ held.
    struct Pending {
        std::string target;  // the guid the call went to
        bool done = false;
        bool target_gone = false;  // its page closed or crashed while it waited
        Json result;
        std::optional<Json> error;
        std::string call_log;  // the driver's log of a failed call, one line per entry
    };

    void read_loop();
    void dispatch(Json message);  // with mutex_ held
    void dispose(const std::string& guid);
    void mark_dead();  // with mutex_ held
    // A crashed page: calls on it or its main frame stop waiting (the driver may not answer them).
    void page_crashed(const std::string& page);  // with mutex_ held

    std::unique_ptr<DriverProcess> process_;
    std::thread reader_;
    // Held during the whole shutdown, so a second caller returns only after the first has
    // finished. The reader thread must not take it: shutdown joins that thread while holding it.
    std::mutex shutdown_mutex_;
    bool shut_down_ = false;

    std::mutex mutex_;
    std::condition_variable answered_;
    bool dead_ = false;
    // Set by `cancel` and not cleared again; a new launch after a stop needs a new connection.
    bool cancelled_ = false;
    int next_id_ = 1;
    std::unordered_map<int, Pending> pending_;
    std::unordered_map<std::string, Object> objects_;
    // Current address by frame guid, child frames included. Needed because a page's creation
    // message names its main frame by guid, and the address is taken from here.
    std::unordered_map<std::string, std::string> frame_urls_;
    std::unordered_map<std::string, PageState> pages_;
    std::unordered_map<std::string, bool> contexts_closed_;
    std::uint64_t page_order_ = 0;
};

// If this throws, the destructor does not run, and destroying a joinable std::thread would
// terminate the program. Hence the reader starts only after the process exists, and everything
// after that ends in `shutdown` on failure.
Connection::Connection(const std::filesystem::path& driver_dir) {
    const auto node = node_executable(driver_dir);
    const auto cli = driver_dir / "package" / "cli.js";
    std::error_code ec;
    if (!std::filesystem::exists(node, ec) || !std::filesystem::exists(cli, ec)) {
        throw PageError("Playwright driver not found: " + path_utf8(driver_dir));
    }
    try {
        process_ = std::make_unique<DriverProcess>(
            node, std::vector<std::string>{path_utf8(cli), "run-driver"});
    } catch (const std::exception& e) {
        throw PageError(e.what());
    }
    reader_ = std::thread([this] { read_loop(); });
    try {
        Json answer;
        try {
            // The reader must already be running, since it is what delivers this answer. The 60 s
            // replace the usual limit for calls without a time limit of their own.
            answer = call("", "initialize", Json{{"sdkLanguage", "javascript"}}, std::nullopt,
                          std::chrono::milliseconds(60000));
        } catch (const PageError&) {
            // A time-out or a refusal with the driver still alive goes on unchanged. If the driver
            // has ended, the call's text about a closed page would mislead at start-up, so the
            // message names the executable instead.
            if (!dead()) throw;
            throw PageError("The Playwright driver ended before answering: " + path_utf8(node));
        }
        const std::string playwright = answer.at("playwright").at("guid").get<std::string>();
        // Works because the reader handles messages in order: the creation message of the
        // Playwright object has to be in the mirror before the answer that names it.
        chromium_guid = initializer(playwright).at("chromium").at("guid").get<std::string>();
    } catch (const Json::exception& e) {
        shutdown();
        throw PageError(std::string("unexpected answer from the Playwright driver: ") + e.what());
    } catch (...) {
        shutdown();
        throw;
    }
}

// The order matters: stopping the process ends its output, which lets the blocked reader return,
// and only then can the join succeed. mutex_ is taken after the join because the reader needs it
// for its own last step; held earlier, both threads would wait for each other.
void Connection::shutdown(std::chrono::milliseconds grace) {
    std::lock_guard guard(shutdown_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    process_->stop(grace);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    mark_dead();
}

// Wakes the waiting calls, which then see the flag in their wait condition. The driver itself is
// not told and keeps running until `close` or `shutdown`.
void Connection::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    answered_.notify_all();
}

Json Connection::call(const std::string& guid, const std::string& method, Json params,
                      std::optional<double> timeout_ms,
                      std::optional<std::chrono::milliseconds> client_wait, bool cancellable) {
    if (!client_wait) {
        // A limit of 30000 ms gives a wait of 40000 ms, so the driver's own time-out report
        // arrives first. A limit of 0 or less counts as none and gets 120000 ms.
        client_wait =
            timeout_ms && *timeout_ms > 0
                ? std::chrono::milliseconds(static_cast<long long>(*timeout_ms)) + DRIVER_GRACE
                : UNLIMITED_CALL_WAIT;
    }
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        if (cancellable && cancelled_) throw PageCancelled(CANCELLED);
        if (dead_) throw PageError(TARGET_CLOSED);
        id = next_id_++;
        // Registered before the message is written: the answer can arrive while this thread is
        // still in the write, and the reader drops answers whose number it does not find.
        pending_[id].target = guid;
    }
    Json metadata = Json::object();
    if (timeout_ms) metadata["timeout"] = *timeout_ms;
    const std::string text = dump(Json{{"id", id},
                                       {"guid", guid},
                                       {"method", method},
                                       {"params", std::move(params)},
                                       {"metadata", std::move(metadata)}});
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(text.size());
    // Four length bytes, lowest first, counting the JSON text without the prefix. For 300 bytes
    // (0x12C) they are 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    frame += text;
    // A failed write means the driver is gone; the reader notices and ends the call below. A
    // driver that reads nothing (stalled, pipe full) must not hold the caller either: the write
    // gives up at a stop or when the call's time is up.
    const auto write_deadline = std::chrono::steady_clock::now() + *client_wait;
    bool gave_up = false;
    std::size_t written = 0;
    const bool sent = process_->write_all(
        frame.data(), frame.size(),
        [&] {
            // Runs inside the write, so the caller must not hold mutex_ there. `gave_up` records
            // that the write ended by choice; a write that fails by itself leaves it false, and
            // the call goes on to wait for the reader to mark the connection dead.
            if (std::chrono::steady_clock::now() >= write_deadline) return gave_up = true;
            if (!cancellable) return false;
            std::lock_guard lock(mutex_);
            return gave_up = cancelled_;
        },
        &written);
    if (!sent && gave_up) {
        std::lock_guard lock(mutex_);
        // With no byte written, the stream is still at a message boundary and later calls can go
        // on using it.
        pending_.erase(id);
        // Half a message leaves the stream unusable: the driver counts as gone (close kills it).
        if (written > 0) mark_dead();
        if (cancellable && cancelled_) throw PageCancelled(CANCELLED);
        throw PageTimeoutError("Timeout " + std::to_string(client_wait->count()) +
                               "ms exceeded writing to the Playwright driver (" + method + ").");
    }

    std::unique_lock lock(mutex_);
    auto ready = [&] {
        // The entry is certain to exist, as only this call erases it; the lookup therefore creates
        // nothing.
        const Pending& p = pending_[id];
        return p.done || p.target_gone || dead_ || (cancellable && cancelled_);
    };
    if (!answered_.wait_for(lock, *client_wait, ready)) {
        // The driver may still answer; the reader drops answers nobody waits for.
        pending_.erase(id);
        throw PageTimeoutError("Timeout " + std::to_string(client_wait->count()) +
                               "ms exceeded waiting for the Playwright driver (" + method + ").");
    }
    Pending answer = std::move(pending_[id]);
    pending_.erase(id);
    // The checks rank the outcomes. A stop wins even over an answer that has arrived, and an
    // answer that has arrived wins over a driver that died right after sending it. What is left
    // without an answer is a dead connection or a crashed page.
    if (cancellable && cancelled_) throw PageCancelled(CANCELLED);
    if (!answer.done) throw PageError(TARGET_CLOSED);
    if (answer.error) {
        const Json& error = *answer.error;
        if (error.contains("error") && error["error"].is_object()) {
            const Json& e = error["error"];
            std::string whole = e.value("message", std::string("unknown error"));
            const std::string message = first_part(whole);
            // As Playwright's own clients show it: the message, then the call's log.
            if (!answer.call_log.empty()) whole += "\nCall log:\n" + answer.call_log;
            if (e.value("name", std::string()) == "TimeoutError")
                throw PageTimeoutError(message, whole);
            throw PageError(message, whole);
        }
        // A script can throw something that is no Error object, such as a string or a number. It
        // arrives as a serialized value, and its JSON text becomes the message.
        if (error.contains("value")) throw PageError(dump(parse_js_value(error["value"])));
        throw PageError(dump(error));
    }
    // Callers rely on getting an object: reading a field with a default would throw on the null of
    // an answer without a result.
    return answer.result.is_object() ? answer.result : Json::object();
}

// Body of the reader thread. Reads do not follow message borders, so bytes collect in `buffer`
// until a whole message is there; one read may also bring several. It runs until the output ends
// or a message cannot be parsed, and then releases the waiting calls.
void Connection::read_loop() {
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    bool broken = false;
    while (!broken) {
        const std::size_t n = process_->read_some(chunk.data(), chunk.size());
        if (n == 0) break;
        buffer.append(chunk.data(), n);
        std::size_t start = 0;
        while (buffer.size() - start >= 4) {
            std::uint32_t size = 0;
            for (int i = 0; i < 4; ++i) {
                size |= static_cast<std::uint32_t>(
                            static_cast<unsigned char>(buffer[start + static_cast<std::size_t>(i)]))
                        << (8 * i);
            }
            // Part of a message: with a length of 20 and 10 bytes buffered, 6 of the 20 are there,
            // and the loop reads on. The prefix stays in the buffer and is decoded again next
            // time.
            if (buffer.size() - start - 4 < size) break;
            std::string text = buffer.substr(start + 4, size);
            start += 4 + size;
            Json message = Json::parse(text, nullptr, false);
            if (message.is_discarded()) {
                // The repair scans the whole text, so it runs only after a plain parse has failed.
                // A second failure means that the message borders themselves are in doubt.
                message = Json::parse(replace_lone_surrogates(text), nullptr, false);
            }
            if (message.is_discarded() || !message.is_object()) {
                broken = true;  // the stream cannot be trusted any more
                break;
            }
            // Taken per message and not during the read, so callers can register and collect calls
            // while the reader blocks on the pipe.
            std::lock_guard lock(mutex_);
            try {
                dispatch(std::move(message));
            } catch (const Json::exception&) {
                // A message of an unexpected shape says nothing we need.
            }
        }
        // Handled messages are removed once per read; erasing after each would shift the rest of
        // the buffer again and again.
        buffer.erase(0, start);
    }
    {
        std::lock_guard lock(mutex_);
        // Before the process is dealt with below, because that can take time and the waiting calls
        // should fail at once.
        mark_dead();
    }
    if (broken) {
        // The process is stopped directly: `shutdown` would join this very thread. A later
        // `shutdown` from outside still does the join.
        process_->stop(std::chrono::milliseconds(0));
    } else {
        process_->reap_after_exit();
    }
}

void Connection::page_crashed(const std::string& page) {
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    it->second.closed = true;
    for (auto& [id, pending] : pending_) {
        // Answered calls keep their answer. The others wake with `target_gone` set and no answer,
        // and so fail with the closed-target error.
        if (!pending.done && (pending.target == page || pending.target == it->second.main_frame)) {
            pending.target_gone = true;
        }
    }
    answered_.notify_all();
}

// Entries are marked and kept, so later questions about a page or context find it closed. May run
// more than once: the reader calls it at the end of the output and `shutdown` calls it again.
void Connection::mark_dead() {
    dead_ = true;
    for (auto& [guid, page] : pages_) page.closed = true;
    for (auto& [guid, closed] : contexts_closed_) closed = true;
    answered_.notify_all();
}

void Connection::dispatch(Json message) {
    // An integer id marks the answer to a call; everything else is an event about the object named
    // by the guid.
    if (message.contains("id") && message["id"].is_number_integer()) {
        const int id = message["id"].get<int>();
        auto it = pending_.find(id);
        // The call has timed out or was given up. Looking it up with find matters, as the index
        // operator would create an entry that nobody erases.
        if (it == pending_.end()) return;
        it->second.done = true;
        if (message.contains("error")) {
            it->second.error = std::move(message["error"]);
            if (const auto log = message.find("log"); log != message.end() && log->is_array()) {
                for (const Json& line : *log) {
                    if (!line.is_string()) continue;
                    if (!it->second.call_log.empty()) it->second.call_log += '\n';
                    it->second.call_log += line.get<std::string>();
                }
            }
        } else if (message.contains("result")) {
            it->second.result = std::move(message["result"]);
        }
        answered_.notify_all();
        return;
    }
    const std::string guid = message.value("guid", std::string());
    const std::string method = message.value("method", std::string());
    // Creates a null when the event has no parameters. Events such as "close" do not look at it;
    // one that needs a field throws a JSON exception, which the reader drops.
    Json& params = message["params"];
    if (method == "__create__") {
        // For a creation, the message's guid is the parent and the parameters name the new object.
        const std::string child = params.at("guid").get<std::string>();
        Object object{params.value("type", std::string()), guid, Json(), {}};
        const Json& initializer = params["initializer"];
        if (object.type == "Playwright") {
            object.initializer = initializer;  // names the browser types
        } else if (object.type == "Frame") {
            frame_urls_[child] = initializer.value("url", std::string());
        } else if (object.type == "Page") {
            PageState page;
            page.context = guid;
            page.main_frame = initializer.at("mainFrame").at("guid").get<std::string>();
            // The frame must have been announced before its page for the address to be known here;
            // otherwise it stays empty until the next "navigated" event.
            page.url = frame_urls_[page.main_frame];
            page.closed = initializer.value("isClosed", false);
            page.order = ++page_order_;
            pages_[child] = std::move(page);
        } else if (object.type == "BrowserContext") {
            contexts_closed_[child] = false;
        }
        // Linked into the tree only after the fields above were read. A creation of unexpected
        // shape throws before this point and leaves no half-registered node.
        objects_[guid].children.push_back(child);
        objects_[child] = std::move(object);
    } else if (method == "__adopt__") {
        const std::string child = params.at("guid").get<std::string>();
        auto it = objects_.find(child);
        if (it == objects_.end()) return;
        auto& siblings = objects_[it->second.parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
        it->second.parent = guid;
        objects_[guid].children.push_back(child);
    } else if (method == "__dispose__") {
        auto it = objects_.find(guid);
        // Detached from its parent first, so that a later disposal of the parent does not meet
        // this guid again.
        if (it != objects_.end()) {
            auto& siblings = objects_[it->second.parent].children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), guid), siblings.end());
        }
        dispose(guid);
    } else if (method == "navigated") {
        if (params.contains("url") && frame_urls_.count(guid)) {
            const std::string url = params["url"].get<std::string>();
            frame_urls_[guid] = url;
            for (auto& [page_guid, page] : pages_) {
                // Navigation of a child frame changes that frame's entry alone; the page's address
                // follows its main frame.
                if (page.main_frame == guid) page.url = url;
            }
        }
    } else if (method == "crash") {
        // A crashed renderer leaves a dead tab behind; the page counts as closed.
        page_crashed(guid);
    } else if (method == "close") {
        // The driver answers the calls of a closing page itself (the page's own close call
        // among them, after this event).
        if (auto page = pages_.find(guid); page != pages_.end()) {
            page->second.closed = true;
        } else if (auto context = contexts_closed_.find(guid); context != contexts_closed_.end()) {
            context->second = true;
            // Pages are marked together with their context, so `open_pages` is empty at once,
            // without waiting for the pages' own events.
            for (auto& [page_guid, page] : pages_) {
                if (page.context == guid) page.closed = true;
            }
        }
    }
}

void Connection::dispose(const std::string& guid) {
    auto it = objects_.find(guid);
    if (it == objects_.end()) return;
    // The children are moved out and the node is erased before the recursion, which changes the
    // same map. The names have to survive their node.
    const std::vector<std::string> children = std::move(it->second.children);
    objects_.erase(it);
    for (const auto& child : children) dispose(child);
    frame_urls_.erase(guid);
    if (auto page = pages_.find(guid); page != pages_.end()) page->second.closed = true;
    if (auto context = contexts_closed_.find(guid); context != contexts_closed_.end()) {
        context->second = true;
    }
}

Json Connection::initializer(const std::string& guid) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(guid);
    if (it == objects_.end()) throw PageError(TARGET_CLOSED);
    return it->second.initializer;
}

bool Connection::page_closed(const std::string& page) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    // A page that was not announced counts as closed, as do all pages of a dead driver.
    return dead_ || it == pages_.end() || it->second.closed;
}

std::string Connection::page_url(const std::string& page) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    // Does not throw: a closed page still answers its last address, an unknown one an empty text.
    return it == pages_.end() ? std::string() : it->second.url;
}

// Gate for the calls that go to a page's main frame: a stopped or closed page fails here before
// anything is sent.
std::string Connection::page_main_frame(const std::string& page) {
    std::lock_guard lock(mutex_);
    // A stop outranks a closed page: the caller is to end, not to report a failure.
    if (cancelled_) throw PageCancelled(CANCELLED);
    auto it = pages_.find(page);
    if (dead_ || it == pages_.end() || it->second.closed) throw PageError(TARGET_CLOSED);
    return it->second.main_frame;
}

std::vector<std::string> Connection::open_pages(const std::string& context) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const auto& [guid, page] : pages_) {
        if (page.context == context && !page.closed && !dead_) found.emplace_back(page.order, guid);
    }
    // Pairs compare by their creation number first, and the numbers are unique, so the oldest open
    // page comes first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [order, guid] : found) out.push_back(std::move(guid));
    return out;
}

bool Connection::context_closed(const std::string& context) {
    std::lock_guard lock(mutex_);
    auto it = contexts_closed_.find(context);
    return dead_ || it == contexts_closed_.end() || it->second;
}

bool Connection::dead() {
    std::lock_guard lock(mutex_);
    return dead_;
}

// ---------------------------------------------------------------------------------------------

PlaywrightPage::PlaywrightPage(Key, std::shared_ptr<Connection> connection, std::string guid)
    : connection_(std::move(connection)), guid_(std::move(guid)) {}

std::string PlaywrightPage::main_frame() {
    return connection_->page_main_frame(guid_);
}

// The main frame is looked up anew for each call, which repeats the checks for a stop and a closed
// page. Callers give `timeout_ms` where the driver itself enforces a limit, and nullopt where it
// has none.
Json PlaywrightPage::frame_call(const std::string& method, Json params,
                                std::optional<double> timeout_ms) {
    return connection_->call(main_frame(), method, std::move(params), timeout_ms);
}

std::string PlaywrightPage::url() {
    return connection_->page_url(guid_);
}

std::string PlaywrightPage::content() {
    return frame_call("content", Json::object(), std::nullopt).value("value", std::string());
}

Json PlaywrightPage::evaluate(const std::string& function_source, const Json& arg) {
    Json params{{"expression", function_source},
                {"isFunction", true},
                {"arg", Json{{"value", serialize_js_value(arg)}, {"handles", Json::array()}}}};
    Json result = frame_call("evaluateExpression", std::move(params), std::nullopt);
    // A result without a value is read as null, so a script that returns nothing does not fail.
    return parse_js_value(result.contains("value") ? result["value"] : Json());
}

void PlaywrightPage::goto_(const std::string& url, const std::string& wait_until,
                           std::optional<double> timeout_ms) {
    frame_call("goto", Json{{"url", url}, {"waitUntil", wait_until}},
               timeout_ms.value_or(DEFAULT_TIMEOUT_MS));
}

void PlaywrightPage::wait_for_timeout(double ms) {
    connection_->call(
        main_frame(), "waitForTimeout", Json{{"waitTimeout", ms}}, std::nullopt,
        std::chrono::milliseconds(static_cast<long long>(std::max(ms, 0.0))) + DRIVER_GRACE);
}

void PlaywrightPage::bring_to_front() {
    main_frame();  // fails at once on a closed page
    connection_->call(guid_, "bringToFront", Json::object(), std::nullopt);
}

bool PlaywrightPage::is_closed() {
    return connection_->page_closed(guid_);
}

int PlaywrightPage::query_count(const std::string& selector) {
    // Sent without "strict", unlike the other selector calls, because several matches are a normal
    // result here. With "strict", Playwright fails the call when more than one element matches.
    return frame_call("queryCount", Json{{"selector", selector}}, std::nullopt).value("value", 0);
}

std::string PlaywrightPage::input_value(const std::string& selector,
                                        std::optional<double> timeout_ms) {
    return frame_call("inputValue", Json{{"selector", selector}, {"strict", true}},
                      timeout_ms.value_or(DEFAULT_TIMEOUT_MS))
        .value("value", std::string());
}

std::string PlaywrightPage::inner_text(const std::string& selector,
                                       std::optional<double> timeout_ms) {
    return frame_call("innerText", Json{{"selector", selector}, {"strict", true}},
                      timeout_ms.value_or(DEFAULT_TIMEOUT_MS))
        .value("value", std::string());
}

std::optional<std::string> PlaywrightPage::get_attribute(const std::string& selector,
                                                         const std::string& name,
                                                         std::optional<double> timeout_ms) {
    Json result =
        frame_call("getAttribute", Json{{"selector", selector}, {"strict", true}, {"name", name}},
                   timeout_ms.value_or(DEFAULT_TIMEOUT_MS));
    // Tells a missing attribute (nullopt) from one that is present but empty (an empty string).
    if (!result.contains("value") || !result["value"].is_string()) return std::nullopt;
    return result["value"].get<std::string>();
}

bool PlaywrightPage::is_visible(const std::string& selector) {
    return frame_call("isVisible", Json{{"selector", selector}, {"strict", true}}, std::nullopt)
        .value("value", false);
}

void PlaywrightPage::fill(const std::string& selector, const std::string& value,
                          std::optional<double> timeout_ms) {
    frame_call("fill", Json{{"selector", selector}, {"strict", true}, {"value", value}},
               timeout_ms.value_or(DEFAULT_TIMEOUT_MS));
}

void PlaywrightPage::click(const std::string& selector, std::optional<double> timeout_ms) {
    frame_call("click", Json{{"selector", selector}, {"strict", true}},
               timeout_ms.value_or(DEFAULT_TIMEOUT_MS));
}

void PlaywrightPage::scroll_into_view_if_needed(const std::string& selector,
                                                std::optional<double> timeout_ms) {
    // As Playwright's locator does: wait for the element, then act on its handle.
    const double timeout = timeout_ms.value_or(DEFAULT_TIMEOUT_MS);
    Json found =
        frame_call("waitForSelector",
                   Json{{"selector", selector}, {"strict", true}, {"state", "attached"}}, timeout);
    if (!found.contains("element")) throw PageError("No element matches " + selector);
    const std::string element = found["element"].at("guid").get<std::string>();
    try {
        connection_->call(element, "scrollIntoViewIfNeeded", Json::object(), timeout);
    } catch (const PageError&) {
        // The handle is released on the failure path too, as the driver would otherwise keep it.
        // An error from the release is swallowed so that the scroll's own error is what the bare
        // throw below passes on.
        try {
            connection_->call(element, "dispose", Json::object(), std::nullopt);
        } catch (const PageError&) {
        }
        throw;
    }
    try {
        // The scroll has already succeeded, so a failed release, even one caused by a stop, does
        // not turn it into an error. After a stop the next call reports it.
        connection_->call(element, "dispose", Json::object(), std::nullopt);
    } catch (const PageError&) {
    }
}

void PlaywrightPage::close() {
    if (is_closed()) return;
    // A cancellable call, so after a stop it throws PageCancelled. The context's `close` is the
    // one that still works then.
    connection_->call(guid_, "close", Json::object(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------

BrowserContext::BrowserContext(Key, std::shared_ptr<Connection> connection, std::string guid)
    : connection_(std::move(connection)), guid_(std::move(guid)) {}

BrowserContext::~BrowserContext() {
    try {
        // `close` rethrows a failed closing, and an exception leaving a destructor would terminate
        // the program.
        close();
    } catch (...) {
    }
}

std::unique_ptr<BrowserContext> BrowserContext::launch(
    const std::shared_ptr<Connection>& connection, const LaunchOptions& options) {
    Json params{{"userDataDir", path_utf8(options.user_data_dir)}};
    // Optional settings are sent only when given; without them the driver applies its own
    // defaults.
    if (!options.executable_path.empty()) params["executablePath"] = options.executable_path;
    params["args"] = options.args;
    params["headless"] = options.headless;
    if (options.viewport) {
        params["viewport"] =
            Json{{"width", options.viewport->width}, {"height", options.viewport->height}};
    }
    if (options.accept_downloads) params["acceptDownloads"] = "accept";
    // On failure the driver is left running here. Whoever owns the connection decides: a
    // `Playwright` object can try again, while the free function drops the last reference and so
    // ends the driver.
    Json answer = connection->call(connection->chromium_guid, "launchPersistentContext",
                                   std::move(params), options.timeout_ms);
    std::string guid;
    try {
        guid = answer.at("context").at("guid").get<std::string>();
    } catch (const Json::exception& e) {
        throw PageError(std::string("unexpected answer from the Playwright driver: ") + e.what());
    }
    return std::make_unique<BrowserContext>(Key{}, connection, std::move(guid));
}

std::shared_ptr<PlaywrightPage> BrowserContext::page_for(const std::string& guid) {
    std::lock_guard lock(mutex_);
    auto& slot = page_objects_[guid];
    // The slots do not keep pages alive. While somebody holds a page, the same guid gives the same
    // object; after that the slot is empty and a new object is made for it.
    if (auto page = slot.lock()) return page;
    auto page = std::make_shared<PlaywrightPage>(PlaywrightPage::Key{}, connection_, guid);
    slot = page;
    return page;
}

std::vector<std::shared_ptr<PlaywrightPage>> BrowserContext::pages() {
    std::vector<std::shared_ptr<PlaywrightPage>> out;
    for (const auto& guid : connection_->open_pages(guid_)) out.push_back(page_for(guid));
    return out;
}

std::shared_ptr<PlaywrightPage> BrowserContext::new_page() {
    if (is_closed()) throw PageError(TARGET_CLOSED);
    // Sent without holding mutex_; `page_for` takes the lock only for its short lookup. A slow
    // driver therefore does not block `pages` in another thread.
    Json answer = connection_->call(guid_, "newPage", Json::object(), std::nullopt);
    return page_for(answer.at("page").at("guid").get<std::string>());
}

void BrowserContext::clear_cookies() {
    if (is_closed()) throw PageError(TARGET_CLOSED);
    connection_->call(guid_, "clearCookies", Json::object(), std::nullopt);
}

// Ends the driver in every case and reports a failure only afterwards, so an exception from here
// still means that the process has been stopped. A second call finds the context closed and the
// shutdown done, and does nothing.
void BrowserContext::close() {
    std::optional<PageError> failure;
    bool answered = true;
    if (!connection_->context_closed(guid_)) {
        try {
            // Not cancellable, since closing usually follows a stop and has to reach the driver
            // even then.
            connection_->call(guid_, "close", Json::object(), std::nullopt, CLOSE_WAIT, false);
        } catch (const PageTimeoutError& e) {
            answered = false;  // a stalled driver: kill it rather than wait for it
            failure = e;
        } catch (const PageError& e) {
            // If the context is closed in spite of the error, for instance because the driver died
            // during the call, the goal is reached and nothing is reported.
            if (!connection_->context_closed(guid_)) failure = e;
        }
    }
    connection_->shutdown(answered ? SHUTDOWN_GRACE : std::chrono::milliseconds(0));
    // `failure` holds a plain PageError, so a time-out leaves here as that type, with its message
    // and detail kept.
    if (failure) throw *failure;
}

void BrowserContext::cancel() {
    connection_->cancel();
}

bool BrowserContext::is_closed() {
    return connection_->context_closed(guid_);
}

long BrowserContext::driver_pid() const {
    return connection_->driver_pid();
}

// ---------------------------------------------------------------------------------------------

Playwright::Playwright(const std::filesystem::path& driver_dir)
    : connection_(std::make_shared<Connection>(driver_dir)) {}

Playwright::~Playwright() {
    // Contexts share the connection, so dropping this reference alone would leave the driver
    // running as long as one of them exists. The explicit shutdown ends it now, and such contexts
    // then count as closed.
    connection_->shutdown();
}

std::unique_ptr<BrowserContext> Playwright::launch_persistent_context(
    const LaunchOptions& options) {
    return BrowserContext::launch(connection_, options);
}

long Playwright::driver_pid() const {
    return connection_->driver_pid();
}

std::unique_ptr<BrowserContext> launch_persistent_context(const LaunchOptions& options,
                                                          const std::filesystem::path& driver_dir) {
    // The context takes over the only lasting reference, so the driver lives as long as the
    // context or a page object obtained from it, unless `close` ends it sooner.
    auto connection = std::make_shared<Connection>(driver_dir);
    return BrowserContext::launch(connection, options);
}

}  // namespace tallyfern
