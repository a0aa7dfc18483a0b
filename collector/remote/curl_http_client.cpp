// Linux only: Windows has winhttp_client.cpp.
#ifndef _WIN32
#include <curl/curl.h>

#include <mutex>

#include "collector/remote/http_client.h"

namespace tallyfern {

namespace {

// What one post() shares with its callbacks through libcurl's void pointer. It lives on the stack
// of post(), which outlasts the transfer; cancel must be set before the transfer starts, as
// on_progress() reads through it unchecked.
struct Transfer {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
    const std::atomic<bool>* cancel = nullptr;
};

// libcurl delivers the answer in pieces, which are joined here. The limit is tested before
// appending, so body never grows past it: with a limit of 512000 and 511000 bytes held, a piece of
// 1000 still fits and one of 1001 ends the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->limit) {
        t->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

// libcurl calls this during the transfer, also while no data moves, so a cancel is noticed on a
// silent connection. A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which
// failure_kind() names "Cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return t->cancel->load() ? 1 : 0;
}

// Reduces libcurl's codes to the short kinds that HttpFailure carries; codes without a case of
// their own become "NetworkError".
std::string failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "NameResolutionError";
        case CURLE_COULDNT_CONNECT:
            return "ConnectionError";
        case CURLE_OPERATION_TIMEDOUT:
            return "TimeoutError";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "CertificateVerificationError";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return "SSLError";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "InvalidURL";
        case CURLE_ABORTED_BY_CALLBACK:
            return "Cancelled";
        default:
            return "NetworkError";
    }
}

class CurlHttpClient : public HttpClient {
  public:
    explicit CurlHttpClient(CurlTrust trust) : trust_(std::move(trust)) {}

    HttpResponse post(const HttpRequest& request, const std::atomic<bool>& cancel) override {
        static std::once_flag init;
        std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
        if (!curl) throw HttpFailure("NetworkError", "curl_easy_init failed");
        curl_slist* raw_headers = nullptr;
        for (const auto& [name, value] : request.headers)
            raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                            &curl_slist_free_all);

        Transfer t;
        t.limit = request.max_answer_bytes;
        t.cancel = &cancel;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        // Only TLS, and no following a redirect somewhere else.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_blob extra{};
        if (!trust_.extra_pem.empty()) {
            extra.data = trust_.extra_pem.data();
            extra.len = trust_.extra_pem.size();
            extra.flags = CURL_BLOB_NOCOPY;
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &extra);
        }
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals are no way to time out a thread
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        const CURLcode code = curl_easy_perform(c);
        if (t.too_large)
            throw HttpFailure(
                "ResponseTooLarge",
                "the answer is longer than " + std::to_string(request.max_answer_bytes) + " bytes");
        if (code != CURLE_OK) throw HttpFailure(failure_kind(code), curl_easy_strerror(code));
        HttpResponse response;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(t.body);
        return response;
    }

  private:
    CurlTrust trust_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(CurlTrust trust) {
    return std::make_unique<CurlHttpClient>(std::move(trust));
}

// Lets callers obtain a client without naming the library behind it.
std::unique_ptr<HttpClient> make_http_client() {
    return make_curl_http_client();
}

}  // namespace tallyfern
#endif  // !_WIN32
