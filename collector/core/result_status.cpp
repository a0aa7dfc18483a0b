/*
 * One table gives each status its name, and the reverse look-up searches the same table.
 */
#include "collector/core/result_status.h"

namespace tallyfern {

namespace {

// Indexed by the enum's value, so the order must be Ok, Error, Working.
constexpr std::array<std::string_view, 3> STATUS_NAMES = {"ok", "error", "working"};

}  // namespace

std::string_view status_name(ResultStatus status) {
    return STATUS_NAMES[static_cast<std::size_t>(status)];
}

std::optional<ResultStatus> status_from_name(std::string_view name) {
    for (const ResultStatus status : ALL_RESULT_STATUSES)
        if (status_name(status) == name) return status;
    return std::nullopt;
}

}  // namespace tallyfern
