// The process's console: what a command-line program needs to know about where it writes, and
// the user's Ctrl-C.
#pragma once

namespace plat {

// True when standard error is a terminal (progress lines are shown only there).
bool ErrorOutputIsTerminal();
// True when standard output is a terminal (a display refreshed in place is shown only there).
bool OutputIsTerminal();

// From here on the first Ctrl-C (an interrupt from the terminal) does not end the program: it
// is remembered, for the program to wind down in its own way. A second one ends the program as
// before, for a user who will not wait.
void CatchInterrupt();
// True once Ctrl-C has been pressed after CatchInterrupt.
bool InterruptRequested();

}  // namespace plat
