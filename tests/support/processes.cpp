#include "tests/support/processes.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace tallyfern::test {
namespace {

std::vector<int> all_pids() {
    std::vector<int> pids;
    // Processes come and go while /proc is listed: step with error codes, never throw.
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // At most nine digits, so stoi cannot overflow: 999999999 still fits a 32-bit int.
        if (!name.empty() && name.size() < 10 &&
            name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

int parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it are fixed.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace

std::vector<int> descendant_pids() {
    std::map<int, int> parents;
    for (int pid : all_pids()) parents[pid] = parent_of(pid);
    std::vector<int> found;
    const int self = static_cast<int>(getpid());
    for (const auto& [pid, parent] : parents) {
        // Climbs from the parent towards this process: with self 100, pid 300 under 200 under 100
        // is found on the second check. A parent of 1, 0 or -1 ends the climb, and the hop limit
        // ends it should pids reused during the listing form a loop.
        for (int p = parent, hops = 0; p > 1 && hops < 64; ++hops) {
            if (p == self) {
                found.push_back(pid);
                break;
            }
            auto it = parents.find(p);
            if (it == parents.end()) break;
            p = it->second;
        }
    }
    return found;
}

std::vector<int> pids_with_command_line_containing(const std::string& text) {
    std::vector<int> found;
    const int self = static_cast<int>(getpid());
    for (int pid : all_pids()) {
        if (pid == self) continue;
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (line.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

bool wait_until_no_processes_left(const std::string& command_line_text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // An empty text would match every command line, so that search is skipped for it.
        if (descendant_pids().empty() &&
            (command_line_text.empty() ||
             pids_with_command_line_containing(command_line_text).empty())) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int spawn_with_env(pid_t& pid, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env,
                   const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return posix_spawn(&pid, args[0].c_str(), actions, nullptr, argv.data(), envp.data());
}

}  // namespace tallyfern::test
