// Looks at the process table, so browser tests can show that nothing they started lives on.
#pragma once

#include <spawn.h>
#include <sys/types.h>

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

// Starts args[0] with `args` and the file `actions`, in this process's environment with
// `extra_env` put first (so its entries win). Gives posix_spawn's result (0: started, `pid` set).
int spawn_with_env(pid_t& pid, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env,
                   const posix_spawn_file_actions_t* actions);

}  // namespace tallyfern::test
