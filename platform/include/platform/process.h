// Processes: start a program from one command line, without a shell and without waiting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Splits a command line by the original system's quoting rules: arguments are separated by
// spaces or tabs; a double quote starts or ends a quoted part (spaces are kept); 2n
// backslashes before a quote give n backslashes and the quote acts, 2n+1 give n backslashes
// and a literal quote; other backslashes are literal; "" inside a quoted part is one quote.
// The first argument (the program) ends at the first space outside quotes, and backslashes
// in it are always literal.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Starts the program of the command line with its arguments as plain text (never through a
// shell). A program without a folder is looked up on PATH; a system path is turned into a host
// path. The child inherits the environment and the current folder and no handles; the caller
// does not wait, and no zombie is left. False, with LastError() set, when it cannot be started.
bool StartProcess(std::string_view commandLine);

// Starts a server on the caller's behalf, detached from it: as StartProcess, and in a session
// of its own with standard input, output and error on the null device, so that nothing of the
// caller's terminal (its Ctrl-C, its hang-up) or of its pipes ever reaches the server.
bool StartDetachedProcess(std::string_view commandLine);

// The legacy program launch: starts the command line as StartProcess does and answers with
// the original convention: a value above 31 on success, otherwise 2 (program not found),
// 5 (access denied), 8 (no memory) or 11 (not a program).
std::uint32_t LaunchProgram(std::string_view commandLine);

}  // namespace plat
