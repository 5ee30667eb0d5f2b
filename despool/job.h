// The despooler's per-job record and its flag word. One DespoolJob lives from the start of a
// document to the close of the job; callers hold it as an opaque handle.
//
// Two threads touch a job: the caller's thread (every DrvSpl* entry) and the index replay
// worker. `indexLock` guards the page index between them; `indexSize` only grows and is raised
// after the bytes are written; of `flags` the worker sets only Stopped, and every change is one
// atomic read-modify-write. The worker reads `copies`, `spoolFolder`, `iniPath`,
// `documentSettings`, the job-level linked-file values and the flags that only a settings
// application in full changes without a lock: the caller's thread sets them only before the
// first page is indexed, that is before the worker starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings_piece_layout.h"
#include "kvt/job_status_table.h"
#include "kvt/job_details.h"
#include "kvt/job_outcome.h"
#include "kvt/output_channel.h"
#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace kvt {

// Bits of DespoolJob::flags. A bit not listed here is never set.
struct JobFlag {
  enum : std::uint32_t {
    Stopped = 0x1,              // the replay worker gave up; later input is accepted and dropped
    KeepFiles = 0x2,            // no piece or temporary file of the job is deleted
    Capture = 0x4,              // pieces go to the capture file instead of being despooled
    PageOpen = 0x8,             // a page piece is open between start and end of page
    Collate = 0x10,             // the despooler makes `copies` collated copies itself
    ReverseOrder = 0x20,        // sheets are emitted last sheet first
    FormOutput = 0x2000,        // the job prints into a form file
    InputClosed = 0x4000,       // form output after its first page: later input is ignored
    LinkEnabled = 0x8000,       // pages carry the linked-file flag
    LinkFirstPageOnly = 0x10000,  // only the job's first page carries it
    Arranged = 0x20000,         // the pages of every completed sheet are reordered
    FirstPageSeen = 0x100000,   // the job-level linked-file values have been taken
    DoubleSheet = 0x400000,     // pages per sheet doubled; page count twice the sheets
    SettingsPending = 0x800000,  // changed settings not yet used by a page
    DocumentEnded = 0x1000000,   // DrvSplEndDoc came: no page may start or end after it
  };
};

// File-handle fields hold kNoHandle while closed; kInvalidHandle never stays in a field, but
// both count as closed.
inline bool IsOpenFile(plat::Handle file) {
  return file != plat::kNoHandle && file != plat::kInvalidHandle;
}
// Closes a file-handle field if it is open and leaves it closed.
inline void CloseFileField(plat::Handle* file) {
  if (IsOpenFile(*file)) plat::CloseHandle(*file);
  *file = plat::kNoHandle;
}

// The module call the index replay worker is in, for the line that names what stalled.
enum class WorkerCall : std::uint32_t { None, Page, Settings, JobLanguage, OutputClose };

inline constexpr std::size_t kPageHeaderSize = PAGE_HEADER_SIZE;
inline constexpr std::size_t kLinkBlockSize = 288;

struct DespoolJob {
  plat::Handle outputHandle = plat::kNoHandle;  // the caller's; the form file with form output
  std::uint32_t jobId = 0;
  // Read by the replay worker and the caller's thread; every change is one atomic
  // read-modify-write (SetFlags, ClearFlags) so that neither thread loses the other's bit.
  std::atomic<std::uint32_t> flags{0};
  std::uint32_t copies = 0;         // collated copies the despooler makes; > 1 only with Collate
  std::uint32_t pagesPerSheet = 0;  // 1, 2, 4 or 8 once settings are applied; 0 before
  std::uint16_t arrangement = 0;
  std::uint32_t pagesInSegment = 0;
  std::uint32_t blankPagesAdded = 0;
  std::uint32_t sheetsBefore = 0;
  std::uint32_t sheetsEmitted = 0;  // written by the worker only
  plat::SystemTime submittedTime = {};
  char registryKeyPath[plat::kMaxPath] = {};
  char spoolFolder[plat::kMaxPath] = {};  // without trailing separator; empty until settled
  char iniPath[plat::kMaxPath] = {};      // the driver's INI file; empty until the first settings

  // The job-control module and the output channel library, bound at the first complete page.
  plat::Module jobControlLibrary = nullptr;
  std::uint32_t jobControlHandle = 0;  // 0 while no settings are open
  JobControlOpenSettingsEntry jcOpenSettings = nullptr;
  JobControlCloseSettingsEntry jcCloseSettings = nullptr;
  JobControlOrdinal3Entry jcOrdinal3 = nullptr;
  JobControlPageEntry jcPage = nullptr;
  plat::Module outputLibrary = nullptr;
  OutputChannel* outputChannel = nullptr;  // while the worker runs
  OutputStartPrinterEntry startOutput = nullptr;

  unsigned char currentSettings[kSettingsBodySize] = {};
  unsigned char pageHeaderImage[kPageHeaderSize] = {};
  plat::Handle captureFile = plat::kNoHandle;
  plat::Handle captureIndexFile = plat::kNoHandle;  // the capture's entry list, beside it
  plat::Handle pageFile = plat::kNoHandle;  // the page piece open between start and end of page
  char pagePath[plat::kMaxPath] = {};
  char settingsPath[plat::kMaxPath] = {};
  unsigned char jobLinkBlock[kLinkBlockSize] = {};
  std::uint32_t jobLinkFlag = 0;

