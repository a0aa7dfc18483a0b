// The check: the cache rule, the check-in exchange (a scripted client, and libcurl against the
// fake endpoint over HTTPS, its certificate trusted or not), the refusal of any other scheme,
// the failures and the threads that run checks.
#include "collector/remote/check_in.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "collector/core/config.h"
#include "core/temp_dir.h"
#include "tests/support/fake_remote.h"

namespace tallyfern {
namespace {

using namespace std::chrono_literals;
using test::FakeRemote;
using test::remote_manifest;

// A fixed present for the cache age sums. It is a whole number that a double holds exactly, so the
// cache file can be compared as the text 1800000000.0.
constexpr double NOW = 1'800'000'000.0;

// Binary mode keeps the bytes as they are on disk, so two readings can be compared to prove that a
// check left the file untouched. A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// libcurl trusting the fake's own certificate besides the system's.
std::unique_ptr<HttpClient> trusting(const FakeRemote& server) {
    return make_curl_http_client(CurlTrust{server.certificate_pem()});
}

// Answers from memory and keeps a copy of what it was asked, so the cache rule and the request's
// fields can be tested without a socket. The cancel flag is ignored.
class ScriptedHttp : public HttpClient {
  public:
    std::vector<HttpRequest> requests;
    // The word "server" in generated_at tells this answer from a cached manifest, which the tests
    // mark differently.
    HttpResponse response{200, R"({"product":"kavo_collector","generated_at":"server"})"};

    HttpResponse post(const HttpRequest& request, const std::atomic<bool>&) override {
        requests.push_back(request);
        return response;
    }
};

// GoogleTest builds a new fixture for each test, so a test starts with its own folder and without
// a cache file unless it writes one.
class RemoteCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // The work folder's path has Cyrillic letters in it.
        setenv("XDG_DATA_HOME", (dir_.path() / "Данные").c_str(), 1);
        // Must come after the variable is set, because the folder is looked up through it. Some
        // tests write the cache file directly, and an ofstream does not create missing folders.
        std::filesystem::create_directories(get_app_dir());
    }

    // The default address is never contacted, since the tests that keep it use ScriptedHttp. It
    // still has to be https, because a check with another scheme ends as InvalidURL.
    CheckInput input(const std::string& url = "https://127.0.0.1:9/x") const {
        CheckInput in;
        in.url = url;
        in.version = "1.9.15";
        in.platform = "windows_x64";
        in.cache_file = remote_cache_file();
        // The clock is injected, so the age of a cache is exactly NOW minus its fetched_at,
        // however long the test runs.
        in.clock = [] { return NOW; };
        // A constant id lets the request body be compared as one whole string.
        in.installation_id = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
        return in;
    }

    // Goes through the real save function, so the tests read back the format that a successful
    // check writes. The version and platform are those stored in the file, which may differ from
    // the ones in input().
    void write_cache(double fetched_at, const std::string& version, const std::string& platform,
                     const Json& manifest) const {
        save_remote_cache(remote_cache_file(), manifest, fetched_at, version, platform);
    }

    test::TempDir dir_;
    std::atomic<bool> no_cancel_{false};
};

TEST_F(RemoteCheck, FreshCacheIsUsedWithoutAsking) {
    const Json cached = remote_manifest({{"generated_at", "cache"}});
    struct Case {
        const char* name;
        double age;
        const char* version;
        const char* platform;
        bool force;
        bool asks;
    };
    // The rows after the first each spoil one condition of freshness. An age of exactly 86400
    // seconds already counts as stale, so the upper bound is exclusive.
    for (const auto& c :
         std::vector<Case>{{"fresh", 100, "1.9.15", "windows_x64", false, false},
                           {"a day old", 86400, "1.9.15", "windows_x64", false, true},
                           {"other version", 10, "1.9.14", "windows_x64", false, true},
                           {"other platform", 10, "1.9.15", "linux_x64", false, true},
                           {"forced", 10, "1.9.15", "windows_x64", true, true}}) {
        // Written anew for each row, because a check that asks and succeeds replaces the file, and
        // the next row would then see the server's manifest.
        write_cache(NOW - c.age, c.version, c.platform, cached);
        ScriptedHttp http;
        CheckInput in = input();
        in.force = c.force;
        const CheckResult r = run_remote_check(http, in, no_cancel_);
        EXPECT_EQ(r.requested, c.asks) << c.name;
        EXPECT_EQ(http.requests.size(), c.asks ? 1u : 0u) << c.name;
        EXPECT_EQ(r.manifest["generated_at"], c.asks ? "server" : "cache") << c.name;
        EXPECT_FALSE(r.failure_kind) << c.name;
    }

    // An empty cached manifest is no cache at all.
    write_cache(NOW, "1.9.15", "windows_x64", Json::object());
    ScriptedHttp http;
    // Age 0 with matching version and platform would be fresh, so the empty manifest alone makes
    // this check ask.
    EXPECT_TRUE(run_remote_check(http, input(), no_cancel_).requested);
}

