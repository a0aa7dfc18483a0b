#include "tests/support/fake_remote.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/listening.h"

namespace tallyfern::test {

namespace {

const char* const CHECK_IN_PATH = "/wp-json/tallyfern-control/v1/checkin/kavo_collector";

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 0x7F,
    // hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};

// A certificate for 127.0.0.1 and localhost, signed by its own key: exactly what a client
// that verifies certificates must refuse.
std::unique_ptr<httplib::Server> self_signed_server(std::string& pem) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertDeleter> cert(X509_new());
    if (!key || !cert) throw std::runtime_error("fake remote: cannot make a key");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (!san) throw std::runtime_error("fake remote: cannot name the certificate's hosts");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("fake remote: cannot sign the certificate");
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1)
        throw std::runtime_error("fake remote: cannot write the certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    pem.assign(data, static_cast<std::size_t>(size));
    // The server's context takes its own references.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server->is_valid()) throw std::runtime_error("fake remote: TLS context refused");
    return server;
}

}  // namespace

// Matches lower-case names only, as the handler stores them: "Content-Type" finds nothing and
// gives "", just like an absent header.
std::string RemoteRequest::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

FakeRemote::FakeRemote(Transport transport) : tls_(transport == Transport::SelfSignedHttps) {
    server_ = tls_ ? self_signed_server(certificate_pem_) : std::make_unique<httplib::Server>();
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RemoteRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
        r.body = req.body;
        int status = 200;
        std::string body;
        std::string type;
        handle(r, status, body, type);
        res.status = status;
        res.set_content(body, type);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake remote: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    wait_until_listening(*server_);
}

FakeRemote::~FakeRemote() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes answers held by a delay; otherwise the join below would last until the delay ran out.
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeRemote::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           CHECK_IN_PATH;
}

void FakeRemote::answer(int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
}

void FakeRemote::answer_json(const nlohmann::ordered_json& manifest) {
    // Leaving out the type also resets one set by an earlier answer() to JSON.
    answer(200, manifest.dump());
}

void FakeRemote::delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<RemoteRequest> FakeRemote::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeRemote::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Counts from construction: with one request already logged, n = 2 waits for just one more. Gives
// false on timeout.
bool FakeRemote::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Logs and notifies before the delay, so a test can see a request whose answer is still held. The
// answer is copied first, so a later answer() affects only later requests. Waiting releases the
// mutex, and only stopping ends it early.
void FakeRemote::handle(const RemoteRequest& request, int& status, std::string& body,
                        std::string& content_type) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    cv_.notify_all();
    status = status_;
    body = body_;
    content_type = content_type_;
    if (delay_.count() > 0) cv_.wait_for(lock, delay_, [this] { return stopping_; });
}

// Members override the default: {"product": "x", "a": 1} yields product "x", then a. Anything but
// an object, including the null default, adds nothing.
nlohmann::ordered_json remote_manifest(const nlohmann::ordered_json& members) {
    nlohmann::ordered_json m = {{"product", "kavo_collector"}};
    if (members.is_object()) {
        for (const auto& [k, v] : members.items()) m[k] = v;
    }
    return m;
}

}  // namespace tallyfern::test
