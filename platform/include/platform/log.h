// The system log: one line per call, for events that a user or an administrator should be able
// to find after the fact (a notice shown, a dialog answered on a headless machine).
#pragma once

#include <string_view>

namespace plat {

enum class LogLevel { Error, Warning, Info };

// Writes `text` as one line to the system log under the program's name. Control characters
// (line breaks included) become spaces, so a line never splits. Never fails visibly: a system
// without a log daemon loses the line.
void SystemLog(LogLevel level, std::string_view text);

// Names the program in the lines that follow (the tag a reader of the log looks for), instead
// of the running program's file name. Call it once, before any other thread logs.
void SetSystemLogName(std::string_view name);

}  // namespace plat
