// JSON text as the collector writes it: UTF-8 with non-ASCII characters as themselves, members
// in insertion order, ", " and ": " separators on one line (project file) or two-space
// indentation (small files). Reals are written in their shortest round-trip form ("1.0",
// "1e+16"); non-finite reals, which JSON cannot carry, become null; invalid UTF-8 in texts is
// written as U+FFFD rather than failing the write.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tallyfern {

using Json = nlohmann::ordered_json;

// indent < 0: one line; otherwise pretty-printed with that many spaces per level.
std::string dump_json(const Json& value, int indent = -1);

// Parses JSON text; nullopt when it is not valid JSON.
std::optional<Json> parse_json(std::string_view text);

// Whether a value counts as given (as Python's truth test has it): true, a non-zero number, a
// non-empty text, list or object; never null.
bool json_truthy(const Json& value);

// The text form of a real number as the collector shows it: "1.0", "0.5", "1e+16", "inf".
std::string format_real(double value);

}  // namespace tallyfern
