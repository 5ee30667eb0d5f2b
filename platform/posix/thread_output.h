// The calling thread's write counter and cancel word (CountThreadWrites and
// CancelThreadOutputWaitsWith in platform/thread.h), for the platform's write and wait calls.
#pragma once

#include <cstdint>

namespace plat::detail {

// Adds `bytes` to the thread's write counter, when it has one.
void NoteThreadWrite(std::uint64_t bytes) noexcept;
// Whether the thread has a cancel word at all (its waits then look at it between slices).
bool ThreadHasCancelWord() noexcept;
// Whether the thread's cancel word is set.
bool ThreadWaitCancelled() noexcept;

}  // namespace plat::detail
