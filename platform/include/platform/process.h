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

// Starts a server for the caller alone, which the caller ends: as StartDetachedProcess (a
// session of its own, standard streams on the null device, no inherited handle), but as the
// caller's own child, which is asked to terminate when the thread that started it ends, so
// that it never outlives its caller. An id for EndOwnedProcess (never 0); 0 on failure, with
// LastError() set.
std::uint32_t StartOwnedProcess(std::string_view commandLine);

// Asks the process started by StartOwnedProcess to terminate, waits until it has ended and
// releases its id. False for an id that is not such a process (ended already, say).
bool EndOwnedProcess(std::uint32_t process);

// Sets (or, with `value` null, removes) a variable of this process's environment, which the
// programs it starts from now on inherit; the platform's own settings taken from the
// environment (KVT_OBJECT_DIR, TMPDIR, ...) follow it where they have not been read yet.
bool SetEnvironmentVariable(const char* name, const char* value);

// The legacy program launch: starts the command line as StartProcess does and answers with
// the original convention: a value above 31 on success, otherwise 2 (program not found),
// 5 (access denied), 8 (no memory) or 11 (not a program).
std::uint32_t LaunchProgram(std::string_view commandLine);

}  // namespace plat
