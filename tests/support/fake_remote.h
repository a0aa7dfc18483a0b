// A local stand-in for the maker's remote-control endpoint on 127.0.0.1: HTTPS with a
// self-signed certificate made at start-up, which a client that verifies certificates refuses
// unless it is told to trust that one certificate (certificate_pem()), or plain HTTP, which the
// collector must not use. Answers are switched per test; every request is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace tallyfern::test {

struct RemoteRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const;
};

class FakeRemote {
  public:
    enum class Transport { SelfSignedHttps, Http };

    explicit FakeRemote(Transport transport = Transport::SelfSignedHttps);
    ~FakeRemote();
    FakeRemote(const FakeRemote&) = delete;
    FakeRemote& operator=(const FakeRemote&) = delete;

    int port() const { return port_; }
    // The full check-in address ("https://127.0.0.1:<port>/wp-json/...").
    std::string url() const;
    // The server's own certificate (PEM); empty over plain HTTP.
    const std::string& certificate_pem() const { return certificate_pem_; }

    // What every request gets from now on (200 with "{}" until set).
    void answer(int status, std::string body,
                std::string content_type = "application/json; charset=utf-8");
    void answer_json(const nlohmann::ordered_json& manifest);
    // Holds each answer back this long (ended early when the server stops).
    void delay(std::chrono::milliseconds delay);

    std::vector<RemoteRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests have arrived.
    bool wait_for_requests(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void handle(const RemoteRequest& request, int& status, std::string& body,
                std::string& content_type);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    std::string certificate_pem_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    int status_ = 200;
    std::string body_ = "{}";
    std::string content_type_ = "application/json; charset=utf-8";
    std::chrono::milliseconds delay_{0};
    std::vector<RemoteRequest> requests_;
};

// A manifest of our product with the given members merged in.
nlohmann::ordered_json remote_manifest(const nlohmann::ordered_json& members = {});

}  // namespace tallyfern::test
