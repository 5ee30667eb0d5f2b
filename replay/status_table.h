// The server's side of the job status table (kvt/job_status_table.h): the shared mapping, one
// entry per job the server has taken (the intake claims it as it takes the announced id, the
// worker frees it once the outcome is written), and the cancel listener that turns kvtcancel's
// request for a job into the entry's cancel word and a wake-up of the job's worker.
//
// Only the server writes the table. An entry's state and texts change under its sequence
// number, from the thread that holds the entry; the counters are single atomic stores from the
// worker or the despooler; the cancel word is stored by the listener. The entries' own
// bookkeeping (which entry is taken, the events of its job) is guarded by a lock that neither
// the page path nor the readers take.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kvt/job_status_table.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace kvt::replay {

class StatusTable {
 public:
  StatusTable() = default;
  ~StatusTable() { Close(); }
  StatusTable(const StatusTable&) = delete;
  StatusTable& operator=(const StatusTable&) = delete;

  // Creates the table and the cancel wake-up and starts the listener. False when any of it
  // cannot be made: the server then runs without a table (nothing is shown or cancelled).
  bool Open();
  // Stops the listener and removes the table; every entry must have been released.
  void Close();

  bool HasTable() const { return table_ != nullptr; }
  // Takes a free entry for `jobId` (state waiting, with `ticket`) and makes the job's cancel
  // event; `wake` (not owned; kept until the release) is set with the job's piece event when the
  // job is cancelled. -1 when there is no table or no free entry.
  int Claim(const std::string& jobId, std::uint32_t ticket, plat::Handle wake);
  // Puts the entry back to free; the despooler must no longer hold its progress.
  void Release(int slot);

  void SetState(int slot, std::uint32_t state);
  void SetJobTexts(int slot, const std::string& document, const std::string& destination);
  JobStatusEntry* Entry(int slot);

 private:
  struct SlotEvents {
    bool taken = false;
    plat::Handle cancelEvent = plat::kNoHandle;  // JOB_CANCEL_EVENT_BASE + id
    plat::Handle pieceEvent = plat::kNoHandle;   // a handle of the table's own to the job's
    plat::Handle wake = plat::kNoHandle;         // the worker's own wake-up, not owned
  };

  static std::uint32_t RunCancelListener(void* table);
  void TakeCancelRequests();
  void TakeCancelLocked(std::size_t slot);
  void BeginChange(JobStatusEntry& entry);
  void EndChange(JobStatusEntry& entry);

  plat::Handle mapping_ = plat::kNoHandle;
  JobStatusTable* table_ = nullptr;
  plat::Handle wake_ = plat::kNoHandle;
  plat::Handle listener_ = plat::kNoHandle;
  std::atomic<bool> stopping_{false};
  plat::Lock lock_;
  SlotEvents slots_[JOB_STATUS_SLOTS];
};

// A worker's hold on its entry: every call is a no-op without one, so a server without a table
// (or a job without an entry) runs as before.
class JobSlot {
 public:
  JobSlot() = default;
  ~JobSlot() { Release(); }
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;

  // Holds the entry that the intake claimed for the job (-1: none; every call is a no-op).
  void Adopt(StatusTable* table, int slot);
  void Release();
  void SetState(std::uint32_t state);
  void SetJobTexts(const std::string& document, const std::string& destination);
  // Hands the entry's progress to the despooler's optional progress entry; true when the
  // despooler has it (it counts the pages then), false when the server counts what it hands.
  bool HandProgressTo(plat::Module despooler, void* despoolJob);
  void CountPiece();
  // A page handed to the despooler; counted here only when the despooler does not count.
  void CountIndexedPage();
  bool CancelRequested();
  // The entry's cancel word, for the platform's output waits; null without an entry.
  const std::uint32_t* CancelWord() const;

 private:
  StatusTable* table_ = nullptr;
  int slot_ = -1;
  JobStatusEntry* entry_ = nullptr;
  bool despoolerCounts_ = false;
};

}  // namespace kvt::replay