  plat::Handle workerThread = plat::kNoHandle;
  plat::Handle indexFile = plat::kNoHandle;
  char indexPath[plat::kMaxPath] = {};
  std::atomic<std::uint32_t> indexSize{0};  // record bytes after the signature; only grows
  plat::Handle reverseIndexFile = plat::kNoHandle;
  char reverseIndexPath[plat::kMaxPath] = {};
  std::uint32_t reverseIndexSize = 0;
  // Record-byte offsets at which the open (not yet closed) sheet of each index begins: just
  // after the last end-of-sheet or end-of-document byte appended. The arrangement of a sheet
  // finds its page records from here, by the index grammar.
  std::uint32_t openSheetStart = 0;
  std::uint32_t reverseOpenSheetStart = 0;

  unsigned char documentSettings[kSettingsBodySize] = {};
  JobDetails jobDetails = {};
  char formFilePath[plat::kMaxPath] = {};
  std::uint32_t formAbortValue = 0;  // nothing sets it; always 0
  std::uint32_t outputMode = 0;      // 1 file, 2 printer
  char driverDirectory[plat::kMaxPath] = {};
  plat::Lock indexLock;

  // The worker's wake-up: set by the caller's thread after every end of sheet or end of
  // document it appends, and by DrvSplClose when it asks the worker to stop. The worker waits
  // on it for at most its poll period. Created by DrvSplStartDoc.
  plat::Handle indexAppended = plat::kNoHandle;
  std::atomic<bool> stopRequested{false};  // DrvSplClose asks a running worker to end
  // Set with a stop request or a cancel: the worker's waits for its output end early.
  std::uint32_t outputWaitsStop = 0;
  // The server's progress record for the job (DrvSplJobProgress), or null: counters the job
  // reports, and the server's cancel request, which the worker takes like a stop request. A
  // worker that is given up is moved to `ownProgress`, so that it never writes into a status
  // entry that the server hands to the next job.
  std::atomic<JobProgress*> progress{nullptr};
  JobProgress ownProgress = {};

  // What the worker's watch looks at (WorkerStalled): `activity` grows with every sheet the
  // worker hands over and every byte its thread writes; `workerBusy` is set while it has
  // records to replay and clear while it waits for more. The watch's own last look is kept by
  // the caller's thread alone.
  std::atomic<std::uint64_t> activity{0};
  std::atomic<bool> workerBusy{false};
  std::atomic<WorkerCall> workerCall{WorkerCall::None};
  std::uint64_t watchedActivity = 0;
  std::int64_t watchedSinceMs = -1;

  // The outcome as reported so far (outcome.h): notices, the first failure, a capture. Both
  // threads report, under outcomeLock. `pagesHanded` counts pages given to the job-control
  // module (worker only), so a failure can name its page.
  // Mutable: a notice is reported from routines that otherwise only read the job.
  mutable plat::Lock outcomeLock;
  mutable JobOutcomeRecord outcome = {};
  std::atomic<std::uint32_t> pagesHanded{0};
  // The worker did not end in time and was left running: nothing it may use is released.
  bool abandoned = false;
  // Pieces handed over while Stopped or InputClosed, which nothing else takes: the close
  // deletes them.
  std::vector<std::string> untouchedPieces;

  // No page has been indexed in the whole job yet.
  bool NoPageIndexed() const { return pagesInSegment == 0 && sheetsBefore == 0; }
  // The modulus of the sheet arithmetic: a page ended before any settings counts a sheet.
  std::uint32_t SheetSize() const { return pagesPerSheet == 0 ? 1 : pagesPerSheet; }

  // Asked to stop: by the close, or by the server's cancel of the job.
  bool StopAsked() const {
    const JobProgress* record = progress.load();
    return stopRequested.load() ||
           (record != nullptr && std::atomic_ref<std::uint32_t>(
                                     const_cast<std::uint32_t&>(record->cancelRequested))
                                         .load(std::memory_order_acquire) != 0);
  }

  bool HasFlag(std::uint32_t flag) const { return (flags.load() & flag) != 0; }
  void SetFlags(std::uint32_t bits) { flags.fetch_or(bits); }
  void ClearFlags(std::uint32_t bits) { flags.fetch_and(~bits); }
  // Clears `clear` and sets `set` in one atomic read-modify-write.
  void ChangeFlags(std::uint32_t clear, std::uint32_t set) {
    std::uint32_t old = flags.load();
    while (!flags.compare_exchange_weak(old, (old & ~clear) | set)) {
    }
  }
};

// Marks the worker as inside a module call for the scope; a returning call is a sign of life.
class WorkerCallMark {
 public:
  WorkerCallMark(DespoolJob& job, WorkerCall call) : job_(job) { job_.workerCall.store(call); }
  ~WorkerCallMark() {
    job_.workerCall.store(WorkerCall::None);
    job_.activity.fetch_add(1);
  }
  WorkerCallMark(const WorkerCallMark&) = delete;
  WorkerCallMark& operator=(const WorkerCallMark&) = delete;

 private:
  DespoolJob& job_;
};

}  // namespace kvt
