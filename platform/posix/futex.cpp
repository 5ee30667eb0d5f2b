// Futex waits and wakes. Shared words use the plain futex operations, which key on the memory's
// page and so work across processes mapping the same file; words of one process use the
// private ones. Deadlines are absolute on the monotonic clock (FUTEX_WAIT_BITSET), so a wait
// that wakes early and sleeps again never stretches its time-out, and clock changes do not
// matter. Every state change goes through atomics, which is also what race detectors see.
//
// Not supported: waiting for several words at once; priority inheritance.
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace plat::detail {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

timespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

int FutexOp(int op, FutexScope scope) {
  return scope == FutexScope::Process ? (op | FUTEX_PRIVATE_FLAG) : op;
}

}  // namespace

Deadline::Deadline(std::uint32_t timeoutMs) : infinite_(timeoutMs == kInfinite) {
  if (infinite_) return;
  const timespec now = MonotonicNow();
  const std::int64_t nanos = now.tv_nsec + static_cast<std::int64_t>(timeoutMs % 1000) * 1'000'000;
  seconds_ = now.tv_sec + timeoutMs / 1000 + nanos / kNanosPerSecond;
  nanoseconds_ = nanos % kNanosPerSecond;
}

bool Deadline::Passed() const {
  if (infinite_) return false;
  const timespec now = MonotonicNow();
  return now.tv_sec > seconds_ || (now.tv_sec == seconds_ && now.tv_nsec >= nanoseconds_);
}

void FutexWait(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline,
               FutexScope scope) {
  timespec until{};
  const timespec* untilPointer = nullptr;
  if (!deadline.Infinite()) {
    until.tv_sec = static_cast<time_t>(deadline.Seconds());
    until.tv_nsec = static_cast<long>(deadline.Nanoseconds());
    untilPointer = &until;
  }
  // Without FUTEX_CLOCK_REALTIME the absolute time-out of FUTEX_WAIT_BITSET is monotonic.
  // Woken, interrupted, timed out or the word had changed already: the caller looks again.
  syscall(SYS_futex, word, FutexOp(FUTEX_WAIT_BITSET, scope), expected, untilPointer, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::uint32_t* word, std::uint32_t count, FutexScope scope) {
  const int wakeCount =
      count > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  syscall(SYS_futex, word, FutexOp(FUTEX_WAKE, scope), wakeCount, nullptr, nullptr, 0);
}

void FlagWord::Set() {
  Word().store(1, std::memory_order_release);
  FutexWake(word_, INT_MAX, scope_);
}

void FlagWord::Reset() { Word().store(0, std::memory_order_release); }

bool FlagWord::IsSet() const { return Word().load(std::memory_order_acquire) != 0; }

WaitResult FlagWord::Wait(bool consume, std::uint32_t timeoutMs) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    std::uint32_t value = Word().load(std::memory_order_acquire);
    if (value != 0) {
      if (!consume) return WaitResult::Signalled;
      if (Word().compare_exchange_strong(value, 0, std::memory_order_acq_rel)) {
        return WaitResult::Signalled;
      }
      continue;  // another sleeper took it; look again
    }
    if (timeoutMs == 0 || deadline.Passed()) return WaitResult::TimedOut;
    FutexWait(word_, 0, deadline, scope_);
  }
}

}  // namespace plat::detail
