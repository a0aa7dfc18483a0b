// The Win32 side of the platform layer: CreateProcessW for children, WinHTTP for HTTPS, CNG for
// MD5 and user32 for message boxes. Text crosses the boundary as UTF-16.
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>

#include "launcher/platform.h"

namespace tallyfern::launcher {

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return L"";
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? trimSpace(narrow(std::wstring_view(buffer, n)))
                                   : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    return text;
}

std::string winhttpMessage(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "the operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "the server name could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "cannot connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "the connection was reset";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "TLS certificate or handshake failure";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "redirect failed";
        default:
            return "WinHTTP error " + std::to_string(code);
    }
}

// One environment variable ("" when unset); names are compared without case.
std::string environmentValue(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return narrow(value);
}

// A handle to the null device that children may inherit.
HANDLE inheritableNul(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Ends an exchange at its deadline. The per-step WinHTTP time-outs bound each step on its own
// (name lookup, connecting, every redirect, the headers), so together they could run several
// times over the limit; closing the request handle at the deadline makes a blocked synchronous
// call return at once.
class ExchangeDeadline {
  public:
    ExchangeDeadline(HINTERNET request, int ms) : request_(request) {
        if (!CreateTimerQueueTimer(&timer_, nullptr, &ExchangeDeadline::expire, this,
                                   static_cast<DWORD>(ms), 0, WT_EXECUTEONLYONCE))
            timer_ = nullptr;
    }
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
    ~ExchangeDeadline() {
        // Waits for a callback under way, so the handle is closed exactly once.
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
        closeRequest();
    }
    bool expired() { return InterlockedCompareExchange(&expired_, 0, 0) != 0; }

  private:
    static VOID CALLBACK expire(PVOID self, BOOLEAN) {
        auto* deadline = static_cast<ExchangeDeadline*>(self);
        InterlockedExchange(&deadline->expired_, 1);
        deadline->closeRequest();
    }
    void closeRequest() {
        if (InterlockedExchange(&closed_, 1) == 0) WinHttpCloseHandle(request_);
    }

    HINTERNET request_;
    HANDLE timer_ = nullptr;
    volatile LONG expired_ = 0;
    volatile LONG closed_ = 0;
};

class WinHttpClient : public HttpClient {
  public:
    HttpOutcome get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                    HttpSink& sink) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        auto remainingMs = [&]() -> int {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            return left < 1 ? 1 : static_cast<int>(left);
        };
        auto noResponse = [&](const char* what) {
            DWORD code = GetLastError();
            return HttpOutcome{false,
                               Error("Get \"" + url + "\": " + what + ": " + winhttpMessage(code))};
        };

        std::wstring wurl = widen(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        wchar_t host[256] = {};
        wchar_t path[4096] = {};
        parts.lpszHostName = host;
        parts.dwHostNameLength = 256;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = 4096;
        wchar_t extra[4096] = {};
        parts.lpszExtraInfo = extra;
        parts.dwExtraInfoLength = 4096;
        if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return noResponse("bad address");

        // Proxies come from HTTPS_PROXY, HTTP_PROXY and NO_PROXY; where they name none for this
        // address the connection is direct. Only without these variables does WinHTTP's own
        // setting apply (normally a direct connection as well).
        const std::string httpProxy = environmentValue(L"HTTP_PROXY");
        const std::string httpsProxy = environmentValue(L"HTTPS_PROXY");
        const std::wstring proxy =
            widen(environmentProxy(url, httpProxy, httpsProxy, environmentValue(L"NO_PROXY")));
        const bool configured = !trimSpace(httpProxy).empty() || !trimSpace(httpsProxy).empty();
        Handle session(
            !proxy.empty()
                ? WinHttpOpen(widen(userAgent).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                              proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
                : WinHttpOpen(widen(userAgent).c_str(),
                              configured ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                         : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return noResponse("open");
        int ms = remainingMs();
        WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
        Handle connection(WinHttpConnect(session.h, host, parts.nPort, 0));
        if (!connection) return noResponse("connect");
        std::wstring object = std::wstring(path) + extra;
        DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        HINTERNET request =
            WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
        if (!request) return noResponse("request");
        // Owns the request handle from here on and closes it at the latest at the deadline.
        ExchangeDeadline limit(request, remainingMs());
        auto failed = [&](const char* what) {
            if (limit.expired())
                return HttpOutcome{false, Error("Get \"" + url + "\": " + what + ": " +
                                                winhttpMessage(ERROR_WINHTTP_TIMEOUT))};
            return noResponse(what);
        };
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            return failed("send");
        ms = remainingMs();
        WinHttpSetTimeouts(request, ms, ms, ms, ms);
        if (!WinHttpReceiveResponse(request, nullptr)) return failed("response");

        DWORD status = 0;
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        wchar_t reason[256] = {};
        DWORD reasonSize = sizeof reason;
        std::string reasonText;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                                reason, &reasonSize, WINHTTP_NO_HEADER_INDEX))
            reasonText = trimSpace(narrow(reason));
        if (reasonText.empty()) reasonText = httpReasonPhrase(static_cast<int>(status));
        // Closed by the deadline between the headers and their reading: nothing was delivered.
        if (limit.expired()) return failed("response");
        if (!sink.begin(static_cast<int>(status), reasonText)) return {true, Error()};

        std::vector<char> buffer(64 * 1024);
        for (;;) {
            if (Clock::now() >= deadline)
                return {true, Error("reading the response: time limit exceeded")};
            ms = remainingMs();
            WinHttpSetTimeouts(request, ms, ms, ms, ms);
            DWORD got = 0;
            if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()),
                                 &got)) {
                DWORD code = limit.expired() ? ERROR_WINHTTP_TIMEOUT : GetLastError();
                return {true, Error("reading the response: " + winhttpMessage(code))};
            }
            if (got == 0) break;
            if (!sink.write(buffer.data(), got)) break;
        }
        return {true, Error()};
    }

  private:
    struct Handle {
        explicit Handle(HINTERNET handle) : h(handle) {}
        ~Handle() {
            if (h) WinHttpCloseHandle(h);
        }
        explicit operator bool() const { return h != nullptr; }
        HINTERNET h;
    };
};

