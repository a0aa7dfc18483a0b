// Windows only: the check-in over WinHTTP, so TLS and certificate checks are the system's own
// (its certificate store, its proxy settings).
#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "collector/remote/http_client.h"

namespace tallyfern {

namespace {

// Called twice: first without a buffer to learn the length, then to fill it. The size is passed
// explicitly, so n counts no terminator. The empty case returns early because the Windows call
// treats a zero length as an error.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Several codes share one name, since the log needs the category; fail keeps the exact number in
// the detail text.
std::string failure_kind(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "NameResolutionError";
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "ConnectionError";
        case ERROR_WINHTTP_TIMEOUT:
            return "TimeoutError";
        // WinHTTP's synchronous calls report an untrusted chain as the general secure failure.
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            return "CertificateVerificationError";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "SSLError";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_INVALID_URL:
            return "InvalidURL";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "Cancelled";
        default:
            return "NetworkError";
    }
}

// Owns one WinHTTP handle. Copying is disabled because two owners would close it twice; a null
// handle is allowed, so the result of a failed open can be wrapped first and tested afterwards.
struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// What an exchange shares with WinHTTP's status callback. The request handle holds one
// reference until WinHTTP reports it closed, so a read still pending when the exchange is
// given up writes into memory that is still there.
struct ExchangeState {
    // Guards done, error and bytes, which the callback thread writes and the waiting thread reads.
    // The buffer is filled by WinHTTP without this lock, so read it only after the read step has
    // completed.
    std::mutex mutex;
    std::condition_variable wake;
    // Cleared by step before a call starts and set by on_status when that call succeeds or fails.
    bool done = false;
    DWORD error = 0;
    DWORD bytes = 0;
    static constexpr DWORD BUFFER_SIZE = 16384;
    char buffer[BUFFER_SIZE];
    std::string body;  // sent from here: WinHTTP may still read it after a cancel
};

// Runs on a thread WinHTTP chooses. The context is the heap-allocated shared_ptr that the Exchange
// constructor stored in the request handle.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* holder = reinterpret_cast<std::shared_ptr<ExchangeState>*>(context);
    // The session and the connection use this callback too but have no context set, and neither
    // has a request before its Exchange stores one.
    if (!holder) return;
    // The last notification for a handle, so the request's reference is released here. It is
    // handled before the lock is taken, because deleting the holder may destroy the state and its
    // mutex.
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete holder;
        return;
    }
    ExchangeState& state = **holder;
    std::lock_guard lock(state.mutex);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            state.done = true;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // For a completed read, length is the number of bytes placed in the buffer; 0 marks
            // the end of the body.
            state.bytes = length;
            state.done = true;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            state.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
            // step treats 0 as success, so a failure must not be stored with that value.
            if (state.error == 0) state.error = ERROR_WINHTTP_INTERNAL_ERROR;
            state.done = true;
            break;
        default:
            return;
    }
    state.wake.notify_all();
}

bool is_user_agent(const std::string& name) {
    static constexpr std::string_view UA = "user-agent";
    if (name.size() != UA.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
        if (c != UA[i]) return false;
    }
    return true;
}

// The kind goes to the log by name and the code into the text: ERROR_WINHTTP_TIMEOUT gives
// "TimeoutError" with "WinHTTP error 12002".
[[noreturn]] void fail(DWORD error) {
    throw HttpFailure(failure_kind(error), "WinHTTP error " + std::to_string(error));
}

