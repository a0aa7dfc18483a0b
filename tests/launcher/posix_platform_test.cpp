// The POSIX side of the platform layer against real processes and a local HTTP server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/platform.h"
#include "tests/support/listening.h"

namespace tallyfern::launcher {
namespace {

TEST(PosixPlatform, ChildOutputIsJoinedAndInputIsNull) {
    const std::vector<std::string> script = {
        "-c", "echo out; echo err >&2; if read x; then echo got; else echo eof; fi; exit 3"};
    ProcessOutcome out = nativePlatform().runCaptured("/bin/sh", script, CaptureStreams::Joined);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.exitCode, 3);
    EXPECT_EQ(out.output, "out\nerr\neof\n");
    EXPECT_EQ(out.standardOutput, out.output);

    // Apart: standard output alone, and everything in the joined text.
    out = nativePlatform().runCaptured("/bin/sh", script, CaptureStreams::Separate);
    EXPECT_EQ(out.exitCode, 3);
    EXPECT_EQ(out.standardOutput, "out\neof\n");
    EXPECT_EQ(out.output.size(), std::string("out\nerr\neof\n").size());
    EXPECT_NE(out.output.find("err\n"), std::string::npos);

    // Python children write UTF-8 whatever the locale says.
    for (CaptureStreams streams : {CaptureStreams::Joined, CaptureStreams::Separate}) {
        out = nativePlatform().runCaptured("/bin/sh", {"-c", "echo \"$PYTHONUTF8\""}, streams);
        EXPECT_EQ(out.standardOutput, "1\n");
    }

    out = nativePlatform().runCaptured("/no/such/program", {}, CaptureStreams::Joined);
    EXPECT_FALSE(out.started);
    EXPECT_EQ(out.startError, "fork/exec /no/such/program: No such file or directory");

    // Arguments reach the child unchanged, spaces and quotes included.
    out = nativePlatform().runCaptured(
        "/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "\"q\"", ""}, CaptureStreams::Joined);
    EXPECT_EQ(out.output, "a b|\"q\"||");
}

struct Collected : HttpSink {
    int status = 0;
    std::string reason;
    std::string body;
    bool begin(int s, const std::string& r) override {
        status = s;
        reason = r;
        return true;
    }
    bool write(const char* data, std::size_t size) override {
        body.append(data, size);
        return true;
    }
};

class CurlClient : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Get("/file", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("agent=" + req.get_header_value("User-Agent"), "text/plain");
        });
        server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/file");
        });
        // Headers, then nothing: the connection is dropped, or stays silent past the limit.
        server.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/zip",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
        });
        server.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                1000, "application/zip", [](size_t, size_t, httplib::DataSink&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    return false;
                });
        });
        server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                sink.write("x", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                sink.done();
                return true;
            });
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        serving = std::thread([this] { server.listen_after_bind(); });
        tallyfern::test::wait_until_listening(server);
        origin = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        server.stop();
        if (serving.joinable()) serving.join();
    }
    httplib::Server server;
    std::thread serving;
    int port = 0;
    std::string origin;
};

TEST(PosixPlatform, AnAttachedProgramGetsOurFolderTheEnvironmentAndCtrlC) {
    char pattern[] = "/tmp/tallyfern-attached-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string file = dir + "/out.txt";
    // The program sees the given environment and the launcher's working folder, and SIGINT as
    // usual while the launcher (this process) ignores it and waits for the code.
    Result<int> code = nativePlatform().runAttached(
        "/bin/sh",
        {"-c",
         "echo \"$X $(pwd)\" > \"$1\"; trap 'echo int >> \"$1\"; exit 3' INT; "
         "kill -INT $PPID; kill -INT $$; sleep 5; exit 9",
         "sh", file},
        {"X=от лаунчера", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(code.ok()) << code.error().text();
    EXPECT_EQ(code.value(), 3);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(text, "от лаунчера " + std::string(cwd) + "\nint\n");
    EXPECT_FALSE(nativePlatform().runAttached("/no/such/program", {}, {}).ok());
    std::filesystem::remove_all(dir);
}

TEST_F(CurlClient, AnswersStatusesRedirectsAndTimeLimits) {
    HttpClient& http = nativePlatform().http();
    {
        Collected sink;
        HttpOutcome o = http.get(origin + "/moved", "Agent/1", 30, sink);
        EXPECT_TRUE(o.responded);
        EXPECT_FALSE(o.error);
        EXPECT_EQ(sink.status, 200);
        EXPECT_EQ(sink.body, "agent=Agent/1");
    }
    {
        Collected sink;
        HttpOutcome o = http.get(origin + "/missing", "Agent/1", 30, sink);
        EXPECT_TRUE(o.responded);
        EXPECT_EQ(sink.status, 404);
        EXPECT_EQ(sink.reason, "Not Found");
    }
    {
        // The time limit covers reading the body too.
        Collected sink;
        HttpOutcome o = http.get(origin + "/slow", "Agent/1", 1, sink);
        EXPECT_TRUE(o.responded);
        EXPECT_TRUE(o.error);
        EXPECT_EQ(sink.status, 200);
    }
    // A failure after the headers is one while the body is read: the response has begun.
    for (const char* path : {"/dropped", "/silent"}) {
        SCOPED_TRACE(path);
        Collected sink;
        HttpOutcome o = http.get(origin + path, "Agent/1", 1, sink);
        EXPECT_TRUE(o.responded) << o.error.text();
        EXPECT_TRUE(o.error);
        EXPECT_EQ(sink.status, 200);
    }
    {
        // Nobody listening: no response at all.
        server.stop();
        serving.join();
        Collected sink;
        HttpOutcome o = http.get(origin + "/file", "Agent/1", 5, sink);
        EXPECT_FALSE(o.responded);
        EXPECT_NE(o.error.text().find(origin + "/file"), std::string::npos) << o.error.text();
        EXPECT_EQ(sink.status, 0);
    }
}

TEST(LauncherRedirects, HttpsIsNeverFollowedToHttp) {
    struct Case {
        const char* url;
        const char* allowed;
    };
    for (const Case& c : {Case{"https://storage.example/x.zip", "https"},
                          Case{"HTTPS://storage.example/x.zip", "https"},
                          Case{"http://127.0.0.1:8080/x.zip", "http,https"}})
        EXPECT_EQ(allowedRedirectProtocols(c.url), c.allowed) << c.url;
}

TEST(PosixPlatform, Sha256OfKnownTexts) {
    auto digest = nativePlatform().sha256();
    EXPECT_EQ(digest->finishHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    digest = nativePlatform().sha256();
    digest->update("abc", 3);
    EXPECT_EQ(digest->finishHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PosixPlatform, Md5OfKnownTexts) {
    auto md5 = nativePlatform().md5();
    EXPECT_EQ(md5->finishHex(), "d41d8cd98f00b204e9800998ecf8427e");
    md5 = nativePlatform().md5();
    md5->update("The quick brown fox ", 20);
    md5->update("jumps over the lazy dog", 23);
    EXPECT_EQ(md5->finishHex(), "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace tallyfern::launcher