class CngMd5 : public Md5 {
  public:
    CngMd5() {
        if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0)
            BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
    }
    ~CngMd5() override {
        if (hash_) BCryptDestroyHash(hash_);
        if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    void update(const void* data, std::size_t size) override {
        if (hash_)
            BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)),
                           static_cast<ULONG>(size), 0);
    }
    std::string finishHex() override {
        unsigned char digest[16] = {};
        if (hash_) BCryptFinishHash(hash_, digest, sizeof digest, 0);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned char b : digest) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out;
    }

  private:
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

class Win32Platform : public Platform {
  public:
    std::string getenv(const std::string& name) override {
        std::wstring wname = widen(name);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
        if (n == 0) return "";
        std::wstring value(n, L'\0');
        n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
        value.resize(n);
        return narrow(value);
    }

    std::vector<std::string> environment() override {
        std::vector<std::string> out;
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) out.push_back(narrow(p));
        if (block) FreeEnvironmentStringsW(block);
        return out;
    }

    ProcessOutcome runCaptured(const std::string& program,
                               const std::vector<std::string>& args) override {
        ProcessOutcome outcome;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
            outcome.startError = "CreatePipe: " + systemMessage(GetLastError());
            return outcome;
        }
        // Only the child's end is inherited.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul = inheritableNul(GENERIC_READ);

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        si.wShowWindow = SW_HIDE;
        si.hStdInput = nul;
        si.hStdOutput = writeEnd;
        si.hStdError = writeEnd;
        PROCESS_INFORMATION pi{};
        std::wstring app = widen(program);
        std::wstring line = widen(windowsCommandLine(program, args));
        BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi);
        DWORD startErr = ok ? 0 : GetLastError();
        CloseHandle(writeEnd);
        if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
        if (!ok) {
            CloseHandle(readEnd);
            outcome.startError = "exec: " + program + ": " + systemMessage(startErr);
            return outcome;
        }
        outcome.started = true;
        char buf[65536];
        DWORD got = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0)
            outcome.output.append(buf, got);
        CloseHandle(readEnd);
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        outcome.exitCode = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return outcome;
    }

    Error startDetached(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingFolder,
                        const std::vector<std::string>& environment) override {
        std::wstring block;
        for (const auto& entry : environment) {
            block += widen(entry);
            block += L'\0';
        }
        block += L'\0';
        HANDLE nulIn = inheritableNul(GENERIC_READ);
        HANDLE nulOut = inheritableNul(GENERIC_WRITE);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;  // no show-window flag: the collector's window shows
        si.hStdInput = nulIn;
        si.hStdOutput = nulOut;
        si.hStdError = nulOut;
        PROCESS_INFORMATION pi{};
        std::wstring app = widen(program);
        std::wstring line = widen(windowsCommandLine(program, args));
        std::wstring folder = widen(workingFolder);
        BOOL ok =
            CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, block.data(), folder.c_str(), &si, &pi);
        DWORD err = ok ? 0 : GetLastError();
        if (nulIn != INVALID_HANDLE_VALUE) CloseHandle(nulIn);
        if (nulOut != INVALID_HANDLE_VALUE) CloseHandle(nulOut);
        if (!ok) return Error("exec: " + program + ": " + systemMessage(err));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return Error();
    }

    void showMessageBox(const std::string& title, const std::string& text,
                        unsigned style) override {
        MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), style);
    }

    void sleep(double seconds) override { Sleep(static_cast<DWORD>(seconds * 1000)); }

    std::string localTimestamp() override {
        SYSTEMTIME t;
        GetLocalTime(&t);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                      t.wHour, t.wMinute, t.wSecond);
        return buf;
    }

    std::string findOnPath(const std::string& name) override {
        return searchPathList(getenv("PATH"), ';', name);
    }

    HttpClient& http() override { return http_; }
    std::unique_ptr<Md5> md5() override { return std::make_unique<CngMd5>(); }

  private:
    WinHttpClient http_;
};

}  // namespace

Platform& nativePlatform() {
    static Win32Platform instance;
    return instance;
}

}  // namespace tallyfern::launcher
