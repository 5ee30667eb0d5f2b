// Sleeping on a 32-bit word until another thread or process changes it, with a deadline on
// the monotonic clock. The base of events, semaphores and thread handles. Internal to
// platform/posix.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/handle.h"

namespace plat::detail {

// When a wait gives up: timeoutMs from now on the monotonic clock, or never for kInfinite.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeoutMs);
  bool Infinite() const { return infinite_; }
  bool Passed() const;
  std::int64_t Seconds() const { return seconds_; }
  std::int64_t Nanoseconds() const { return nanoseconds_; }

 private:
  bool infinite_;
  std::int64_t seconds_ = 0;
  std::int64_t nanoseconds_ = 0;
};

// Whether the word lives in memory of this process only or in memory shared with others.
enum class FutexScope { Process, Shared };

// Sleeps while `word` holds `expected`, until a wake, a spurious return or the deadline; the
// caller always checks the word and the deadline again.
void FutexWait(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline,
               FutexScope scope);
// Wakes up to `count` sleepers on `word`.
void FutexWake(std::uint32_t* word, std::uint32_t count, FutexScope scope);

// A waitable flag in a word: 0 not set, 1 set. Setting wakes every sleeper, so that no sleeper
// that dies (a killed process) can take a wake-up with it; an automatic-reset wait takes the
// flag with a compare-and-swap, and only one of the woken sleepers gets it.
class FlagWord {
 public:
  FlagWord(std::uint32_t* word, FutexScope scope) : word_(word), scope_(scope) {}
  void Set();
  void Reset();
  bool IsSet() const;
  // Signalled when the flag was set (and, with `consume`, taken), TimedOut otherwise.
  WaitResult Wait(bool consume, std::uint32_t timeoutMs);

 private:
  std::atomic_ref<std::uint32_t> Word() const { return std::atomic_ref<std::uint32_t>(*word_); }
  std::uint32_t* word_;
  FutexScope scope_;
};

}  // namespace plat::detail
