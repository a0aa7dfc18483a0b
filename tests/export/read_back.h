// Runs tests/export/read_back.py on an exported file and gives its JSON answer.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "collector/core/json_text.h"

namespace tallyfern::test {

// kind: "xlsx" (openpyxl), "xlsx-rows" (rows per sheet, openpyxl streaming), "xlsx-parts"
// (every ZIP member checked and parsed as XML) or "bundle" (zipfile).
inline Json read_back(const std::string& kind, const std::filesystem::path& path) {
    std::string quoted = "'";
    for (char ch : path.string()) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    const std::string command = std::string("'") + TALLYFERN_TEST_PYTHON + "' '" +
                                TALLYFERN_EXPORT_READER + "' " + kind + " " + quoted;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("reader failed on " + path.string());
    auto parsed = parse_json(out);
    if (!parsed) throw std::runtime_error("reader gave no JSON");
    return *parsed;
}

// A cell as the reader reports it: {"num": n}, {"bool": b}, a text or null.
inline Json num(double v) {
    return Json{{"num", v}};
}
inline Json boolean(bool v) {
    return Json{{"bool", v}};
}

}  // namespace tallyfern::test
