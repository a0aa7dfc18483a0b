#include "common/windows_command_line.h"

namespace tallyfern {

std::string quote_windows_arg(std::string_view arg) {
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

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    // The program token is read up to the next quote without escapes, and Windows paths
    // cannot hold a quote, so plain quoting is exact here.
    std::string line;
    line.reserve(program.size() + 2);
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (const auto& arg : args) {
        line.push_back(' ');
        line.append(quote_windows_arg(arg));
    }
    return line;
}

}  // namespace tallyfern
