// Runs the reference stack (bench/reference.py under Debian's Python with openpyxl) on the same
// input as one of ours, so one benchmark run prints both figures side by side.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "collector/core/json_text.h"

namespace tallyfern::bench {

// The reference's JSON answer, or nullopt (the reason is given to `state`) when it cannot run.
inline std::optional<Json> run_reference(benchmark::State& state, const std::string& arguments) {
    const std::string command =
        std::string("/usr/bin/python3 '") + TALLYFERN_REFERENCE_SCRIPT + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        state.SkipWithError("cannot start the reference");
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) {
        state.SkipWithError("the reference failed (python3-openpyxl missing?)");
        return std::nullopt;
    }
    auto parsed = parse_json(out);
    if (!parsed) state.SkipWithError("the reference gave no JSON");
    return parsed;
}

// A file name quoted for the shell.
inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

}  // namespace tallyfern::bench
