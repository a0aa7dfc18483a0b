/*
 * Translates run states to and from the names a project file stores, and decides which changes of
 * state are legal. The functions keep nothing between calls and share two groupings: the states
 * inside a run and the ends of one. state_on_open picks the state a freshly opened project moves
 * to, or none when it stays.
 */
#include "collector/core/project_state.h"

namespace tallyfern {

namespace {

// Indexed by the enum's numeric value, so the order must follow ProjectState. An entry left out of
// the initializer would become an empty view, and state_from_name would then match empty text.
constexpr std::array<std::string_view, 11> STATE_NAMES = {"idle",
                                                          "running",
                                                          "waiting_manual_challenge",
                                                          "paused",
                                                          "paused_recovered",
                                                          "error",
                                                          "partial",
                                                          "partial_with_errors",
                                                          "complete",
                                                          "test_complete",
                                                          "test_complete_with_errors"};

bool is_end(ProjectState state) {
    switch (state) {
        case ProjectState::Partial:
        case ProjectState::PartialWithErrors:
        case ProjectState::Complete:
        case ProjectState::TestComplete:
        case ProjectState::TestCompleteWithErrors:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string_view state_name(ProjectState state) {
    return STATE_NAMES[static_cast<std::size_t>(state)];
}

std::optional<ProjectState> state_from_name(std::string_view name) {
    for (const ProjectState state : ALL_PROJECT_STATES)
        if (state_name(state) == name) return state;
    return std::nullopt;
}

bool in_run(ProjectState state) {
    return state == ProjectState::Running || state == ProjectState::WaitingManualChallenge;
}

bool state_transition_allowed(std::optional<ProjectState> from, ProjectState to) {
    if (!from) return to == ProjectState::Idle || to == ProjectState::Running;
    // Tested before the Idle rule, so Idle to Idle passes while Paused to Idle does not.
    if (*from == to) return true;
    if (to == ProjectState::Idle) return false;
    // Idle and the paused, failed or finished states lead only into a new run: Complete to Error
    // is refused.
    if (!in_run(*from)) return to == ProjectState::Running;
    switch (to) {
        case ProjectState::Running:
        case ProjectState::WaitingManualChallenge:
        case ProjectState::Paused:
        case ProjectState::PausedRecovered:
        case ProjectState::Error:
            return true;
        default:
            return is_end(to) && *from == ProjectState::Running;
    }
}

std::optional<ProjectState> state_on_open(std::optional<ProjectState> state, bool nothing_left) {
    if (!state) return std::nullopt;
    if (in_run(*state))
        return nothing_left ? ProjectState::Complete : ProjectState::PausedRecovered;
    if (*state == ProjectState::PausedRecovered && nothing_left) return ProjectState::Complete;
    return std::nullopt;
}

}  // namespace tallyfern
