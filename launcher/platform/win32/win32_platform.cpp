// The Win32 side of the platform layer: CreateProcessW for children, WinHTTP for HTTPS, CNG for
// MD5 and user32 for message boxes. Text crosses the boundary as UTF-16.
//
// WinHTTP and CNG are not KnownDLLs: imported at load time they would be searched for beside
// the launcher first, and a winhttp.dll planted in a Downloads folder would run inside it. They
// are loaded from System32 only, at first use; the import table names KnownDLLs alone.
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <type_traits>

#include "common/windows_command_line.h"
#include "launcher/platform.h"

namespace tallyfern::launcher {

namespace {

// Null when either the library or the name is missing. The module reference is kept on success,
// since unloading the library would leave the returned address dangling.
FARPROC systemFunction(const wchar_t* library, const char* name) {
    HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? GetProcAddress(module, name) : nullptr;
}

// A function of a system library with the system's own name and signature, resolved in
// System32 at its first call. One that cannot be found fails as the system's would: FALSE,
// null, or an error status for CNG.
template <class F>
class SystemFunction;
// Splits a function pointer type into its result and parameter types, so that operator() has the
// same signature as the system function and call sites read like ordinary calls.
template <class R, class... P>
class SystemFunction<R (*)(P...)> {
  public:
    SystemFunction(const wchar_t* library, const char* name) : library_(library), name_(name) {}
    R operator()(P... args) const {
        // Two threads may both find the cache empty; they then resolve and store the same address,
        // so an atomic is enough and no lock is needed. A failed lookup stores null, which means
        // the next call tries again.
        FARPROC found = cached_.load();
        if (!found) {
            found = systemFunction(library_, name_);
            cached_.store(found);
        }
        if (!found) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            // R{} is zero, which means failure for a BOOL or a handle but success for an NTSTATUS.
            // Without this branch a missing CNG function would pass the `== 0` test in CngDigest.
            if constexpr (std::is_same_v<R, NTSTATUS>)
                return static_cast<NTSTATUS>(0xC0000139L);  // entry point not found
            else
                return R{};
        }
        auto* function = reinterpret_cast<R (*)(P...)>(reinterpret_cast<void*>(found));
        return function(args...);
    }

  private:
    const wchar_t* library_;
    const char* name_;
    mutable std::atomic<FARPROC> cached_{nullptr};
};

namespace sys {
// Each object carries the name of the API it stands for: `::name` picks the header's declaration,
// and #name gives the text for GetProcAddress. decltype does not evaluate its operand, so naming
// the function here creates no import.
#define TALLYFERN_SYSTEM_FUNCTION(library, name) \
    const SystemFunction<decltype(&::name)> name{library, #name};
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpCrackUrl)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpOpen)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpSetTimeouts)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpSetOption)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpConnect)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpOpenRequest)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpSendRequest)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpReceiveResponse)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpQueryHeaders)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpReadData)
TALLYFERN_SYSTEM_FUNCTION(L"winhttp.dll", WinHttpCloseHandle)
TALLYFERN_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptOpenAlgorithmProvider)
TALLYFERN_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptCreateHash)
TALLYFERN_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptHashData)
TALLYFERN_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptFinishHash)
TALLYFERN_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptDestroyHash)
TALLYFERN_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptCloseAlgorithmProvider)
#undef TALLYFERN_SYSTEM_FUNCTION
}  // namespace sys

// The launcher is a window program: a command's launcher takes the console it was started
// from (once), so the collector it starts can attach to it too.
void attachParentConsole() {
    static bool attached = false;
    if (attached) return;
    // Set before the call, so a failed attach is not tried again. Both runAttached and writeError
    // come through here, in either order.
    attached = true;
    AttachConsole(ATTACH_PARENT_PROCESS);
}

