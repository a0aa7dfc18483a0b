// The project's run states: their stored names, and which changes a project may make.
#include "collector/core/project_state.h"

#include <gtest/gtest.h>

#include <string>

#include "collector/core/project_db.h"
#include "core/temp_dir.h"

namespace tallyfern::test {
namespace {

using S = ProjectState;

// The round trip also proves the names distinct: if two states shared one, state_from_name could
// give back only one of them and the other would fail. It would still pass after a renaming, so
// two spellings are pinned as literals.
TEST(ProjectState, EveryStateHasItsOwnStoredName) {
    for (const S state : ALL_PROJECT_STATES) EXPECT_EQ(state_from_name(state_name(state)), state);
    EXPECT_EQ(state_name(S::WaitingManualChallenge), "waiting_manual_challenge");
    EXPECT_EQ(state_name(S::TestCompleteWithErrors), "test_complete_with_errors");
    // Matching is exact: a capital letter or a trailing space makes the text unknown, and unknown
    // text gives no state instead of a nearest guess.
    for (const char* text : {"", "Running", "running ", "stopped"})
        EXPECT_EQ(state_from_name(text), std::nullopt) << text;
}

TEST(ProjectState, Transitions) {
    struct Case {
        std::optional<S> from;
        S to;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, S::Idle, true},
        {std::nullopt, S::Running, true},
        {std::nullopt, S::Paused, false},
        {S::Idle, S::Running, true},
        {S::Complete, S::Running, true},
        {S::PausedRecovered, S::Running, true},
        {S::Running, S::Running, true},  // after every batch
        {S::Running, S::WaitingManualChallenge, true},
        {S::WaitingManualChallenge, S::Running, true},
        {S::WaitingManualChallenge, S::Paused, true},
        {S::WaitingManualChallenge, S::Error, true},
        {S::WaitingManualChallenge, S::PausedRecovered, true},
        {S::Running, S::PausedRecovered, true},
        {S::Running, S::PartialWithErrors, true},
        {S::Running, S::TestComplete, true},
        // A run ends only from "running": a waiting hand-off is passed, stopped or failed.
        {S::WaitingManualChallenge, S::Complete, false},
        // Outside a run only a start moves the state.
        {S::Paused, S::WaitingManualChallenge, false},
        {S::Error, S::Complete, false},
        {S::Complete, S::PausedRecovered, false},
        {S::Running, S::Idle, false},
        {S::Paused, S::Paused, true},
    };
    for (const auto& c : cases) {
        // The check below prints only true or false, so the trace adds the pair that failed.
        SCOPED_TRACE(std::string(c.from ? state_name(*c.from) : "(none)") + " -> " +
                     std::string(state_name(c.to)));
        EXPECT_EQ(state_transition_allowed(c.from, c.to), c.allowed);
    }
}

// Opening a project: a run cut off pauses as recovered, unless nothing is left to collect.
TEST(ProjectState, OnOpening) {
    // An empty "becomes" means that opening names no new state. Only PausedRecovered, of the
    // paused states, turns Complete when nothing is left; a plain Paused stays as it is.
    struct Case {
        std::optional<S> stored;
        bool nothing_left;
        std::optional<S> becomes;
    };
    const Case cases[] = {
        {S::Running, false, S::PausedRecovered},
        {S::WaitingManualChallenge, false, S::PausedRecovered},
        {S::Running, true, S::Complete},
        {S::WaitingManualChallenge, true, S::Complete},
        {S::PausedRecovered, true, S::Complete},
        {S::PausedRecovered, false, std::nullopt},
        {S::Paused, true, std::nullopt},
        {S::Error, true, std::nullopt},
        {std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? state_name(*c.stored) : "(none)") +
                     (c.nothing_left ? ", nothing left" : ", values left"));
        EXPECT_EQ(state_on_open(c.stored, c.nothing_left), c.becomes);
    }
}

TEST(ProjectState, TheFileHoldsTheName) {
    TempDir dir;
    // Declared after dir, so it is destroyed first and the database object is gone before the
    // directory object's destructor runs.
    const ProjectDB db(dir / "p.tfproj");
    // A new file has no state until one is set, which is the empty "from" of the transitions
    // above.
    EXPECT_EQ(db.state(), std::nullopt);
    db.set_state(S::PausedRecovered);
    EXPECT_EQ(db.get_meta("state", ""), "paused_recovered");
    EXPECT_EQ(db.state(), S::PausedRecovered);
    // Written through set_meta because set_state takes only the enum's values. A name this program
    // does not know reads as no state, with no exception.
    db.set_meta("state", "from a later version");
    EXPECT_EQ(db.state(), std::nullopt);
}

}  // namespace
}  // namespace tallyfern::test
