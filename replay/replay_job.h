// The per-job record of a replay worker, and the server objects every worker shares.
//
// The intake creates a ReplayJob zero-filled for each announced id and starts a worker with it;
// the worker fills it, and marks it released as the very last thing it does with it; the
// reaper (or the shutdown) frees it once the worker's thread has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "common/despooler_entries.h"
#include "kvt/job_outcome.h"
#include "replay/worker_slots.h"

namespace kvt::replay {

class StatusTable;

// What the intake shares with every worker. It outlives every worker that can still use it:
// the shutdown waits for each worker that has not marked its record released.
struct WorkerContext {
  std::atomic<std::uint32_t> running{1};  // cleared by the intake only: everyone winds down
  plat::Handle startupGate = plat::kNoHandle;  // lets one worker at a time open its objects
  WorkerSlots workerSlots{6};                  // six workers replay at once, in announced order
  plat::Handle spoolMutex = plat::kNoHandle;   // "hORVELSpoolMutex"
  // How long a worker waits for its piece event before it looks at the running flag and its
  // front end again (tests lengthen it).
  std::uint32_t pieceWaitMs = 1000;
  StatusTable* statusTable = nullptr;  // null: the server runs without its job status table
};

// Bits of ReplayJob::flags.
inline constexpr std::uint32_t kJobNoOutput = 0x4;         // the settings ask for no output
inline constexpr std::uint32_t kJobSetBanner = 0x10000;    // set the banner event at the end
inline constexpr std::uint32_t kJobReleasedMark = 0xFFFFFFFD;  // every bit but 0x2
inline constexpr std::uint32_t kJobReleasedBit = 0x1;

// Output kinds as stored (without the top bit) and as passed to the despooler.
inline constexpr std::uint32_t kOutputFile = 1;     // a file, or none
inline constexpr std::uint32_t kOutputPrinter = 2;
inline constexpr std::uint32_t kOutputBannerHandOff = 0x80000000u;

struct ReplayJob {
  WorkerContext* context = nullptr;
  // The worker's own thread, for its priority changes; stored by the intake after the start.
  std::atomic<plat::Handle> thread{plat::kNoHandle};

  plat::Handle pieceEvent = plat::kNoHandle;       // "evtORVEL" + id
  plat::Handle channelMapping = plat::kNoHandle;   // "ORVEL ReplayC" + id
  plat::Handle channelMutex = plat::kNoHandle;     // "mtxORVEL" + id
  DespoolJobHandle despoolJob = nullptr;           // null until opened and after the close
  plat::Handle outputHandle = plat::kNoHandle;     // printer or file; none when closed
  plat::Handle bannerEvent = plat::kNoHandle;      // "KVevntBanner" + id
  plat::Module despooler = nullptr;
  // "KVevntFinishedOpening" + id; opened by the intake as it takes the id.
  plat::Handle finishedOpeningEvent = plat::kNoHandle;
  // Given by the intake as it takes the id: the job's place in the order of announcement, its
  // status entry (-1: none) and the worker's own wake-up (a free slot, a cancel), which the
  // worker closes after it has freed the entry.
  std::uint32_t ticket = 0;
  int statusSlot = -1;
  plat::Handle wake = plat::kNoHandle;
  unsigned char* channelView = nullptr;            // the whole channel, mapped
  DespoolerEntries entries;
  // The despooler's optional outcome entry (kvt/job_outcome.h); null when it has none.
  DrvSplJobOutcomeEntry outcomeEntry = nullptr;
  DrvSplDocumentNameEntry documentNameEntry = nullptr;  // optional too: names a file job
  // Why opening the job failed, in plain words (one line), and the notice it raised (0: none);
  // set by the opening.
  std::string openFailure;
  std::uint16_t openNotice = 0;
  std::string spoolFolder;    // folder of the job record, ending in a separator
  std::string jobRecordPath;  // at most 259 characters
  // The spool folder held in use (platform/folder_use.h) from the opening to the release.
  plat::Handle spoolFolderUse = plat::kNoHandle;
  std::string jobId;          // at most 11 characters
  // From the job record, for the status table: the document name, and the printer or file.
  std::string documentName;
  std::string destination;
  std::uint32_t outputKind = 0;
  std::atomic<std::uint32_t> flags{0};
};

// A ReplayJob whose flags carry the released mark is no longer touched by its worker.
inline bool CarriesReleasedMark(std::uint32_t flags) { return (flags & ~0x2u) != 0; }

}  // namespace kvt::replay