// TRUE marks the event as handled, which keeps the default handler from ending the launcher while
// it waits in runAttached. Other events, such as closing the console, get FALSE and go on to the
// next handler.
BOOL WINAPI waitThroughInterrupt(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

std::wstring widen(std::string_view text) {
    // A zero length is an error for MultiByteToWideChar, hence the early return.
    if (text.empty()) return L"";
    // The flags are 0, so malformed bytes are replaced rather than refused, unlike in
    // fsPathFromUtf8. The first call only measures; as the length is passed explicitly, n counts
    // no terminator.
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
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, so the address of
    // `buffer` is passed under a cast and the text is released with LocalFree. IGNORE_INSERTS is
    // needed because no arguments are supplied for placeholders such as %1.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // System messages end in a line break, which trimSpace removes so the text can stand inside a
    // longer one. A code without a message, say 99999, becomes "error 99999".
    std::string text = n && buffer ? trimSpace(narrow(std::wstring_view(buffer, n)))
                                   : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    return text;
}

// WinHTTP's own message for its error codes (in the user's language), from the message table
// of the system's winhttp.dll; a few common ones in words where the table has none.
std::string winhttpMessage(DWORD code) {
    HMODULE module = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t* buffer = nullptr;
    // The module's table is searched before the system's. The HMODULE flag is left out when the
    // library did not load, because a null module would mean the launcher's own file.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 (module ? FORMAT_MESSAGE_FROM_HMODULE : 0) |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? trimSpace(narrow(std::wstring_view(buffer, n))) : "";
    if (buffer) LocalFree(buffer);
    if (module) FreeLibrary(module);
    if (!text.empty()) return text;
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
            return systemMessage(code);
    }
}

// A line in the ANSI code page (cp1251 on Russian Windows) as UTF-8.
std::string ansiToUtf8(std::string_view line) {
    if (line.empty()) return "";
    // Goes through UTF-16, as Windows has no direct conversion between two code pages. Under
    // cp1251 the byte C6 becomes U+0416 and then the two UTF-8 bytes D0 96.
    int n = MultiByteToWideChar(CP_ACP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, line.data(), static_cast<int>(line.size()), wide.data(), n);
    return narrow(wide);
}

// Standard error of a captured child, read on its own thread into the interleaved text.
struct Capture {
    // Guards *interleaved, which the drain thread and the reading loop of runCaptured both append
    // to. runCaptured initializes it before the thread starts and deletes it after the thread has
    // ended.
    CRITICAL_SECTION lock;
    std::string* interleaved = nullptr;
    HANDLE pipe = nullptr;

    void add(const char* data, DWORD size) {
        EnterCriticalSection(&lock);
        interleaved->append(data, size);
        LeaveCriticalSection(&lock);
    }
    // Static, because CreateThread takes a plain function; the object arrives as the parameter.
    // runCaptured also calls it directly when no thread could be created.
    static DWORD WINAPI drain(LPVOID self) {
        auto* capture = static_cast<Capture*>(self);
        char buf[16384];
        DWORD got = 0;
        while (ReadFile(capture->pipe, buf, sizeof buf, &got, nullptr) && got > 0)
            capture->add(buf, got);
        return 0;
    }
};

// One environment variable ("" when unset); names are compared without case.
std::string environmentValue(const wchar_t* name) {
    // The measuring call counts the terminator and the second call does not, which is why the
    // string is resized. For the value "ab" n is first 3, then 2.
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return narrow(value);
}

// A handle to the null device that children may inherit.
HANDLE inheritableNul(DWORD access) {
    // TRUE makes the handle inheritable. Failure gives INVALID_HANDLE_VALUE, not null, and callers
    // test for that before closing.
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
        // The period of 0 makes the timer fire once. If it cannot be created, timer_ stays null,
        // and only the per-step time-outs and the clock check in the body loop limit the exchange.
        if (!CreateTimerQueueTimer(&timer_, nullptr, &ExchangeDeadline::expire, this,
                                   static_cast<DWORD>(ms), 0, WT_EXECUTEONLYONCE))
            timer_ = nullptr;
    }
    // The timer holds the address of this object, so it must not be copied or moved while the
    // timer is pending.
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
    ~ExchangeDeadline() {
        // Waits for a callback under way, so the handle is closed exactly once.
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
        closeRequest();
    }
    // Exchanging 0 for 0 changes nothing and serves as an atomic read; the flag is written on the
    // timer's thread.
    bool expired() { return InterlockedCompareExchange(&expired_, 0, 0) != 0; }

  private:
    static VOID CALLBACK expire(PVOID self, BOOLEAN) {
        auto* deadline = static_cast<ExchangeDeadline*>(self);
        // The flag goes up before the handle is closed. Closing wakes the blocked call, whose
        // caller then asks expired(); in the reverse order it could still read 0 and report some
        // other error instead of a time-out.
        InterlockedExchange(&deadline->expired_, 1);
        deadline->closeRequest();
    }
    void closeRequest() {
        // The exchange returns the previous value, so only the first of the timer and the
        // destructor sees 0 and closes the handle.
        if (InterlockedExchange(&closed_, 1) == 0) sys::WinHttpCloseHandle(request_);
    }

    HINTERNET request_;
    HANDLE timer_ = nullptr;
    volatile LONG expired_ = 0;
    volatile LONG closed_ = 0;
};

