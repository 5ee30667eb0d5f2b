// The console queries, answered by the C library's terminal test, and Ctrl-C caught by a SIGINT
// handler that only sets a flag; SA_RESETHAND puts the default action back for the second one.
// Blocking calls are not restarted after it, so a wait in progress sees EINTR.
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace plat {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int) { interrupted.store(true); }

}  // namespace

bool ErrorOutputIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return interrupted.load(); }

}  // namespace plat
