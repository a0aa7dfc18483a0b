// A project's run state (the meta key "state"). Inside the program it is the enum; its name
// ("running", "paused_recovered", ...) is only what the file holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyfern {

enum class ProjectState : std::uint8_t {
    Idle,                    // no run yet
    Running,                 // from the start of a run, and again after every batch
    WaitingManualChallenge,  // a manual hand-off waits for the user
    Paused,                  // stopped by the user (or the window closed during a run)
    PausedRecovered,         // opened after a run that ended without a way out
    Error,                   // a run failed
    Partial,                 // the ends of a run that went through
    PartialWithErrors,
    Complete,
    TestComplete,
    TestCompleteWithErrors,
};
inline constexpr std::array<ProjectState, 11> ALL_PROJECT_STATES = {
    ProjectState::Idle,
    ProjectState::Running,
    ProjectState::WaitingManualChallenge,
    ProjectState::Paused,
    ProjectState::PausedRecovered,
    ProjectState::Error,
    ProjectState::Partial,
    ProjectState::PartialWithErrors,
    ProjectState::Complete,
    ProjectState::TestComplete,
    ProjectState::TestCompleteWithErrors};

std::string_view state_name(ProjectState state);
// Exact names only; none for any other text (an empty or unknown state).
std::optional<ProjectState> state_from_name(std::string_view name);

// A run is under way in these states (as far as the file knows).
bool in_run(ProjectState state);

// Whether a project may go from `from` (none: no state or an unknown text) to `to`. Staying is
// always allowed. A run starts ("running") from any state outside a run; inside one, "running"
// and "waiting_manual_challenge" alternate, and the run leaves them for "paused", "error" or,
// from "running" only, one of the five ends; a project opened in the middle of a run becomes
// "paused_recovered". "idle" is only ever a first state.
bool state_transition_allowed(std::optional<ProjectState> from, ProjectState to);

// What a project opened in `state` becomes (none: it stays). A run that was cut off pauses as
// "paused_recovered"; when nothing is left to collect it is "complete" instead (a run killed
// between its last commit and its end), and so is a project left "paused_recovered" earlier.
std::optional<ProjectState> state_on_open(std::optional<ProjectState> state, bool nothing_left);

}  // namespace tallyfern
