// The command line: `tallyfern-collector COMMAND ...` creates, fills, collects and exports a
// project with the window's own code, no window. Every text is Russian, as the window's.
#pragma once

namespace tallyfern {

// How a command ends.
enum ExitCode : int {
    EXIT_COMPLETE = 0,         // done; a run left nothing to collect
    EXIT_FAILED = 1,           // failure (the run broke off, a file could not be written)
    EXIT_BAD_INPUT = 2,        // bad arguments or files, a project another program has open
    EXIT_VALUES_LEFT = 3,      // the run stopped (Ctrl+C) or ended with values still to collect
    EXIT_VALUES_IN_ERROR = 4,  // the run ended with values in error
    EXIT_MANUAL_CHECK = 5,     // --unattended: Direct asked for a manual check, the run paused
    EXIT_NOT_ALLOWED = 6,      // collection is switched off, or the legal notice not accepted
};

// Whether these arguments ask for a command rather than the window.
bool is_command_line(int argc, char** argv);
// Runs the command; gives the exit code.
int run_command_line(int argc, char** argv);

}  // namespace tallyfern
