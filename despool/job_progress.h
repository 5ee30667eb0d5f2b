// The counters a despool job reports to the server's status table through its progress record
// (DrvSplJobProgress). Each counter has one writer: pages indexed the caller's thread, the rest
// the index replay worker; each change is one atomic store, and nothing happens without a record.
#pragma once

#include <cstdint>

#include "common/job_status.h"
#include "despool/job.h"

namespace kvt {

inline void CountProgress(DespoolJob& job, std::uint32_t JobProgress::*counter) {
  if (JobProgress* record = job.progress.load()) BumpCounter(record->*counter);
}

inline void SetProgress(DespoolJob& job, std::uint32_t JobProgress::*counter,
                        std::uint32_t value) {
  if (JobProgress* record = job.progress.load()) StoreWord(record->*counter, value);
}

}  // namespace kvt
