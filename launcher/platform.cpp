/*
 * Keeps the pointer that decides which Platform the launcher uses, and the portable text work
 * behind the platform sides: child output, environment blocks, PATH lists, redirects and proxy
 * choice. The pointer is the only state here; the other functions work from their arguments alone,
 * except that searchPathList also asks exists() about each candidate. A replacement has to be
 * installed before the code that should use it calls platform().
 */
#include "launcher/platform.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/utf8.h"

namespace tallyfern::launcher {

namespace {
// Not owned. Null means the native platform.
Platform* installed = nullptr;
}

// The choice is made anew on each call, so a reference obtained before setPlatform still refers to
// the earlier platform.
Platform& platform() {
    return installed ? *installed : nativePlatform();
}
void setPlatform(Platform* replacement) {
    installed = replacement;
}

namespace {
// decode_utf8 moves pos forward itself, which is why the loop has no step of its own. Empty text
// counts as valid.
bool validUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (decode_utf8(text, pos) == INVALID_CODE_POINT) return false;
    return true;
}
}  // namespace

// Deciding line by line lets output of mixed encodings come through: in "ok\n\xEF\n" the first
// line is copied and only the second goes to ansiToUtf8.
std::string childTextAsUtf8(std::string_view bytes,
                            std::string (*ansiToUtf8)(std::string_view line)) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        // The newline stays with its line, so the output keeps its line ends. A last line without
        // one is taken whole; at least one byte is consumed per round.
        std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(0, take);
        out += validUtf8(line) ? std::string(line) : ansiToUtf8(line);
        bytes.remove_prefix(take);
    }
    return out;
}

std::string allowedRedirectProtocols(std::string_view url) {
    std::string scheme(url.substr(0, url.find(':')));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "https" ? "https" : "http,https";
}

namespace {
std::string envName(const std::string& entry, bool ignoreCase) {
    // Windows keeps per-drive folders as "=C:=C:\..."; the leading '=' is part of the name.
    auto eq = entry.find('=', entry.empty() ? 0 : 1);
    // "=C:=C:\dir" gives "=C:". An entry with no '=' is its own name as a whole.
    std::string name = entry.substr(0, eq);
    if (ignoreCase)
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}
}  // namespace

// With base A=1, B=2 and extra A=3, the backward walk keeps A=3 and B=2 and skips A=1; reversing
// gives B=2, A=3. Duplicates within base alone are reduced in the same way.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool ignoreCase) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<std::string> out;
    std::vector<std::string> seen;
    // Walk from the end so that the last entry of each name is the one kept.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::string name = envName(*it, ignoreCase);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        // The entry is stored with its original spelling; the upper-cased name serves only for
        // comparison.
        out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Folders are tried in list order and the first hit ends the search.
std::string searchPathList(std::string_view pathList, char listSeparator, std::string_view name) {
    std::size_t start = 0;
    // With <= the piece after a trailing separator is still handled, and an empty list gets one
    // round with an empty folder, which is then refused. After the last piece start is size + 1,
    // which ends the loop.
    while (start <= pathList.size()) {
        auto end = pathList.find(listSeparator, start);
        if (end == std::string_view::npos) end = pathList.size();
        std::string folder(pathList.substr(start, end - start));
        // Quotes must come off before the test below, which looks at the first characters.
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        // Only absolute folders: an empty, "." or relative entry would search the current
        // folder, where anything may lie next to a downloaded launcher.
        bool absolute =
            (!folder.empty() && (folder[0] == '/' || folder[0] == '\\')) ||
            (folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
             folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/'));
        // "C:" and "C:tools" do not pass, because they depend on the current folder of that drive.
        if (absolute) {
            std::string candidate = joinPath(folder, name);
            if (exists(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Codes outside this table, such as 418, give "", so a caller must be ready for an empty phrase.
std::string httpReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Requested Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

namespace {

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    // The cast is needed because tolower is undefined for negative char values, which bytes above
    // 0x7F can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits "host:port", "[v6]:port", "host" or "[v6]" into the host (without brackets) and the
// port ("" when none).
std::pair<std::string, std::string> splitHostPort(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        // An unclosed bracket leaves the text whole, with no port.
        if (close == std::string_view::npos) return {std::string(authority), ""};
        std::string host(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        return {host, !rest.empty() && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
    }
    auto colon = authority.rfind(':');
    // More than one colon means an IPv6 address without brackets, such as "::1", so nothing is
    // split off as a port.
    if (colon == std::string_view::npos || authority.find(':') != colon)
        return {std::string(authority), ""};
    return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as a dotted IPv4 address.
    if (host.rfind("127.", 0) != 0) return false;
    // Keeps a name such as "127.example.com" from passing as a loopback address.
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

// Works in three steps: pick the proxy value by scheme, look for a reason to connect directly,
// then reduce the value to its authority. An address without "://" or with a scheme other than
// http and https ends with "".
std::string environmentProxy(std::string_view url, std::string_view httpProxy,
                             std::string_view httpsProxy, std::string_view noProxy) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return "";
    const std::string scheme = lowerAscii(url.substr(0, schemeEnd));
    std::string proxy;
    if (scheme == "https") {
        proxy = trimSpace(httpsProxy);
    } else if (scheme == "http") {
        proxy = trimSpace(httpProxy);
    }
    if (proxy.empty()) return "";

    std::string_view rest = url.substr(schemeEnd + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information ends at the last '@'; left in, it would become part of the host name and
    // spoil the comparisons.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    auto [host, port] = splitHostPort(authority);
    host = lowerAscii(host);
    // The default port is filled in so that an entry like "example.com:443" matches an https
    // address that names no port.
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    if (host.empty() || isLoopbackHost(host)) return "";

    std::string_view list = noProxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lowerAscii(trimSpace(list.substr(0, comma)));
        // The list advances before any of the continue statements below, so skipped entries cannot
        // stall the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return "";
        auto [pattern, patternPort] = splitHostPort(entry);
        if (!patternPort.empty() && patternPort != port) continue;
        // "*.example.com" becomes ".example.com" and shares the subdomain test below.
        if (pattern.rfind("*.", 0) == 0) pattern.erase(0, 1);
        // An entry like ":443" has no host part, and front() needs at least one character.
        if (pattern.empty()) continue;
        // A leading dot demands a longer host: ".example.com" matches "a.example.com" but not
        // "example.com".
        if (pattern.front() == '.') {
            if (host.size() > pattern.size() &&
                host.compare(host.size() - pattern.size(), pattern.size(), pattern) == 0)
                return "";
        } else if (host == pattern || (host.size() > pattern.size() + 1 &&
                                       host.compare(host.size() - pattern.size() - 1,
                                                    pattern.size() + 1, "." + pattern) == 0)) {
            // Reached for the name itself or a tail that starts at a dot: "example.com" covers
            // "a.example.com" but not "notexample.com".
            return "";
        }
    }

    // The proxy's own address: a scheme and credentials dropped, nothing after the authority.
    std::string_view value = proxy;
    if (auto sep = value.find("://"); sep != std::string_view::npos) value = value.substr(sep + 3);
    value = value.substr(0, value.find_first_of("/?#"));
    if (auto at = value.rfind('@'); at != std::string_view::npos) value = value.substr(at + 1);
    return std::string(value);
}

}  // namespace tallyfern::launcher
