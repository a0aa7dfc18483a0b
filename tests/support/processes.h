// Looks at the process table, so browser tests can show that nothing they started lives on.
#pragma once

#include <string>
#include <vector>

namespace tallyfern::test {

// Every process below this one (children, grandchildren, ...), zombies included.
std::vector<int> descendant_pids();
// Processes whose command line contains the text (for example a test's own profile folder),
// wherever they were reparented to.
std::vector<int> pids_with_command_line_containing(const std::string& text);
// Waits up to `timeout_ms` for both lists to become empty; true when they did.
bool wait_until_no_processes_left(const std::string& command_line_text, int timeout_ms = 5000);

}  // namespace tallyfern::test