TEST_F(RemoteCheck, UnusableCacheFilesCountAsEmpty) {
    for (const char* text : {"", "not json", "[1, 2]", R"({"manifest": [1]})",
                             R"({"manifest": {"product": "kavo_collector"}, "fetched_at": "x",)"
                             R"( "client_version": "1.9.15", "platform": "windows_x64"})"}) {
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the load on the next line.
        std::ofstream(remote_cache_file(), std::ios::binary | std::ios::trunc) << text;
        const RemoteCache cache = load_remote_cache(remote_cache_file());
        // A time of 0 puts the age at 1,800,000,000 seconds, so a damaged file leads to a new
        // request and not to an error.
        EXPECT_EQ(cache.fetched_at, 0) << text;
        EXPECT_FALSE(cache_is_fresh(cache, NOW, "1.9.15", "windows_x64")) << text;
    }
    // fetched_at may come as text.
    std::ofstream(remote_cache_file(), std::ios::binary | std::ios::trunc)
        << R"({"fetched_at": "1799999990.5", "client_version": "1.9.15",)"
        << R"( "platform": "windows_x64", "manifest": {"product": "kavo_collector"}})";
    // The text parses to 1799999990.5, which makes the cache 9.5 seconds old at NOW.
    EXPECT_TRUE(
        cache_is_fresh(load_remote_cache(remote_cache_file()), NOW, "1.9.15", "windows_x64"));
}

