// Windows command lines, built so that the C runtime's parser (and CommandLineToArgvW) hands
// each argument back unchanged. Pure text: portable, so it is tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallyfern {

// One argument, quoted only when it must be: empty, or holding blanks or quotes.
std::string quote_windows_arg(std::string_view arg);

// The program in plain quotes followed by the quoted arguments, separated by spaces.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace tallyfern