class WinHttpClient : public HttpClient {
  public:
    // Parses the address, picks the proxy, opens session, connection and request, sends, waits for
    // the headers, and then feeds the sink. A failure before sink.begin gives responded = false
    // with an error; from sink.begin on, each return has responded = true. One deadline, taken at
    // entry, bounds all steps, and each step is given only the time that is left.
    HttpOutcome get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                    HttpSink& sink) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        auto remainingMs = [&]() -> int {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // Never 0, because WinHTTP takes a zero time-out as no limit. With a limit of 30
            // seconds and 12.4 used it gives 17600; past the deadline it gives 1.
            return left < 1 ? 1 : static_cast<int>(left);
        };
        auto noResponse = [&](const char* what) {
            // Read first, since the string building and message lookup below may change the
            // thread's last error.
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
        // Lengths are in characters. A part that does not fit its buffer makes WinHttpCrackUrl
        // fail, so an overlong address ends as "bad address" and is not cut short.
        parts.dwHostNameLength = 256;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = 4096;
        wchar_t extra[4096] = {};
        parts.lpszExtraInfo = extra;
        parts.dwExtraInfoLength = 4096;
        if (!sys::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return noResponse("bad address");

        // Proxies come from HTTPS_PROXY, HTTP_PROXY and NO_PROXY; where they name none for this
        // address the connection is direct. Only without these variables does WinHTTP's own
        // setting apply (normally a direct connection as well).
        const std::string httpProxy = environmentValue(L"HTTP_PROXY");
        const std::string httpsProxy = environmentValue(L"HTTPS_PROXY");
        const std::wstring proxy =
            widen(environmentProxy(url, httpProxy, httpsProxy, environmentValue(L"NO_PROXY")));
        // Tells "variables set, but no proxy for this address" from "no variables at all". With
        // HTTPS_PROXY set and NO_PROXY "*", proxy is empty and configured is true, so the
        // connection is direct. A value of blanks counts as not set.
        const bool configured = !trimSpace(httpProxy).empty() || !trimSpace(httpsProxy).empty();
        Handle session(!proxy.empty()
                           ? sys::WinHttpOpen(widen(userAgent).c_str(),
                                              WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                              WINHTTP_NO_PROXY_BYPASS, 0)
                           : sys::WinHttpOpen(widen(userAgent).c_str(),
                                              configured ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                         : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return noResponse("open");
        // An https download is never followed to http (WinHTTP's default, stated here).
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
        sys::WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        int ms = remainingMs();
        sys::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
        // nPort is filled in even when the address names no port: 80 for http, 443 for https.
        Handle connection(sys::WinHttpConnect(session.h, host, parts.nPort, 0));
        if (!connection) return noResponse("connect");
        // WinHttpCrackUrl splits off the query: "/a/b?x=1" arrives as "/a/b" and "?x=1", and the
        // request needs both.
        std::wstring object = std::wstring(path) + extra;
        DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        // A bare pointer and not a Handle, because ExchangeDeadline becomes its owner and a second
        // owner would close it twice. `limit` is declared after the session and connection, so it
        // is destroyed first and the request closes before its parents.
        HINTERNET request =
            sys::WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
        if (!request) return noResponse("request");
        // Owns the request handle from here on and closes it at the latest at the deadline.
        ExchangeDeadline limit(request, remainingMs());
        auto failed = [&](const char* what) {
            // Once the timer has closed the handle, the call's own error code only tells of a
            // cancelled or invalid handle, so the time-out is reported in its place.
            if (limit.expired())
                return HttpOutcome{false, Error("Get \"" + url + "\": " + what + ": " +
                                                winhttpMessage(ERROR_WINHTTP_TIMEOUT))};
            return noResponse(what);
        };
        if (!sys::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                     WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            return failed("send");
        // The request took over the session's time-outs, computed before connecting and sending;
        // they are set again to the time that remains.
        ms = remainingMs();
        sys::WinHttpSetTimeouts(request, ms, ms, ms, ms);
        if (!sys::WinHttpReceiveResponse(request, nullptr)) return failed("response");

        DWORD status = 0;
        DWORD size = sizeof status;
        sys::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX);
        wchar_t reason[256] = {};
        // In bytes, unlike the lengths given to WinHttpCrackUrl: 256 wide characters are 512
        // bytes.
        DWORD reasonSize = sizeof reason;
        std::string reasonText;
        if (sys::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT,
                                     WINHTTP_HEADER_NAME_BY_INDEX, reason, &reasonSize,
                                     WINHTTP_NO_HEADER_INDEX))
            reasonText = trimSpace(narrow(reason));
        // HTTP/2 responses carry no reason phrase, and an HTTP/1.1 server may leave it empty.
        if (reasonText.empty()) reasonText = httpReasonPhrase(static_cast<int>(status));
        // Closed by the deadline between the headers and their reading: nothing was delivered.
        if (limit.expired()) return failed("response");
        if (!sink.begin(static_cast<int>(status), reasonText)) return {true, Error()};

        std::vector<char> buffer(64 * 1024);
        for (;;) {
            // remainingMs never falls below 1, so the time-outs alone would let a steady trickle
            // of data run past the limit. The clock is therefore checked before each read.
            if (Clock::now() >= deadline)
                return {true, Error("reading the response: time limit exceeded")};
            ms = remainingMs();
            sys::WinHttpSetTimeouts(request, ms, ms, ms, ms);
            DWORD got = 0;
            if (!sys::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      &got)) {
                DWORD code = limit.expired() ? ERROR_WINHTTP_TIMEOUT : GetLastError();
                return {true, Error("reading the response: " + winhttpMessage(code))};
            }
            // A successful read of zero bytes marks the end of the body.
            if (got == 0) break;
            if (!sink.write(buffer.data(), got)) break;
        }
        return {true, Error()};
    }

  private:
    // Closes the session and connection handles on each return path of get. Use it in place and do
    // not copy it: both copies would close the same handle.
    struct Handle {
        explicit Handle(HINTERNET handle) : h(handle) {}
        ~Handle() {
            if (h) sys::WinHttpCloseHandle(h);
        }
        explicit operator bool() const { return h != nullptr; }
        HINTERNET h;
    };
};

