// The process's console: what a command-line program needs to know about where it writes, and
// the user's Ctrl-C.
#pragma once

#include <cstdint>

namespace plat {

// True when standard error is a terminal (progress lines are shown only there).
bool ErrorOutputIsTerminal();
// True when standard output is a terminal (a display refreshed in place is shown only there).
bool OutputIsTerminal();
// True when standard error is open and leads somewhere other than /dev/null: someone may read
// it (a program started detached has it on /dev/null).
bool ErrorOutputIsRead();

// Waits until the reader of standard error has taken what this process wrote there, when it is
// a pipe, at most `limitMs`: for a program whose reader acts on its lines (a CUPS filter's
// "ERROR:") and may otherwise see the program end before it reads them. At once for anything
// but a pipe.
void WaitUntilErrorOutputTaken(std::uint32_t limitMs);

// From here on the first Ctrl-C (an interrupt from the terminal), the first request to
// terminate and the first hang-up of the terminal do not end the program: they are remembered,
// for the program to wind down in its own way. A second one of the same kind ends the program
// as before, for a user who will not wait.
void CatchInterrupt();
// True once any of them has arrived after CatchInterrupt.
bool InterruptRequested();

enum class Interruption { None, CtrlC, Terminate, HangUp };
// The first of them that arrived.
Interruption InterruptionKind();
// The conventional exit status of a program ended by it: 128 + the signal's number (0: none).
int InterruptionExitStatus(Interruption kind);

}  // namespace plat
