// Fixtures for the managed browser tests: temporary folders, executable images made in the
// test, and a fake platform whose HTTP client answers from a script and whose sleeper records.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/platform.h"

namespace tallyfern::launcher::testing {

// A fresh folder, removed with everything in it at the end of the test.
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

void writeBytes(const std::string& path, const std::string& bytes);
std::string readBytes(const std::string& path);
// Creates a file of the given size without writing its content (a hole).
void writeSparse(const std::string& path, std::uint64_t size);
bool pathExists(const std::string& path);
// Names in a folder, sorted; files below folders as "folder/file".
std::vector<std::string> listTree(const std::string& folder);

// A PE image with DOS header, "PE\0\0", COFF header, optional header with 16 data
// directories and one section header, padded with zeros to the given size.
std::string makePeImage(std::uint16_t machine, std::uint16_t magic, std::size_t size);
// Offsets inside makePeImage's image, for falsifying fields.
inline constexpr std::size_t PE_OFFSET = 0x80;
inline constexpr std::size_t PE_COFF = PE_OFFSET + 4;
inline constexpr std::size_t PE_OPTIONAL = PE_COFF + 20;

// A little-endian ELF executable header with one program header, padded to the given size.
std::string makeElfImage(std::uint8_t elfClass, std::uint16_t machine, std::size_t size);

// One scripted HTTP answer.
struct FakeAnswer {
    enum class Kind { NoResponse, Status, BodyBytes, BodyFile, BrokenBody };
    Kind kind = Kind::Status;
    int status = 404;
    std::string reason = "Not Found";
    std::string data;  // error text, body bytes or body file path

    static FakeAnswer noResponse(std::string error);
    static FakeAnswer statusOnly(int status, std::string reason);
    static FakeAnswer bytes(std::string body);
    static FakeAnswer file(std::string path);
    // 200, half of the body, then the time limit runs out.
    static FakeAnswer broken(std::string body);
};

struct FakeRequest {
    std::string url;
    std::string userAgent;
    int timeoutSeconds = 0;
};

class FakeHttp : public HttpClient {
  public:
    HttpOutcome get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                    HttpSink& sink) override;
    // Answers for an address, given in order; once they run out the address answers 404.
    void script(const std::string& url, std::vector<FakeAnswer> answers);
    std::vector<FakeRequest> requests;

  private:
    std::map<std::string, std::deque<FakeAnswer>> answers_;
};

struct FakeBox {
    std::string title;
    std::string text;
    unsigned style = 0;
};

class FakePlatform : public Platform {
  public:
    std::map<std::string, std::string> env;
    FakeHttp httpClient;
    std::vector<double> sleeps;
    std::vector<FakeBox> boxes;

    std::string getenv(const std::string& name) override;
    std::vector<std::string> environment() override;
    ProcessOutcome runCaptured(const std::string& program, const std::vector<std::string>& args,
                               CaptureStreams streams) override;
    Error startDetached(const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingFolder,
                        const std::vector<std::string>& environment) override;
    Result<int> runAttached(const std::string&, const std::vector<std::string>&,
                            const std::vector<std::string>&) override {
        return Error("no programs are run here");
    }
    void writeError(const std::string&) override {}
    void showMessageBox(const std::string& title, const std::string& text, unsigned style) override;
    void sleep(double seconds) override { sleeps.push_back(seconds); }
    std::string localTimestamp() override { return "2026-01-02 03:04:05"; }
    std::string findOnPath(const std::string&) override { return ""; }
    HttpClient& http() override { return httpClient; }
    std::unique_ptr<Md5> md5() override { return nullptr; }
    std::unique_ptr<Digest> sha256() override { return nativePlatform().sha256(); }
};

// Installs a fake platform and a bootstrap log in a temporary folder for one test.
class LauncherSandbox {
  public:
    LauncherSandbox();
    ~LauncherSandbox();
    FakePlatform platform;
    TempDir dir;
    std::string work() const { return dir / "work"; }
    std::string log() const { return dir / "bootstrap.log"; }
    // The log's messages without their timestamps.
    std::vector<std::string> logLines() const;
};

}  // namespace tallyfern::launcher::testing
