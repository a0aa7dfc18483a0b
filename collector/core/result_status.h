// The state of one (keyword, mode) result. Inside the program it is the enum; the names ("ok",
// "error", "working") are what is stored, written to exports and put into diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyfern {

// Ok and Error are stored; Working marks a job of the current run and lives only in memory.
enum class ResultStatus : std::uint8_t { Ok, Error, Working };
inline constexpr std::array<ResultStatus, 3> ALL_RESULT_STATUSES = {
    ResultStatus::Ok, ResultStatus::Error, ResultStatus::Working};

std::string_view status_name(ResultStatus status);
// Exact names only; none for any other text.
std::optional<ResultStatus> status_from_name(std::string_view name);

}  // namespace tallyfern
