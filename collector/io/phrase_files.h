#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tallyfern {

// Reads the phrases of a keyword file, chosen by its extension (case-insensitive):
// ".txt" / ".list" (UTF-8), ".csv" / ".tsv" (UTF-8 or Windows-1251, dialect detected),
// ".xlsx" (first worksheet). The result keeps file order and duplicates; every phrase is
// normalised and empty ones are dropped.
//
// Throws std::runtime_error whose message is meant for the user (Russian); a failing file
// yields nothing at all.
std::vector<std::string> read_phrases_file(const std::filesystem::path& path);

}  // namespace tallyfern
