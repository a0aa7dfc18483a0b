// The terminal side of the commands: UTF-8 text to standard output and error (on Windows the
// console the program was started from, in Cyrillic whatever its code page), whether standard
// error is a terminal, Enter on standard input without blocking, and Ctrl+C.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallyfern::console {

// The program's arguments after its name, as UTF-8 (on Windows from the wide command line:
// the narrow argv is in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);
// Connects a window program to the console it was started from (Windows); nothing elsewhere.
void attach();
// UTF-8 text, written whole and flushed.
void out(std::string_view text);
void err(std::string_view text);
// Whether standard error is a terminal (where a progress line can be redrawn in place).
bool err_is_terminal();
// Waits up to `ms` for a line on standard input; true when one was read (its text dropped).
// At the end of input it answers false at once from then on.
bool line_ready(int ms);
// Whether standard input has ended (no Enter can come any more).
bool input_ended();
// Ctrl+C (and on Windows a closed console) raises a flag instead of ending the program.
void catch_interrupt();
bool interrupted();
// The whole of standard input as bytes.
std::string read_all_input();

}  // namespace tallyfern::console