TEST_F(RemoteCheck, CheckInExchangeAndCacheFile) {
    FakeRemote server;
    server.answer_json(
        remote_manifest({{"generated_at", "2026-12-14"}, {"runtime", {{"title", "Привет"}}}}));
    auto http = trusting(server);
    const CheckResult r = run_remote_check(*http, input(server.url()), no_cancel_);
    EXPECT_FALSE(r.failure_kind);
    EXPECT_EQ(r.manifest["runtime"]["title"], "Привет");

    ASSERT_EQ(server.request_count(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/wp-json/tallyfern-control/v1/checkin/kavo_collector");
    EXPECT_EQ(req.header("user-agent"), "Tallyfern-KAVO/1.9.15");
    EXPECT_EQ(req.header("accept"), "application/json");
    EXPECT_EQ(req.header("content-type"), "application/json; charset=utf-8");
    // Compared as text and not as parsed JSON, so the order of the members and the space after
    // each colon and comma are fixed too.
    EXPECT_EQ(req.body,
              R"({"installation_id": "11111111-2222-4333-8444-555555555555", )"
              R"("version": "1.9.15", "platform": "windows_x64", "event": "status_check"})");

    // The cache: members in order, two-space indentation, non-ASCII as itself, no temporary left.
    const std::string text = read_text(remote_cache_file());
    // Searching backwards from position 0 can match at the start only, so a result of 0 means the
    // file begins with exactly this text. The file is printed when it does not.
    EXPECT_EQ(text.rfind("{\n  \"fetched_at\": 1800000000.0,\n  \"client_version\": \"1.9.15\",\n"
                         "  \"platform\": \"windows_x64\",\n  \"manifest\": {\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"title\": \"Привет\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(get_app_dir() / "remote_control_cache.tmp"));
    const RemoteCache cache = load_remote_cache(remote_cache_file());
    EXPECT_EQ(cache.manifest, r.manifest);
    // The check stored the injected clock's time, so ten seconds later the cache is 10 seconds old
    // and the next check would not ask.
    EXPECT_TRUE(cache_is_fresh(cache, NOW + 10, "1.9.15", "windows_x64"));
}

TEST_F(RemoteCheck, RequestCarriesTheLimits) {
    ScriptedHttp http;
    run_remote_check(http, input(), no_cancel_);
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].timeout, std::chrono::milliseconds(6000));
    EXPECT_EQ(http.requests[0].max_answer_bytes, 512000u);
}

TEST_F(RemoteCheck, FailuresFallBackToTheCacheWhateverItsAge) {
    const Json cached = remote_manifest({{"generated_at", "old cache"}});
    // A manifest padded to an exact size in bytes.
    const auto sized = [](std::size_t size) {
        // The text before the padding is 38 bytes and the closing quote and brace are 2, so
        // sized(512000) appends 511960 letters. A size below 40 would wrap round in the unsigned
        // subtraction.
        std::string text = R"({"product": "kavo_collector", "pad": ")";
        text.append(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* kind;  // nullptr: the answer is taken
    };
    // The 500 answer carries a valid manifest, which shows that the status is judged before the
    // body. The last two rows differ by one byte: 512000 is accepted and 512001 is not, so the
    // limit is inclusive.
    const std::vector<Case> cases = {
        {"server error", 500, R"({"product": "kavo_collector"})", "HTTPError"},
        {"redirect not followed", 302, "", "HTTPError"},
        {"markup", 200, "<html>busy</html>", "JSONDecodeError"},
        {"over the limit", 200, sized(512001), "ResponseTooLarge"},
        {"at the limit", 200, sized(512000), nullptr},
    };
    FakeRemote server;
    auto http = trusting(server);
    for (const auto& c : cases) {
        // Five days old and from another version, this cache is stale on two counts. That forces a
        // request, and the same cache must still serve as the fallback when the request fails.
        write_cache(NOW - 5 * 86400, "1.9.0", "windows_x64", cached);
        const std::string before = read_text(remote_cache_file());
        server.answer(c.status, c.body);
        const CheckResult r = run_remote_check(*http, input(server.url()), no_cancel_);
        if (c.kind) {
            EXPECT_EQ(r.failure_kind.value_or("none"), c.kind) << c.name;
            EXPECT_EQ(r.manifest, cached) << c.name;
            // A failure must not touch the file. A renewed fetched_at would make the old manifest
            // look fresh and hold back the next request.
            EXPECT_EQ(read_text(remote_cache_file()), before) << c.name;
        } else {
            EXPECT_FALSE(r.failure_kind) << c.name;
            // The 40 bytes are the fixed text around the padding, so the sum shows that the answer
            // at the limit arrived uncut.
            EXPECT_EQ(r.manifest["pad"].get<std::string>().size() + 40u, c.body.size()) << c.name;
        }
    }

    // Nothing listening: a connection failure, and without a cache an empty manifest.
    std::filesystem::remove(remote_cache_file());
    int closed_port = 0;
    {
        // Lives just long enough to be given a free port. Once the scope ends nothing listens
        // there, and the connection is refused.
        FakeRemote gone;
        closed_port = gone.port();
    }
    const CheckResult r = run_remote_check(
        *http, input("https://127.0.0.1:" + std::to_string(closed_port) + "/x"), no_cancel_);
    EXPECT_EQ(r.failure_kind.value_or("none"), "ConnectionError");
    EXPECT_TRUE(r.manifest.empty());
}

TEST_F(RemoteCheck, AnotherProductsAnswerIsIgnoredSilently) {
    const Json cached = remote_manifest({{"generated_at", "cache"}});
    // Two days old, so the check has to ask, and the cached manifest can come back only as the
    // fallback.
    write_cache(NOW - 2 * 86400, "1.9.15", "windows_x64", cached);
    const std::string before = read_text(remote_cache_file());
    FakeRemote server;
    auto http = trusting(server);
    // All three bodies are valid JSON, but none is an object with the expected product. The first
    // also says "disabled", which must not reach the result.
    for (const char* body : {R"({"product": "other_tool", "runtime": {"status": "disabled"}})",
                             R"(["kavo_collector"])", R"("kavo_collector")"}) {
        server.answer(200, body);
        const CheckResult r = run_remote_check(*http, input(server.url()), no_cancel_);
        // Unlike markup, which is reported as JSONDecodeError, a well-formed answer for something
        // else sets no failure kind.
        EXPECT_FALSE(r.failure_kind) << body;
        EXPECT_EQ(r.manifest, cached) << body;
        EXPECT_EQ(read_text(remote_cache_file()), before) << body;
    }
}

TEST_F(RemoteCheck, SelfSignedCertificateIsRefused) {
    FakeRemote server;
    server.answer_json(remote_manifest({{"runtime", {{"status", "disabled"}}}}));
    // The server itself works: a client that skips verification gets the manifest.
    {
        httplib::SSLClient probe("127.0.0.1", server.port());
        probe.enable_server_certificate_verification(false);
        const auto res = probe.Post("/wp-json/tallyfern-control/v1/checkin/kavo_collector", "{}",
                                    "application/json");
        ASSERT_TRUE(res);
        EXPECT_NE(res->body.find("disabled"), std::string::npos);
    }
    // The probe above has already been counted, so the later comparison is against this number and
    // not against zero.
    const std::size_t probes = server.request_count();

    // Built without the extra certificate, unlike trusting(), so the server's own certificate has
    // nothing to vouch for it.
    auto http = make_curl_http_client();
    const CheckResult r = run_remote_check(*http, input(server.url()), no_cancel_);
    EXPECT_EQ(r.failure_kind.value_or("none"), "CertificateVerificationError");
    EXPECT_TRUE(r.manifest.empty());
    EXPECT_EQ(server.request_count(), probes);  // nothing was sent past the handshake
    EXPECT_FALSE(std::filesystem::exists(remote_cache_file()));
}

// The check-in travels over TLS only: another scheme in the address setting is an endpoint that
// cannot be reached, and the client itself refuses one too, whoever asks.
TEST_F(RemoteCheck, OnlyHttpsIsUsed) {
    // A working plain server with a valid manifest ready: if a request did go out, both the
    // manifest and the request count would show it.
    FakeRemote plain(FakeRemote::Transport::Http);
    plain.answer_json(remote_manifest({{"runtime", {{"status", "disabled"}}}}));
    const std::string address = "127.0.0.1:" + std::to_string(plain.port()) +
                                "/wp-json/tallyfern-control/v1/checkin/kavo_collector";
    auto http = make_curl_http_client();
    // Covers the scheme in both cases, two foreign schemes, an address with no scheme at all, and
    // https with no host.
    const std::vector<std::string> refused = {"http://" + address, "HTTP://" + address,
                                              "ftp://" + address,  "file:///etc/passwd",
                                              address,             "https://"};
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        const CheckResult r = run_remote_check(*http, input(url), no_cancel_);
        EXPECT_EQ(r.failure_kind.value_or("none"), "InvalidURL");
        // Stays false because the address is turned down before anything is sent.
        EXPECT_FALSE(r.requested);
        EXPECT_TRUE(r.manifest.empty());
    }
    // Calls the client directly, without run_remote_check in between. Here the refusal arrives as
    // a thrown HttpFailure, where the check reports it in failure_kind.
    for (const std::string& url : {refused[0], refused[1]}) {
        try {
            http->post(check_in_request(url, "id", "1.9.15", "windows_x64"), no_cancel_);
            ADD_FAILURE() << "plain http went out: " << url;
        } catch (const HttpFailure& f) {
            EXPECT_EQ(f.kind(), "InvalidURL") << url;
        }
    }
    EXPECT_EQ(plain.request_count(), 0u);
    // The scheme's case does not matter.
    FakeRemote tls;
    // Dropping the first five characters removes "https" and leaves "://" with the rest of the
    // address.
    const std::string upper = "HTTPS" + tls.url().substr(5);
    EXPECT_FALSE(run_remote_check(*trusting(tls), input(upper), no_cancel_).failure_kind);
    EXPECT_EQ(tls.request_count(), 1u);
}

TEST_F(RemoteCheck, TimeLimitCoversTheWholeExchange) {
    FakeRemote server;
    server.delay(5s);
    auto http = trusting(server);
    HttpRequest request = check_in_request(server.url(), "id", "1.9.15", "windows_x64");
    // Far below the server's 5-second delay, so the limit runs out while the client is waiting for
    // the answer.
    request.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    try {
        http->post(request, no_cancel_);
        ADD_FAILURE() << "a held answer must time out";
    } catch (const HttpFailure& f) {
        EXPECT_EQ(f.kind(), "TimeoutError");
    }
    // Less than the 5-second delay, so passing proves that the client gave up and did not sit out
    // the answer. The wide margin allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(RemoteCheck, ThreadsAreCancelledAndJoinedOnDestruction) {
    FakeRemote server;
    server.delay(10s);
    std::atomic<int> finished{0};
    std::optional<std::string> kind;
    std::chrono::steady_clock::duration took{};
    {
        // Held by pointer so that the destructor can be run, and timed, at a chosen moment.
        auto threads = std::make_unique<RemoteCheckThreads>();
        auto http = std::shared_ptr<HttpClient>(trusting(server));
        for (int i = 0; i < 2; ++i) {
            // The index is copied because the loop variable is gone before the thread ends, and
            // the shared client is copied to keep it alive. The raw pointer t is taken now, since
            // reset() empties the unique_ptr before it runs the destructor, and the threads still
            // need the cancel flag then.
            threads->start([&, i, http, t = threads.get()] {
                const CheckResult r =
                    run_remote_check(*http, input(server.url()), t->cancel_flag());
                // One thread alone writes kind, so it needs no lock. The test reads it after the
                // join. The counter is atomic because both threads raise it.
                if (i == 0) kind = r.failure_kind;
                ++finished;
            });
        }
        // Both exchanges must be under way before the destruction starts, otherwise the test could
        // pass without interrupting one.
        ASSERT_TRUE(server.wait_for_requests(2));
        const auto started = std::chrono::steady_clock::now();
        threads.reset();
        took = std::chrono::steady_clock::now() - started;
    }
    // Read right after the destructor returned: a count of 2 means that it waited for both threads
    // to finish and did not just signal them.
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(kind.value_or("none"), "Cancelled");
    EXPECT_LT(took, 3s);  // well inside the 6-second limit the exchange would otherwise take
}

TEST_F(RemoteCheck, AddressSetting) {
    struct Case {
        const char* env;  // nullptr: unset
        const char* url;
    };
    // Unset and blank give the default address. A bare host gets the standard path, without a
    // doubled slash, while an address with its own path is kept and trimmed of spaces. Plain http
    // passes through unchanged here, as the scheme is refused later, by the check.
    for (const auto& c : std::vector<Case>{
             {nullptr,
              "https://tallyfern.example/wp-json/tallyfern-control/v1/checkin/kavo_collector"},
             {"  ",
              "https://tallyfern.example/wp-json/tallyfern-control/v1/checkin/kavo_collector"},
             {"http://127.0.0.1:8080",
              "http://127.0.0.1:8080/wp-json/tallyfern-control/v1/checkin/kavo_collector"},
             {"https://maker.example/",
              "https://maker.example/wp-json/tallyfern-control/v1/checkin/kavo_collector"},
             {" https://maker.example/custom/checkin ", "https://maker.example/custom/checkin"}}) {
        if (c.env) {
            setenv("TALLYFERN_REMOTE_CONTROL_URL", c.env, 1);
        } else {
            unsetenv("TALLYFERN_REMOTE_CONTROL_URL");
        }
        EXPECT_EQ(remote_control_url(), c.url) << (c.env ? c.env : "(unset)");
    }
    // The environment belongs to the whole process, so the last row's address must not stay behind
    // for tests that run afterwards.
    unsetenv("TALLYFERN_REMOTE_CONTROL_URL");
}

}  // namespace
}  // namespace tallyfern
