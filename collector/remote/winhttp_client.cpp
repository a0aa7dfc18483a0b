// Windows only: the check-in over WinHTTP, so TLS and certificate checks are the system's own
// (its certificate store, its proxy settings).
#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "collector/remote/http_client.h"

namespace tallyfern {

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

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

// Ends a blocking exchange from outside: WinHTTP documents closing the request handle as the
// way to abort a synchronous call. The watch thread is owned by the exchange and joined before
// the exchange's handles are released.
class Watch {
  public:
    Watch(HINTERNET request, std::chrono::steady_clock::time_point deadline,
          const std::atomic<bool>& cancel)
        : request_(request), thread_([this, deadline, &cancel] { run(deadline, cancel); }) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }
    // Ends the watch; afterwards ended_by() no longer changes.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // "Cancelled", "TimeoutError" or empty when the exchange was not ended from outside.
    std::string ended_by() {
        std::lock_guard lock(mutex_);
        return ended_by_;
    }

  private:
    void run(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel) {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (cancel.load()) {
                end("Cancelled");
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                end("TimeoutError");
                return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    void end(const char* why) {
        ended_by_ = why;
        WinHttpCloseHandle(request_);
    }

    HINTERNET request_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string ended_by_;
    std::thread thread_;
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
        if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
            throw HttpFailure("InvalidURL", "only http and https: " + request.url);
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        Handle session(WinHttpOpen(L"Tallyfern", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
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
        Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
        if (!connection.h) fail(GetLastError());
        const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        HINTERNET req = WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           flags);
        if (!req) fail(GetLastError());
        // No following a redirect somewhere else.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));

        Watch watch(req, deadline, cancel);
        HttpResponse response;
        const DWORD error = exchange(req, request, response);
        watch.stop();
        const std::string ended = watch.ended_by();
        if (ended.empty()) WinHttpCloseHandle(req);  // else the watch has closed it
        if (!ended.empty())
            throw HttpFailure(ended, ended == "Cancelled" ? "cancelled" : "the time ran out");
        if (error == ERROR_NOT_ENOUGH_MEMORY)
            throw HttpFailure(
                "ResponseTooLarge",
                "the answer is longer than " + std::to_string(request.max_answer_bytes) + " bytes");
        if (error != ERROR_SUCCESS) fail(error);
        return response;
    }

  private:
    [[noreturn]] static void fail(DWORD error) {
        throw HttpFailure(failure_kind(error), "WinHTTP error " + std::to_string(error));
    }

    // The request proper; returns the WinHTTP error, or ERROR_NOT_ENOUGH_MEMORY for an answer
    // over the cap.
    static DWORD exchange(HINTERNET req, const HttpRequest& request, HttpResponse& response) {
        for (const auto& [name, value] : request.headers) {
            const std::wstring line = widen(name + ": " + value);
            if (!WinHttpAddRequestHeaders(req, line.c_str(), static_cast<DWORD>(line.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
                return GetLastError();
        }
        const auto size = static_cast<DWORD>(request.body.size());
        if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                const_cast<char*>(request.body.data()), size, size, 0))
            return GetLastError();
        if (!WinHttpReceiveResponse(req, nullptr)) return GetLastError();
        DWORD status = 0;
        DWORD status_size = sizeof(status);
        if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                                 WINHTTP_NO_HEADER_INDEX))
            return GetLastError();
        response.status = static_cast<long>(status);
        char buffer[16384];
        for (;;) {
            DWORD got = 0;
            if (!WinHttpReadData(req, buffer, sizeof(buffer), &got)) return GetLastError();
            if (got == 0) break;
            if (response.body.size() + got > request.max_answer_bytes)
                return ERROR_NOT_ENOUGH_MEMORY;
            response.body.append(buffer, got);
        }
        return ERROR_SUCCESS;
    }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<WinHttpClient>(); }

}  // namespace tallyfern
#endif  // _WIN32
