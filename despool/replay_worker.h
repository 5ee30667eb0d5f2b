// The index replay worker: one thread per printing job that opens the output channel and hands
// the complete sheets of the page index to the job-control module while the index grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "despool/emission.h"
#include "despool/job.h"

namespace kvt {

// The longest wait between two looks at the index; an appended sheet wakes the worker sooner.
inline constexpr std::uint32_t kWorkerPollMs = 100;

// The thread's entry; `job` is the DespoolJob. Always 1.
//
// It ends when it has replayed the end-of-document record (the job-language end hook run, the
// channel closed), when the channel cannot be started (notice 507), on a failure (notice 505,
// or 507 when the output took no more bytes; the reason in the job's outcome; Stopped set, open
// settings closed, end hook run, channel closed) and when the job's close asks it to stop (stopRequested; ended like a failure without
// a notice). It never holds indexLock or a mapping of the index when it ends.
std::uint32_t IndexReplayWorker(void* job);

// How one pass over the index ended.
enum class ReplayEnd {
  More,               // wait for more records
  Done,               // the end-of-document record was replayed
  FailedWithNotice,   // damaged records, a page or settings piece missing, a page refused
  OutputFailed,       // the output took no more bytes
  StopRequested,      // the job's close asked the worker to stop
};

// Replays the complete records of `records` (the index's record bytes, after its signature)
// from `*processed`, which is always a record boundary, and moves `*processed` past what was
// replayed. Only the records up to the last complete end of sheet or end of document are
// replayed; an incomplete record at the end is left for a later pass. `state` carries the
// settings in force from one pass to the next; its record pointer is cleared on return.
ReplayEnd ReplayRecords(DespoolJob& job, EmissionState& state,
                        std::span<const unsigned char> records, std::size_t* processed);

namespace testing {
// Tests lengthen the longest wait so that only a wake-up can explain a prompt pass.
void SetWorkerPollPeriod(std::uint32_t milliseconds);
}  // namespace testing

}  // namespace kvt
