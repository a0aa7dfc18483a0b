#include "launcher/platform.h"

#include <algorithm>
#include <cctype>

namespace tallyfern::launcher {

namespace {
Platform* installed = nullptr;
}

Platform& platform() {
    return installed ? *installed : nativePlatform();
}
void setPlatform(Platform* replacement) {
    installed = replacement;
}

std::string quoteWindowsArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so they stay literal.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    // The program token is read up to the next quote without escapes, and Windows paths
    // cannot hold a quote, so plain quoting is exact here.
    std::string line;
    line.reserve(program.size() + 2);
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (const auto& arg : args) {
        line.push_back(' ');
        line.append(quoteWindowsArg(arg));
    }
    return line;
}

namespace {
std::string envName(const std::string& entry, bool ignoreCase) {
    // Windows keeps per-drive folders as "=C:=C:\..."; the leading '=' is part of the name.
    auto eq = entry.find('=', entry.empty() ? 0 : 1);
    std::string name = entry.substr(0, eq);
    if (ignoreCase)
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}
}  // namespace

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
        out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string searchPathList(std::string_view pathList, char listSeparator, std::string_view name) {
    std::size_t start = 0;
    while (start <= pathList.size()) {
        auto end = pathList.find(listSeparator, start);
        if (end == std::string_view::npos) end = pathList.size();
        std::string folder(pathList.substr(start, end - start));
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        // Only absolute folders: an empty, "." or relative entry would search the current
        // folder, where anything may lie next to a downloaded launcher.
        bool absolute =
            (!folder.empty() && (folder[0] == '/' || folder[0] == '\\')) ||
            (folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
             folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/'));
        if (absolute) {
            std::string candidate = joinPath(folder, name);
            if (exists(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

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

}  // namespace tallyfern::launcher
