// A scripted platform for launcher unit tests: child processes answered by a handler, HTTP
// answers from a queue, waits recorded instead of waited, boxes recorded instead of shown.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/platform.h"

namespace tallyfern::launcher::test {

struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string line() const;  // program and arguments joined by spaces
};

struct Box {
    std::string title;
    std::string text;
    unsigned style = 0;
};

struct Answer {
    enum class Kind { NoResponse, Status, Body };
    Kind kind = Kind::Status;
    int status = 404;
    std::string reason = "Not Found";
    std::string body;        // Body: the bytes sent with status 200
    std::uint64_t size = 0;  // Body: when not zero, this many zero bytes instead
    std::string error;       // NoResponse: the client's error text

    static Answer noResponse(std::string error);
    static Answer answer(int code, std::string reason);
    static Answer zeros(std::uint64_t size);
    static Answer bytes(std::string body);
};

class FakeHttp : public HttpClient {
  public:
    HttpOutcome get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                    HttpSink& sink) override;
    // Answers in order; when they run out the address answers 404.
    std::map<std::string, std::deque<Answer>> answers;
    std::vector<std::string> urls;
    std::vector<std::string> userAgents;
    std::vector<int> timeouts;
};

class FakePlatform : public Platform {
  public:
    FakePlatform();
    ~FakePlatform() override;

    std::map<std::string, std::string> env;
    std::map<std::string, std::string> onPath;  // name -> path found on the PATH
    // Answers a child process; the default answers every run with exit status 0 and no output.
    std::function<ProcessOutcome(const Call&)> processes;
    std::vector<Call> calls;
    std::vector<double> sleeps;
    std::vector<Box> boxes;
    std::vector<Call> detached;
    std::vector<std::string> detachedFolders;
    std::vector<std::vector<std::string>> detachedEnvironments;
    Error detachError;  // what startDetached gives back
    std::vector<Call> attached;
    std::vector<std::vector<std::string>> attachedEnvironments;
    Result<int> attachedOutcome = 0;  // what runAttached gives back
    std::string errors;               // what writeError wrote
    FakeHttp httpClient;

    std::string getenv(const std::string& name) override;
    std::vector<std::string> environment() override;
    ProcessOutcome runCaptured(const std::string& program, const std::vector<std::string>& args,
                               CaptureStreams streams) override;
    Error startDetached(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingFolder,
                        const std::vector<std::string>& environment) override;
    Result<int> runAttached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment) override;
    void writeError(const std::string& text) override { errors += text; }
    void showMessageBox(const std::string& title, const std::string& text, unsigned style) override;
    void sleep(double seconds) override { sleeps.push_back(seconds); }
    std::string localTimestamp() override { return "2026-01-02 03:04:05"; }
    std::string findOnPath(const std::string& name) override;
    HttpClient& http() override { return httpClient; }
    std::unique_ptr<Md5> md5() override { return nativePlatform().md5(); }
    std::unique_ptr<Digest> sha256() override { return nativePlatform().sha256(); }
};

// A child that ended with `code`, everything it wrote on standard output.
ProcessOutcome exited(int code, std::string output = "");
// A child that wrote `out` on standard output and `err` on standard error, in that order.
ProcessOutcome exitedWith(int code, std::string out, std::string err);

// A fresh folder for one test, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

  private:
    std::string path_;
};

void writeText(const std::string& path, const std::string& text);
// A ZIP archive of stored (uncompressed) entries.
void writeStoredZip(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries);
std::string readText(const std::string& path);
// The messages of a bootstrap log without their time stamps; a line without a time stamp
// continues the message before it.
std::vector<std::string> logMessages(const std::string& log);

// A work folder in a temporary XDG_DATA_HOME, a fake platform installed and the bootstrap log
// pointing into the work folder.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    FakePlatform fake;
    TempDir dir;
    std::string work;
    // The log's messages without their timestamps.
    std::vector<std::string> logLines() const;
};

}  // namespace tallyfern::launcher::test
