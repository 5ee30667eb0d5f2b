// The index replay worker: one thread per printing job that opens the output channel and hands
// the complete sheets of the page index to the job-control module while the index grows.
#pragma once

#include <cstdint>

namespace kvt {

// The longest wait between two looks at the index; an appended sheet wakes the worker sooner.
inline constexpr std::uint32_t kWorkerPollMs = 100;

// The thread's entry; `job` is the DespoolJob. Always 1.
std::uint32_t IndexReplayWorker(void* job);

}  // namespace kvt
