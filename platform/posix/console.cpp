// The console queries, answered by the C library's terminal test, and Ctrl-C, SIGTERM and
// SIGHUP caught by a handler that only records the first signal; SA_RESETHAND puts the default
// action back for the second one of a kind. Blocking calls are not restarted after it, so a wait
// in progress sees EINTR. What is left unread in a pipe is told by FIONREAD, which counts the
// pipe's bytes from either end; nothing signals that a reader took them, so the wait looks
// every millisecond.
#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace plat {
namespace {

std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int number) {
  int none = 0;
  firstSignal.compare_exchange_strong(none, number);
}

}  // namespace

bool ErrorOutputIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool OutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool ErrorOutputIsRead() {
  struct stat error {};
  if (::fstat(STDERR_FILENO, &error) != 0) return false;
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return true;
  return !(S_ISCHR(error.st_mode) && error.st_rdev == null.st_rdev);
}

void WaitUntilErrorOutputTaken(std::uint32_t limitMs) {
  struct stat error {};
  if (::fstat(STDERR_FILENO, &error) != 0 || !S_ISFIFO(error.st_mode)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int unread = 0;
  while (::ioctl(STDERR_FILENO, FIONREAD, &unread) == 0 && unread > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

bool InterruptRequested() { return firstSignal.load() != 0; }

Interruption InterruptionKind() {
  switch (firstSignal.load()) {
    case SIGINT: return Interruption::CtrlC;
    case SIGTERM: return Interruption::Terminate;
    case SIGHUP: return Interruption::HangUp;
    default: return Interruption::None;
  }
}

int InterruptionExitStatus(Interruption kind) {
  switch (kind) {
    case Interruption::CtrlC: return 128 + SIGINT;
    case Interruption::Terminate: return 128 + SIGTERM;
    case Interruption::HangUp: return 128 + SIGHUP;
    case Interruption::None: break;
  }
  return 0;
}

}  // namespace plat
