// The process's console: what a command-line program needs to know about where it writes.
#pragma once

namespace plat {

// True when standard error is a terminal (progress lines are shown only there).
bool ErrorOutputIsTerminal();

}  // namespace plat
