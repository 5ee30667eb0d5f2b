// Reading the replay server's job status table (kvt/job_status_table.h), and the atomic word
// access that its writers and readers share.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvt/job_status_table.h"

namespace kvt {

// One 32-bit field of the table, read or written whole without a lock.
// Acquire loads and release stores (plain moves on x86): a reader that sees a word of a change
// also sees the odd sequence that opened it, so the sequence lock needs no fence.
inline std::uint32_t LoadWord(const std::uint32_t& field) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field))
      .load(std::memory_order_acquire);
}
inline void StoreWord(std::uint32_t& field, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_release);
}
// A counter that only its one writer changes: a load and a store, no read-modify-write.
inline void BumpCounter(std::uint32_t& field) { StoreWord(field, LoadWord(field) + 1); }

// One job as a reader sees it.
struct JobStatus {
  std::string id;
  std::uint32_t state = JOB_STATE_FREE;
  std::string user;
  std::string document;
  std::string destination;
  std::int64_t started = 0;  // seconds since 1970, UTC
  std::uint32_t piecesReceived = 0;
  std::uint32_t ticket = 0;       // the order in which the server took its jobs
  std::uint32_t queuePlace = 0;   // 1 for the next waiting job to get a slot; 0: not waiting
  std::uint32_t pagesIndexed = 0;
  std::uint32_t pagesPrinted = 0;
  std::uint32_t sheetsPrinted = 0;
  std::uint32_t copiesDone = 0;
  std::uint32_t copies = 0;
};

// "waiting", "opening", "receiving", "printing", "ending"; "free" for an unused entry.
const char* JobStateName(std::uint32_t state);

// The jobs of a table, in the order the server took them, each waiting job with its place in
// the queue. Nullopt when `table` is too short or its header is not a
// table of this version (magic, version, slot count, entry size). An entry that stays in the
// middle of a change for every try, or whose state or texts are malformed (a text without its
// NUL), is left out.
std::optional<std::vector<JobStatus>> ReadJobStatusTable(std::span<const unsigned char> table);

// The jobs of the running server; empty when no server runs (or it has no table).
std::vector<JobStatus> ReadRunningServerJobs();

// A cancel as kvtcancel asks for it: the job's own cancel event (JOB_CANCEL_EVENT_BASE + id,
// which the server makes before its entry shows the id) is set, then the server's cancel
// listener is woken once for all. Each is false when its event does not exist: a job the
// server has not taken or has let go, a server that is gone.
bool SetJobCancelEvent(const std::string& id);
bool WakeCancelListener();

}  // namespace kvt
