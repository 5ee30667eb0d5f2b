// Fuzz target for the reader of the replay server's job status table. The input is laid over a
// zeroed table; unless the first byte's low bit is set, a valid header is stamped over it, so
// that most inputs reach the entries. Bit 1 makes every entry's sequence odd after the copy, as
// a reader sees the table while the server rewrites every entry: no entry may be taken then.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/job_status.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  alignas(JobStatusTable) static unsigned char table[JOB_STATUS_TABLE_SIZE];
  std::memset(table, 0, sizeof table);
  std::memcpy(table, input.data(), std::min(input.size(), sizeof table));
  auto* header = reinterpret_cast<JobStatusTable*>(table);
  if ((mode & 1) == 0) {
    header->magic = JOB_STATUS_MAGIC;
    header->version = JOB_STATUS_VERSION;
    header->slotCount = JOB_STATUS_SLOTS;
    header->entrySize = sizeof(JobStatusEntry);
  }
  const bool torn = (mode & 2) != 0;
  if (torn) {
    for (JobStatusEntry& entry : header->entries) entry.sequence |= 1;
  }

  // A table cut short is never read.
  if (input.size() > 0) {
    Check(!kvt::ReadJobStatusTable({table, std::min(input.size(), sizeof table - 1)}));
  }
  const auto jobs = kvt::ReadJobStatusTable({table, sizeof table});
  if (!jobs) return 0;
  Check(jobs->size() <= JOB_STATUS_SLOTS);
  Check(!torn || jobs->empty());
  for (const kvt::JobStatus& job : *jobs) {
    Check(!job.id.empty() && job.id.size() < JOB_STATUS_ID_SIZE);
    Check(job.user.size() < JOB_STATUS_USER_SIZE);
    Check(job.document.size() < JOB_STATUS_TEXT_SIZE);
    Check(job.destination.size() < JOB_STATUS_TEXT_SIZE);
    Check(job.state >= JOB_STATE_OPENING && job.state <= JOB_STATE_LAST);
  }
  return 0;
}