// One request in WinHTTP's asynchronous mode: each step is started here and completed by the
// status callback on a WinHTTP thread, so a cancel or the time limit ends the exchange at any
// point (a blocking call cannot be ended on every WinHTTP); closing the request handle then
// abandons whatever is still pending.
class Exchange {
  public:
    // Takes over the request handle, also when construction fails, so the caller must not close
    // it.
    Exchange(HINTERNET request, std::chrono::steady_clock::time_point deadline,
             const std::atomic<bool>& cancel)
        : request_(request), deadline_(deadline), cancel_(cancel) {
        // The context has room for a single pointer-sized value, so a second shared_ptr is put on
        // the heap and its address passed. state_ already exists, since member initialisers run
        // before this body.
        auto* holder = new std::shared_ptr<ExchangeState>(state_);
        if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &holder, sizeof(holder))) {
            delete holder;
            const DWORD error = GetLastError();
            // A constructor that throws gets no destructor call, so the request has to be closed
            // here.
            WinHttpCloseHandle(request_);
            fail(error);
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // Closing also cancels a pending call. The state survives until both state_ and the callback's
    // holder are gone, in whichever order that happens.
    ~Exchange() { WinHttpCloseHandle(request_); }

    // Starts a step (a WinHTTP call returning FALSE is a failure) and waits for its completion;
    // throws HttpFailure on an error, a cancel or the time limit.
    template <typename Start>
    void step(Start start) {
        {
            // Reset before the call starts, because its completion may arrive before start()
            // returns. The lock is released again first, since on_status needs the same mutex.
            std::lock_guard lock(state_->mutex);
            state_->done = false;
            state_->error = 0;
        }
        if (!start()) fail(GetLastError());
        std::unique_lock lock(state_->mutex);
        // Completion is tested first, so a step that has finished counts even if the time ran out
        // meanwhile. The loop also absorbs spurious wake-ups.
        while (!state_->done) {
            // Throwing leaves the call pending, so no further step may follow on this object; it
            // can only be destroyed.
            if (cancel_.load()) throw HttpFailure("Cancelled", "cancelled");
            if (std::chrono::steady_clock::now() >= deadline_)
                throw HttpFailure("TimeoutError", "the time ran out");
            // Nothing signals the condition variable when cancel changes, so the wait wakes every
            // 50 ms to look at it and at the clock.
            state_->wake.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (state_->error != 0) fail(state_->error);
    }
    // After a completed read step.
    std::string_view data() {
        // The returned view points into the shared buffer, and the next read overwrites it. Copy
        // the bytes before starting another step.
        std::lock_guard lock(state_->mutex);
        return {state_->buffer, state_->bytes};
    }
    char* buffer() { return state_->buffer; }
    std::string& body() { return state_->body; }

  private:
    HINTERNET request_;
    const std::chrono::steady_clock::time_point deadline_;
    // Held by reference, so the caller's flag must outlive the exchange.
    const std::atomic<bool>& cancel_;
    std::shared_ptr<ExchangeState> state_ = std::make_shared<ExchangeState>();
};

class WinHttpClient : public HttpClient {
  public:
    HttpResponse post(const HttpRequest& request, const std::atomic<bool>& cancel) override {
        const auto deadline = std::chrono::steady_clock::now() + request.timeout;
        const std::wstring url = widen(request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof(parts);
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts))
            throw HttpFailure("InvalidURL", "not a web address: " + request.url);
        if (parts.nScheme != INTERNET_SCHEME_HTTPS)
            throw HttpFailure("InvalidURL", "only https: " + request.url);
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        // The request's User-Agent is the session's agent: WinHTTP sends that one, so it is not
        // added again as a header of its own.
        std::wstring agent = L"Tallyfern";
        for (const auto& [name, value] : request.headers) {
            if (is_user_agent(name)) agent = widen(value);
        }
        Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                   WINHTTP_FLAG_ASYNC));
        if (!session.h) fail(GetLastError());
        const int ms = static_cast<int>(request.timeout.count());
        WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
        // TLS 1.2 and newer, whatever the system's default list says.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
        if (!WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof(protocols))) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                             sizeof(protocols));
        }
        if (WinHttpSetStatusCallback(
                session.h, &on_status,
                WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                0) == WINHTTP_INVALID_STATUS_CALLBACK)
            fail(GetLastError());
        Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
        if (!connection.h) fail(GetLastError());
        const DWORD flags = WINHTTP_FLAG_SECURE;

        HINTERNET req = WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
        if (!req) fail(GetLastError());
        Exchange exchange(req, deadline, cancel);  // after the handles: closed before them
        // No following a redirect somewhere else.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
        for (const auto& [name, value] : request.headers) {
            if (is_user_agent(name)) continue;
            const std::wstring line = widen(name + ": " + value);
            if (!WinHttpAddRequestHeaders(req, line.c_str(), static_cast<DWORD>(line.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
                fail(GetLastError());
        }
        exchange.body() = request.body;
        const auto size = static_cast<DWORD>(exchange.body().size());
        exchange.step([&] {
            return WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, exchange.body().data(),
                                      size, size, 0);
        });
        exchange.step([&] { return WinHttpReceiveResponse(req, nullptr); });
        DWORD status = 0;
        DWORD status_size = sizeof(status);
        if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                                 WINHTTP_NO_HEADER_INDEX))
            fail(GetLastError());
        HttpResponse response;
        response.status = static_cast<long>(status);
        for (;;) {
            exchange.step([&] {
                return WinHttpReadData(req, exchange.buffer(), ExchangeState::BUFFER_SIZE, nullptr);
            });
            const std::string_view got = exchange.data();
            if (got.empty()) break;
            if (response.body.size() + got.size() > request.max_answer_bytes)
                throw HttpFailure("ResponseTooLarge", "the answer is longer than " +
                                                          std::to_string(request.max_answer_bytes) +
                                                          " bytes");
            response.body.append(got);
        }
        return response;
    }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
    return std::make_unique<WinHttpClient>();
}

}  // namespace tallyfern
#endif  // _WIN32
