// The one web request the collector makes itself: a POST with a time limit for the whole
// exchange and a cap on the answer. An interface, so tests can script it; the real one is
// libcurl on Linux and WinHTTP (the system's TLS and certificate store) on Windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tallyfern {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    std::chrono::milliseconds timeout{6000};  // the whole exchange
    std::size_t max_answer_bytes = 512000;    // a longer answer is a failure
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A failed exchange. kind() is a short English name of what went wrong ("TimeoutError",
// "ConnectionError", "CertificateVerificationError", "ResponseTooLarge", ...), for the log.
class HttpFailure : public std::runtime_error {
  public:
    HttpFailure(std::string kind, const std::string& detail)
        : std::runtime_error(detail), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

  private:
    std::string kind_;
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // Any status is returned as it came; failures of the exchange throw HttpFailure. When
    // cancel becomes true the exchange ends soon with the kind "Cancelled".
    virtual HttpResponse post(const HttpRequest& request, const std::atomic<bool>& cancel) = 0;
};

// The platform's client: https only, no redirects, certificates verified as usual.
std::unique_ptr<HttpClient> make_http_client();

#ifndef _WIN32
// Certificates (PEM) trusted besides the system's: tests reach a local endpoint over TLS this
// way. The program never sets it; no setting or file of the user's leads here.
struct CurlTrust {
    std::string extra_pem;
};
// libcurl, proxies from the environment as curl reads them.
std::unique_ptr<HttpClient> make_curl_http_client(CurlTrust trust = {});
#endif

}  // namespace tallyfern
