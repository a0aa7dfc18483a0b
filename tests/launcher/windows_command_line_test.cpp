// Windows command-line quoting, shared by the launcher and the collector's driver process.
#include "common/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyfern {
namespace {

// Reads arguments back by the C runtime's documented rules, independently of the writer:
// 2n backslashes before a quote give n and the quote toggles quoting; 2n+1 give n and a
// literal quote; backslashes elsewhere are literal; blanks outside quotes separate.
std::vector<std::string> read_back(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return out;
        std::string arg;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes: a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            arg.append(backslashes, '\\');
            if (i == line.size()) break;
            if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
            arg += line[i];
        }
        out.push_back(arg);
    }
}

TEST(WindowsQuoting, EachArgumentArrivesUnchanged) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},                    // no quotes: stays as is
        {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},  // trailing backslash
        {"C:\\A B\\\\", "\"C:\\A B\\\\\\\\\""},                      // two trailing
        {"say \"hi\"", "\"say \\\"hi\\\"\""},                        // quotes
        {"\"", "\"\\\"\""},                                          // a quote alone
        {"a\\\"b", "\"a\\\\\\\"b\""},                                // backslash before quote
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                          // two before a quote
        {"a\\b c", "\"a\\b c\""},                                    // inner backslash literal
        {"x\" & calc.exe & \"", "\"x\\\" & calc.exe & \\\"\""},      // no way out of the quotes
        {"Проект 1", "\"Проект 1\""},                                // UTF-8 passes through
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
        EXPECT_EQ(read_back(c.quoted), std::vector<std::string>{c.arg}) << c.quoted;
        args.push_back(c.arg);
    }

    // The whole line: the program in plain quotes, then every argument back in order.
    const std::string program = "C:\\Program Files\\Python312\\python.exe";
    const std::string line = windows_command_line(program, args);
    EXPECT_EQ(line.rfind("\"" + program + "\" plain \"\" ", 0), 0u) << line;
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(read_back(line), expected);
    EXPECT_EQ(windows_command_line(program, {}), "\"" + program + "\"");
}

}  // namespace
}  // namespace tallyfern