class CngDigest : public Digest {
  public:
    CngDigest(const wchar_t* algorithm, ULONG size) : size_(size) {
        if (sys::BCryptOpenAlgorithmProvider(&algorithm_, algorithm, nullptr, 0) == 0)
            sys::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
    }
    ~CngDigest() override {
        // The hash goes before the provider it was created from.
        if (hash_) sys::BCryptDestroyHash(hash_);
        if (algorithm_) sys::BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    void update(const void* data, std::size_t size) override {
        if (hash_)
            sys::BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)),
                                static_cast<ULONG>(size), 0);
    }
    // Finishing ends the hash, which was not created as reusable, so call this once, after the
    // last update.
    std::string finishHex() override {
        // Room for the larger digest, SHA-256; MD5 uses the first 16 bytes. The length passed to
        // BCryptFinishHash has to equal the digest length, hence size_ and not the array's size.
        unsigned char digest[32] = {};
        if (hash_) sys::BCryptFinishHash(hash_, digest, size_, 0);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (ULONG i = 0; i < size_; ++i) {
            unsigned char b = digest[i];
            // High half first: the byte 3f gives '3' and then 'f'.
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out;
    }

  private:
    ULONG size_;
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
        // The block is a row of null-terminated entries closed by an empty one, so each step skips
        // an entry and its terminator. Entries whose name starts with "=", which Windows uses for
        // the current folder of each drive, are kept.
        for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) out.push_back(narrow(p));
        if (block) FreeEnvironmentStringsW(block);
        return out;
    }

    // The order matters throughout: create the pipes, start the child, close the launcher's copies
    // of the child's ends, read until the pipes end, and only then wait for the process. Waiting
    // first could hang, because a child blocks once its pipe is full and nobody reads.
    ProcessOutcome runCaptured(const std::string& program, const std::vector<std::string>& args,
                               CaptureStreams streams) override {
        ProcessOutcome outcome;
        const bool separate = streams == CaptureStreams::Separate;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
        if (!CreatePipe(&outRead, &outWrite, &sa, 0)) {
            outcome.startError = "CreatePipe: " + systemMessage(GetLastError());
            return outcome;
        }
        if (separate && !CreatePipe(&errRead, &errWrite, &sa, 0)) {
            outcome.startError = "CreatePipe: " + systemMessage(GetLastError());
            CloseHandle(outRead);
            CloseHandle(outWrite);
            return outcome;
        }
        // Only the child's ends are inherited.
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        if (separate) SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul = inheritableNul(GENERIC_READ);

        std::wstring block;
        for (const auto& entry :
             mergeEnvironment(environment(), {std::string(CHILD_ENVIRONMENT_ENTRY)}, true)) {
            block += widen(entry);
            block += L'\0';
        }
        // The block ends with one more null after the last entry's own: "A=1" and "B=2" become
        // A=1, null, B=2, null, null.
        block += L'\0';

        STARTUPINFOW si{};
        si.cb = sizeof si;
        // Without these flags Windows ignores wShowWindow and the three standard handles.
        si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        si.wShowWindow = SW_HIDE;
        si.hStdInput = nul;
        si.hStdOutput = outWrite;
        si.hStdError = separate ? errWrite : outWrite;
        PROCESS_INFORMATION pi{};
        std::wstring app = widen(program);
        std::wstring line = widen(windows_command_line(program, args));
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer. The program is also named separately, so it is not looked up from the first word
        // of the line. Handle inheritance has to be on for the standard handles to reach the
        // child.
        BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
        // Taken before the CloseHandle calls, which could overwrite it.
        DWORD startErr = ok ? 0 : GetLastError();
        // These copies must be closed before reading starts. While the launcher still held a write
        // end, ReadFile would not report the end of the pipe, even after the child had exited.
        CloseHandle(outWrite);
        if (separate) CloseHandle(errWrite);
        if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
        if (!ok) {
            CloseHandle(outRead);
            if (separate) CloseHandle(errRead);
            outcome.startError = "exec: " + program + ": " + systemMessage(startErr);
            return outcome;
        }
        outcome.started = true;
        // Standard error drains on a thread of its own, so neither pipe can fill up and stall
        // the child; both feed the interleaved text in the order the pieces arrive.
        Capture capture;
        capture.interleaved = &outcome.output;
        InitializeCriticalSection(&capture.lock);
        capture.pipe = errRead;
        HANDLE errThread =
            separate ? CreateThread(nullptr, 0, &Capture::drain, &capture, 0, nullptr) : nullptr;
        char buf[65536];
        DWORD got = 0;
        while (ReadFile(outRead, buf, sizeof buf, &got, nullptr) && got > 0) {
            // Only this thread touches standardOutput, so it needs no lock; the interleaved text
            // goes through capture.add, which takes it.
            outcome.standardOutput.append(buf, got);
            capture.add(buf, got);
        }
        CloseHandle(outRead);
        // The thread uses `capture` on this stack, its lock and errRead, so it has to be over
        // before any of them goes away.
        if (errThread) {
            WaitForSingleObject(errThread, INFINITE);
            CloseHandle(errThread);
        } else if (separate) {
            Capture::drain(&capture);
        }
        if (separate) CloseHandle(errRead);
        DeleteCriticalSection(&capture.lock);
        // The end of the pipes only shows that the write ends are closed. A child can close its
        // output early and keep running, and its exit code would then read as STILL_ACTIVE.
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        // Codes with the top bit set turn negative: 0xC0000005, an access violation, becomes
        // -1073741819.
        outcome.exitCode = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // Converted only once everything is collected, because a piece read from a pipe can end in
        // the middle of a line or of a multi-byte character.
        outcome.output = childTextAsUtf8(outcome.output, &ansiToUtf8);
        outcome.standardOutput =
            separate ? childTextAsUtf8(outcome.standardOutput, &ansiToUtf8) : outcome.output;
        return outcome;
    }

    // The `environment` parameter hides the member function of that name. The child gets exactly
    // these entries; neither the launcher's own variables nor CHILD_ENVIRONMENT_ENTRY are added
    // here.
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
        std::wstring line = widen(windows_command_line(program, args));
        std::wstring folder = widen(workingFolder);
        BOOL ok =
            CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, block.data(), folder.c_str(), &si, &pi);
        DWORD err = ok ? 0 : GetLastError();
        if (nulIn != INVALID_HANDLE_VALUE) CloseHandle(nulIn);
        if (nulOut != INVALID_HANDLE_VALUE) CloseHandle(nulOut);
        if (!ok) return Error("exec: " + program + ": " + systemMessage(err));
        // Closing the handles does not end the program; it only gives up the launcher's references
        // to it.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return Error();
    }

    Result<int> runAttached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment) override {
        attachParentConsole();
        // Ctrl+C reaches every program on the console: the collector stops its run in order,
        // the launcher waits for it (a handler, not the ignore flag, which children inherit).
        SetConsoleCtrlHandler(waitThroughInterrupt, TRUE);
        std::wstring block;
        for (const auto& entry : environment) {
            block += widen(entry);
            block += L'\0';
        }
        block += L'\0';
        // Streams redirected to a file or a pipe go to the program as they are; console ones
        // it opens itself once it has attached to this console.
        STARTUPINFOW si{};
        si.cb = sizeof si;
        HANDLE passed[3] = {nullptr, nullptr, nullptr};
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        bool any = false;
        for (int i = 0; i < 3; ++i) {
            HANDLE h = GetStdHandle(which[i]);
            // FILE_TYPE_CHAR covers the console and also the null device, so neither is passed on.
            if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_CHAR)
                continue;
            // Makes an inheritable copy and leaves the launcher's own handle unchanged. With only
            // the output redirected, passed ends up as null, copy, null.
            if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &passed[i], 0, TRUE,
                                DUPLICATE_SAME_ACCESS))
                any = true;
        }
        if (any) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = passed[0];
            si.hStdOutput = passed[1];
            si.hStdError = passed[2];
        }
        PROCESS_INFORMATION pi{};
        std::wstring app = widen(program);
        std::wstring line = widen(windows_command_line(program, args));
        BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
        DWORD err = ok ? 0 : GetLastError();
        // The child holds its own inherited handles by now, or did not start; either way these
        // copies have done their work.
        for (HANDLE h : passed)
            if (h) CloseHandle(h);
        if (!ok) return Error("exec: " + program + ": " + systemMessage(err));
        CloseHandle(pi.hThread);
        WaitForSingleObject(pi.hProcess, INFINITE);
        // The value reported if the exit code cannot be read, so that such a case does not look
        // like success.
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        return static_cast<int>(code);
    }

    void writeError(const std::string& text) override {
        attachParentConsole();
        HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
        bool opened = false;
        if (h == nullptr || h == INVALID_HANDLE_VALUE) {
            // Reached when the process has no standard error handle. Without a console this open
            // fails too, and the message is dropped.
            h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            opened = true;
        }
        if (h == INVALID_HANDLE_VALUE) return;
        const std::wstring wide = widen(text);
        DWORD mode = 0, written = 0;
        // Succeeds only for a console handle, so it doubles as the test for one. WriteConsoleW
        // takes UTF-16 and does not depend on the code page.
        if (GetConsoleMode(h, &mode)) {
            WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        } else {
            // A file or a pipe gets the console's code page (what cmd reads it with), else UTF-8.
            UINT cp = GetConsoleOutputCP();
            // GetConsoleOutputCP gives 0 when the process has no console.
            if (cp == 0) cp = CP_UTF8;
            const int n = WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()),
                                              nullptr, 0, nullptr, nullptr);
            std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
            WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n,
                                nullptr, nullptr);
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        }
        // Only a handle opened here is closed; the standard one belongs to the process and later
        // messages need it.
        if (opened) CloseHandle(h);
    }

    void showMessageBox(const std::string& title, const std::string& text,
                        unsigned style) override {
        // The widened strings are temporaries that live until the end of the statement, and
        // MessageBoxW returns only after the box is closed.
        MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), style);
    }

    // Sleep takes whole milliseconds and the cast cuts off the rest: 1.5 becomes 1500, and 0.0005
    // becomes 0.
    void sleep(double seconds) override { Sleep(static_cast<DWORD>(seconds * 1000)); }

    std::string localTimestamp() override {
        SYSTEMTIME t;
        GetLocalTime(&t);
        // The text takes 19 characters and a terminator.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                      t.wHour, t.wMinute, t.wSecond);
        return buf;
    }

    std::string findOnPath(const std::string& name) override {
        // Calls the member getenv above and not the C runtime's, so the list is UTF-8 like `name`.
        return searchPathList(getenv("PATH"), ';', name);
    }

    // One client serves all callers. It keeps no state between calls, as get opens its own session
    // each time.
    HttpClient& http() override { return http_; }
    std::unique_ptr<Digest> md5() override {
        // The size is in bytes: 16 give 32 hexadecimal digits, and the 32 of SHA-256 give 64. Each
        // call makes a fresh digest that the caller owns.
        return std::make_unique<CngDigest>(BCRYPT_MD5_ALGORITHM, 16);
    }
    std::unique_ptr<Digest> sha256() override {
        return std::make_unique<CngDigest>(BCRYPT_SHA256_ALGORITHM, 32);
    }

  private:
    WinHttpClient http_;
};

}  // namespace

Platform& nativePlatform() {
    // Built at the first call, which the language makes thread-safe, and kept until the process
    // exits. Callers get a reference and must not delete it.
    static Win32Platform instance;
    return instance;
}

}  // namespace tallyfern::launcher
