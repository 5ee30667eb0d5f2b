// Fault injection for tests: makes chosen system calls of the file and mapping calls fail, be
// interrupted or accept only part of a write, so that failure paths (a full disk, a refused
// open, a short write) can be shown without a broken machine, and runs a test's step at a chosen moment. Process-wide and thread-safe;
// it costs one relaxed atomic load per call while no fault is set.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace plat::testing {

// The kinds of system calls that can be made to fail.
enum class Call {
  Open,      // opening or creating a file, opening a folder for a search
  Read,
  Write,
  Truncate,  // setting a file's size: SetEndOfFile, truncating dispositions, mapping growth
  Map,       // mapping a view
  Lock,      // the share-mode locks of an open or a delete
};

// Makes the nth next call of `call` (1: the very next) fail with `error`, and the `count - 1`
// calls of that kind after it as well. Replaces any fault set for that kind before.
void FailNextCall(Call call, Error error, std::uint32_t nthCall = 1, std::uint32_t count = 1);
// Makes the nth next call of `call` be interrupted by a signal once; the layer must retry it.
void InterruptNextCall(Call call, std::uint32_t nthCall = 1);
// Makes the nth next write accept at most `bytes` bytes (a short write that is no error).
void ShortenNextWrite(std::uint32_t bytes, std::uint32_t nthCall = 1);
// Makes the next GetTempFileName with unique number 0 try `number` first, then walk on.
void SetNextTempNumber(std::uint16_t number);
// Runs `action(argument)` once, on the releasing thread, right after the next successful mutex
// release in this process: a seam for what another process could do between a release and
// the releasing code's next step.
void RunAfterNextMutexRelease(void (*action)(void*), void* argument);
// Runs `action(argument)` once, on the finding thread, right after this process next finds one
// of its own named objects by its file (as a join or a listing of held objects does): a seam
// for what another thread could do at that moment, such as closing its handle to the object.
void RunAfterNextObjectFind(void (*action)(void*), void* argument);
// Removes every fault that has not struck yet.
void ClearFaults();

}  // namespace plat::testing
