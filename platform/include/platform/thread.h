// Threads with an exit code and best-effort priorities. A thread handle is waitable: signalled
// once the entry has returned. Closing the handle does not stop the thread, and nothing is left
// behind whichever ends first. There is no forcible termination: a thread is asked to stop by
// its own means and waited for.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/handle.h"

namespace plat {

enum class ThreadPriority { Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

using ThreadEntry = std::uint32_t (*)(void* argument);

// Starts a thread running entry(argument). kNoHandle, with LastError() set, on failure.
Handle StartThread(ThreadEntry entry, void* argument);
// Best effort: false (AccessDenied) when the host refuses the priority, as it commonly does
// for raising one without privileges; the thread keeps running as before. True for a thread
// that has ended.
bool SetThreadPriority(Handle thread, ThreadPriority priority);
// The exit code of an ended thread; false (with LastError() InvalidArgument) while it runs.
bool ThreadExitCode(Handle thread, std::uint32_t* exitCode);
// Identity of the calling thread within this process.
std::uint32_t CurrentThreadId();
// Pauses the calling thread; only where a fixed period is part of the behaviour.
void SleepMs(std::uint32_t milliseconds);

// From now on, the bytes that the calling thread's writes put out (files, outputs, printers)
// are added to `*counter`, until it is called again (null: no more counting). Lets another
// thread tell a writer that is slow from one that is stuck; the counter must outlive the use.
void CountThreadWrites(std::atomic<std::uint64_t>* counter);
// From now on, the calling thread's waits for an output (room in a pipe, FIFO or device; a
// FIFO's reader) end within a tenth of a second once `*word` is non-zero, failing with
// Error::Cancelled; null: no more. The word is read atomically and must outlive the use.
void CancelThreadOutputWaitsWith(const std::uint32_t* word);

}  // namespace plat
