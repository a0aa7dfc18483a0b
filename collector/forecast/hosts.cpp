/*
 * Works out the addresses of the outside services from environment variables with built-in
 * defaults. An origin is trimmed and given a scheme, then origin_host cuts it down to the host,
 * from which the shorter account name and the work-area test are derived. Nothing is cached, so a
 * changed variable takes effect at the next call.
 */
#include "collector/forecast/hosts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tallyfern {
namespace {

std::string trimmed(std::string_view text) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lowered_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An unset variable and one holding just white space both give the fallback.
std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::string text = value ? trimmed(value) : std::string();
    return text.empty() ? std::string(fallback) : text;
}

std::string origin_setting(const char* name, const char* fallback) {
    std::string origin = setting(name, fallback);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (origin.find("://") == std::string::npos) origin = "https://" + origin;
    return origin;
}

}  // namespace

std::string direct_origin() {
    return origin_setting("TALLYFERN_DIRECT_ORIGIN", "https://direct.yandex.ru");
}

std::string account_origin() {
    return origin_setting("TALLYFERN_ACCOUNT_ORIGIN", "https://passport.yandex.ru");
}

std::string yandex_domain() {
    return lowered_ascii(setting("TALLYFERN_YANDEX_DOMAIN", "yandex.ru"));
}

std::string origin_host(std::string_view origin) {
    auto scheme_end = origin.find("://");
    if (scheme_end != std::string_view::npos) origin.remove_prefix(scheme_end + 3);
    // The path is cut before the search for "@", so an "@" inside it cannot be mistaken for the
    // end of a user name.
    auto end = origin.find_first_of("/?#");
    if (end != std::string_view::npos) origin = origin.substr(0, end);
    auto at = origin.rfind('@');
    if (at != std::string_view::npos) origin.remove_prefix(at + 1);
    return std::string(origin);
}

std::string direct_host() {
    return origin_host(direct_origin());
}

std::string account_host() {
    return origin_host(account_origin());
}

std::string account_host_name_without_tld() {
    std::string host = lowered_ascii(account_host());
    // An IPv6 literal contains colons itself, so it must be handled before the port is cut at the
    // first colon.
    if (!host.empty() && host.front() == '[') {  // IPv6 literal
        auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    bool numeric = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isdigit(c) || c == '.';
    });
    if (numeric) return host;
    auto dot = host.rfind('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

bool in_direct_work_area(std::string_view url) {
    return url.find(direct_host() + "/registered/") != std::string_view::npos;
}

}  // namespace tallyfern
