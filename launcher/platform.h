// The platform layer: everything that touches processes, the environment, the user, the clock,
// the network and digests. One POSIX and one Win32 implementation; tests install a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

// What a captured child process gave back.
struct ProcessOutcome {
    bool started = false;    // false: startError says why
    std::string startError;  // the platform's start error text
    int exitCode = 0;
    std::string output;          // standard output and standard error, interleaved, untrimmed
    std::string standardOutput;  // Separate: standard output alone; Joined: the same as output
};

// Joined: standard output and standard error share one pipe, so their interleaving is exact.
// Separate: two pipes, so standard output can be told apart (the interleaving is then the order
// in which the pieces were read).
enum class CaptureStreams { Joined, Separate };

// What every captured child sees on top of the launcher's environment: Python writes UTF-8 to
// pipes (on Windows it would otherwise use the ANSI code page, cp1251 on Russian systems).
inline constexpr std::string_view CHILD_ENVIRONMENT_ENTRY = "PYTHONUTF8=1";

// Receives one HTTP exchange as it arrives.
class HttpSink {
  public:
    virtual ~HttpSink() = default;
    // Status line of the final response (after redirects). false stops the exchange.
    virtual bool begin(int status, const std::string& reason) = 0;
    // One piece of the body. false stops the exchange.
    virtual bool write(const char* data, std::size_t size) = 0;
};

struct HttpOutcome {
    // false: no response arrived (connection, TLS, time limit before the status line).
    bool responded = false;
    // With responded: a failure while the body was read (time limit included); an exchange
    // stopped by the sink is not an error of the client.
    Error error;
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // GET with a "User-Agent" header and no other; the time limit covers the whole exchange
    // (connecting, redirects, headers, the entire body). Redirects are followed (never from
    // https to http), proxies come from the usual environment, certificates are verified. The
    // sink's begin runs as soon as the final response's headers are in, so a failure after
    // them (time limit, reset) counts as responded, with the error.
    virtual HttpOutcome get(const std::string& url, const std::string& userAgent,
                            int timeoutSeconds, HttpSink& sink) = 0;
};

// An incremental digest (MD5 or SHA-256).
class Digest {
  public:
    virtual ~Digest() = default;
    virtual void update(const void* data, std::size_t size) = 0;
    // Lowercase hexadecimal digits (32 for MD5, 64 for SHA-256).
    virtual std::string finishHex() = 0;
};
using Md5 = Digest;

class Platform {
  public:
    virtual ~Platform() = default;

    // Environment: one variable ("" when unset), and the whole block as "NAME=value" entries.
    virtual std::string getenv(const std::string& name) = 0;
    virtual std::vector<std::string> environment() = 0;

    // Runs a program hidden, stdin from the null device, output and errors captured (one pipe or
    // two, see CaptureStreams), with the
    // launcher's environment plus CHILD_ENVIRONMENT_ENTRY and its working folder; waits with no
    // time limit. The captured text is UTF-8 (on Windows, ANSI-coded lines are converted).
    virtual ProcessOutcome runCaptured(const std::string& program,
                                       const std::vector<std::string>& args,
                                       CaptureStreams streams) = 0;

    // Starts a program that outlives the launcher: given working folder and complete
    // environment, standard streams on the null device, window left visible, not awaited.
    virtual Error startDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingFolder,
                                const std::vector<std::string>& environment) = 0;

    // Runs a program in the foreground of a command: the launcher's standard streams, its
    // working folder and console (Windows: the console it was started from), the given complete
    // environment; Ctrl+C is left to the program. Waits, and gives its exit code.
    virtual Result<int> runAttached(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment) = 0;

    // Writes UTF-8 text to standard error (Windows: the console the launcher was started from,
    // or the redirected stream), for the messages of a command.
    virtual void writeError(const std::string& text) = 0;

    // Shows a modal box with OK and waits for it to be closed.
    virtual void showMessageBox(const std::string& title, const std::string& text,
                                unsigned style) = 0;

    // Pauses the sequence; tests record the seconds instead of waiting.
    virtual void sleep(double seconds) = 0;

    // "YYYY-MM-DD HH:MM:SS" in local time.
    virtual std::string localTimestamp() = 0;

    // A program file on the PATH (PATH folders only, never the current folder), or "".
    virtual std::string findOnPath(const std::string& name) = 0;

    virtual HttpClient& http() = 0;
    virtual std::unique_ptr<Digest> md5() = 0;
    virtual std::unique_ptr<Digest> sha256() = 0;
};

// The real implementation of this build's operating system.
Platform& nativePlatform();

// The platform every launcher operation uses; the native one unless a test installed another.
Platform& platform();
// Installs a platform (nullptr: back to the native one). The caller keeps it alive.
void setPlatform(Platform* replacement);

// ---------------------------------------------------------------------------------------------
// Pure pieces of the platform sides, portable so that both are tested everywhere.

// The base environment followed by the extra entries; where a name occurs twice (compared
// without case when ignoreCase) the later entry wins and the earlier one is dropped.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool ignoreCase);

// Searches PATH-style folder lists (separator ';' or ':') for a name; exists() decides. Only
// absolute folders count, so the current folder is never searched.
std::string searchPathList(std::string_view pathList, char listSeparator, std::string_view name);

// A child's captured bytes as UTF-8 text: every line that is valid UTF-8 stays as it is, any
// other line is taken as ANSI-coded and converted by `ansiToUtf8`. Children that ignore
// PYTHONUTF8 (or are not Python) still yield usable paths this way.
std::string childTextAsUtf8(std::string_view bytes,
                            std::string (*ansiToUtf8)(std::string_view line));

// Protocols an HTTP client may follow redirects to from this address: an https address is never
// followed to plain http; an http one may go to either.
std::string allowedRedirectProtocols(std::string_view url);

// Standard reason phrase of an HTTP status code ("Not Found"), "" when unknown.
std::string httpReasonPhrase(int status);

// The proxy that the usual environment variables name for a request: the HTTPS_PROXY value for
// an https address, the HTTP_PROXY value for an http one; none for "localhost", a loopback
// address or a host that NO_PROXY names ("*" for every host; "example.com" for it and its
// subdomains, ".example.com" or "*.example.com" for subdomains only, an address, each with an
// optional port). Gives the proxy as "host:port" (or "host"), or "" for a direct connection.
std::string environmentProxy(std::string_view url, std::string_view httpProxy,
                             std::string_view httpsProxy, std::string_view noProxy);

}  // namespace tallyfern::launcher
