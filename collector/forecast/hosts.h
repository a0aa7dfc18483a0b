// Addresses of the outside services. Each host is a setting with a built-in default and an
// environment override (read at every call, so tests can point them at local servers).
#pragma once

#include <string>
#include <string_view>

namespace tallyfern {

// TALLYFERN_DIRECT_ORIGIN, default "https://direct.yandex.ru"; scheme and host (and port),
// without a trailing slash. A value without a scheme gets "https://".
std::string direct_origin();
// TALLYFERN_ACCOUNT_ORIGIN, default "https://passport.yandex.ru".
std::string account_origin();
// TALLYFERN_YANDEX_DOMAIN, default "yandex.ru"; lower-cased.
std::string yandex_domain();

// Host part of an origin (with its port, if any): "direct.yandex.ru", "127.0.0.1:8080".
std::string origin_host(std::string_view origin);
std::string direct_host();
std::string account_host();
// The account host's name without port and top-level domain ("passport.yandex"), lower-cased;
// an address literal stays whole.
std::string account_host_name_without_tld();

// Whether an address lies in Direct's logged-in area: the Direct host immediately followed by
// "/registered/".
bool in_direct_work_area(std::string_view url);

}  // namespace tallyfern
