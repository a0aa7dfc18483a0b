// The POSIX side of the platform layer: posix_spawn for children, libcurl for HTTPS, OpenSSL
// for MD5. Message boxes go to standard error, as there is no desktop to rely on.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "launcher/platform.h"

extern char** environ;

namespace tallyfern::launcher {

namespace {

std::vector<char*> argvFor(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string startError(const std::string& program, int err) {
    return "fork/exec " + program + ": " + std::strerror(err);
}

struct Exchange {
    CURL* curl = nullptr;
    HttpSink* sink = nullptr;
    std::string reason;
    bool begun = false;
    bool stopped = false;
    bool location = false;  // the current response names a redirect target

    bool begin() {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        begun = true;
        std::string text = reason.empty() ? httpReasonPhrase(static_cast<int>(status)) : reason;
        if (!sink->begin(static_cast<int>(status), text)) stopped = true;
        return !stopped;
    }

    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        auto* ex = static_cast<Exchange*>(self);
        std::string line(data, size * n);
        // Each response of a redirect chain starts with its own status line; keep the last.
        if (line.rfind("HTTP/", 0) == 0) {
            auto sp1 = line.find(' ');
            auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
            ex->reason = sp2 == std::string::npos ? "" : trimSpace(line.substr(sp2 + 1));
            ex->location = false;
        } else if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
            ex->location = true;
        } else if (trimSpace(line).empty() && !ex->begun) {
            // The end of a response's headers: the final response begins here, before its body,
            // so a failure while the body is read counts as responded. Interim answers (1xx) and
            // redirects that curl follows are not the final response.
            long status = 0;
            curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
            const bool interim = status >= 100 && status < 200;
            const bool followed = status >= 300 && status < 400 && ex->location;
            if (!interim && !followed && !ex->begin()) return 0;  // 0 stops the exchange
        }
        return size * n;
    }

    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        auto* ex = static_cast<Exchange*>(self);
        if (!ex->begun && !ex->begin()) return 0;
        if (ex->stopped) return 0;
        if (!ex->sink->write(data, size * n)) {
            ex->stopped = true;
            return 0;
        }
        return size * n;
    }
};

class CurlClient : public HttpClient {
  public:
    HttpOutcome get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                    HttpSink& sink) override {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        CURL* curl = curl_easy_init();
        if (!curl) return {false, Error("curl: cannot create a handle")};
        Exchange ex;
        ex.curl = curl;
        ex.sink = &sink;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        const std::string redirects = allowedRedirectProtocols(url);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirects.c_str());
        // A proxy's CONNECT answer is not the response.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
        CURLcode rc = curl_easy_perform(curl);
        if (!ex.begun && rc == CURLE_OK) ex.begin();  // a response with an empty body
        curl_easy_cleanup(curl);
        if (!ex.begun) return {false, Error("Get \"" + url + "\": " + curl_easy_strerror(rc))};
        if (rc == CURLE_OK || ex.stopped) return {true, Error()};
        return {true, Error(std::string("reading the response: ") + curl_easy_strerror(rc))};
    }
};

class EvpDigest : public Digest {
  public:
    explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(ctx_, md, nullptr);
    }
    ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
    void update(const void* data, std::size_t size) override { EVP_DigestUpdate(ctx_, data, size); }
    std::string finishHex() override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, digest, &n);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < n; ++i) {
            out += hex[digest[i] >> 4];
            out += hex[digest[i] & 15];
        }
        return out;
    }

  private:
    EVP_MD_CTX* ctx_;
};

class PosixPlatform : public Platform {
  public:
    std::string getenv(const std::string& name) override {
        const char* v = std::getenv(name.c_str());
        return v ? v : "";
    }

    std::vector<std::string> environment() override {
        std::vector<std::string> out;
        for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    }

    ProcessOutcome runCaptured(const std::string& program, const std::vector<std::string>& args,
                               CaptureStreams streams) override {
        ProcessOutcome outcome;
        const bool separate = streams == CaptureStreams::Separate;
        int out[2];
        int err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) {
            outcome.startError = startError(program, errno);
            return outcome;
        }
        if (separate && ::pipe2(err, O_CLOEXEC) != 0) {
            outcome.startError = startError(program, errno);
            ::close(out[0]);
            ::close(out[1]);
            return outcome;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, separate ? err[1] : out[1], 2);
        std::vector<std::string> env =
            mergeEnvironment(environment(), {std::string(CHILD_ENVIRONMENT_ENTRY)}, false);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        auto argv = argvFor(program, args);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (separate) ::close(err[1]);
        if (rc != 0) {
            ::close(out[0]);
            if (separate) ::close(err[0]);
            outcome.startError = startError(program, rc);
            return outcome;
        }
        outcome.started = true;
        // The pipes are read as data arrives; with two, the interleaved text keeps that order.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = separate ? 2 : 1;
        char buf[65536];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    outcome.output.append(buf, static_cast<std::size_t>(n));
                    if (i == 0) outcome.standardOutput.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        for (const pollfd& p : fds)
            if (p.fd >= 0) ::close(p.fd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            outcome.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.exitCode = 128 + WTERMSIG(status);
        if (!separate) outcome.standardOutput = outcome.output;
        return outcome;
    }

    Error startDetached(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingFolder,
                        const std::vector<std::string>& environment) override {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own session: the collector outlives the launcher and its terminal.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        auto argv = argvFor(program, args);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return Error(startError(program, rc));
        return Error();
    }

    Result<int> runAttached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment) override {
        // Ctrl+C reaches the whole foreground group: the program stops its own work in order,
        // and the launcher waits for it instead of ending first.
        struct sigaction ignore {
        }, oldInt{}, oldTerm{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &oldInt);
        sigaction(SIGTERM, &ignore, &oldTerm);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        auto argv = argvFor(program, args);
        pid_t pid = 0;
        const int rc =
            ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        Result<int> out = Error(startError(program, rc));
        if (rc == 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            out = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        return out;
    }

    void writeError(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    void showMessageBox(const std::string& title, const std::string& text,
                        unsigned style) override {
        std::fprintf(stderr, "[%s] %s\n%s\n", style == 16 ? "error" : "info", title.c_str(),
                     text.c_str());
    }

    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    std::string localTimestamp() override {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }

    std::string findOnPath(const std::string& name) override {
        return searchPathList(getenv("PATH"), ':', name);
    }

    HttpClient& http() override { return http_; }
    std::unique_ptr<Digest> md5() override { return std::make_unique<EvpDigest>(EVP_md5()); }
    std::unique_ptr<Digest> sha256() override { return std::make_unique<EvpDigest>(EVP_sha256()); }

  private:
    CurlClient http_;
};

}  // namespace

Platform& nativePlatform() {
    static PosixPlatform instance;
    return instance;
}

}  // namespace tallyfern::launcher
