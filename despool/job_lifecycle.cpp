// Creating and destroying a despool job. The close never kills the worker: it asks it to stop,
// wakes it and joins it, then deletes what the page indexes still list and releases every file,
// mapping and module the job holds. A worker that does not end within a bound is abandoned
// instead: the job is then left as it is.
#include "despool/job_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/error_notice.h"
#include "despool/capture.h"
#include "despool/daily_erase.h"
#include "despool/hooks.h"
#include "despool/job_info_program.h"
#include "despool/job_information.h"
#include "despool/job_progress.h"
#include "despool/outcome.h"
#include "despool/page_index_records.h"
#include "despool/signed_mapping.h"
#include "despool/spool_files.h"
#include "despool/temp_folder.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/module.h"
#include "platform/output_target.h"
#include "platform/thread.h"

namespace kvt {
namespace {

// Deletes one page piece the index lists, and the settings piece its header names. False when
// the name cannot be joined, the header cannot be read or its settings name is damaged; a piece
// that cannot be opened (printed and deleted already, or held elsewhere) is skipped. Names read
// by the grammar end in their NUL, so their data is a C string.
bool CleanUpPage(DespoolJob& job, std::string_view name) {
  char path[plat::kMaxPath];
  if (!JoinPath(path, sizeof path, job.spoolFolder, name.data())) return false;
  const plat::Handle page = plat::OpenFile(path, plat::kGenericRead, plat::kShareNone,
                                           plat::Disposition::OpenExisting);
  if (page == plat::kInvalidHandle) return true;
  unsigned char header[kPageHeaderSize];
  std::uint32_t done = 0;
  const bool read = plat::ReadFile(page, header, sizeof header, &done) && done == sizeof header;
  plat::CloseHandle(page);
  DeleteSpoolFile(job, path);
  if (!read) return false;

  std::string_view settingsName;
  if (!ReadHeaderName({header + header::kSettingsName, header::kSettingsNameSize},
                      &settingsName)) {
    return false;
  }
  if (settingsName.empty()) return true;
  if (!JoinPath(path, sizeof path, job.spoolFolder, settingsName.data())) return false;
  DeleteSpoolFile(job, path);
  return true;
}

// Walks one index, deletes what it lists and closes it (unless a worker given up may still use
// it); then deletes the index file itself.
void CleanUpAndDelete(DespoolJob& job, plat::Handle* index, char* indexPath, bool closeIndex) {
  if (IsOpenFile(*index)) {
    if (!CleanUpIndex(job, *index)) RaiseJobNotice(job, kNoticeReplay);
  }
  if (closeIndex) CloseFileField(index);
  if (indexPath[0] != '\0') {
    DeleteSpoolFile(job, indexPath);
    indexPath[0] = '\0';
  }
}

constexpr std::uint32_t kWatchSliceMs = 100;
// A cancel takes effect within a second: the worker gets half of it to stop between pages.
constexpr std::int64_t kCancelGraceMs = 500;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The worker looks at the request between sheets and pages and at every wake-up; a wait of its
// own for the output ends within a tenth of a second.
void StopWorker(DespoolJob& job) {
  job.stopRequested.store(true);
  StoreWord(job.outputWaitsStop, 1);
  if (job.indexAppended != plat::kNoHandle) plat::SetEvent(job.indexAppended);
}

// A write that takes nothing fails by itself within the stall limit, with its own reason; a
// worker silent for twice that is stuck elsewhere (in a module, say).
std::int64_t WatchLimitMs() { return 2 * static_cast<std::int64_t>(plat::OutputStallLimitMs()); }

bool CancelRequested(const DespoolJob& job) {
  const JobProgress* record = job.progress.load();
  return record != nullptr && LoadWord(record->cancelRequested) != 0;
}

// The one line that names what stalled, and what to do.
std::string StallReason(const DespoolJob& job) {
  const std::int64_t limitMs = WatchLimitMs();
  const std::string seconds =
      (limitMs % 1000 == 0 ? std::to_string(limitMs / 1000)
                           : std::to_string(limitMs / 1000) + "." +
                                 std::to_string(limitMs % 1000 / 100)) +
      " s";
  const std::string given = "; the job was given up and its worker left running: check the "
                            "driver's modules and the output, or raise KVT_STALL_LIMIT_SECONDS";
  switch (job.workerCall.load()) {
    case WorkerCall::Page:
      return "page " + std::to_string(job.pagesHanded.load()) +
             ": the job-control module made no progress for " + seconds + given;
    case WorkerCall::Settings:
      return "the job-control module made no progress for " + seconds +
             " while it took the page settings" + given;
    case WorkerCall::JobLanguage:
      return "the job-language module made no progress for " + seconds + given;
    case WorkerCall::OutputClose:
      return "the output took none of the job's last bytes for " + seconds + given;
    case WorkerCall::None:
      break;
  }
  return "the despooler's worker made no progress for " + seconds + given;
}

// Leaves the worker running on its own: it keeps every module and file it may use, and its
// counters and cancel word move to the job's own record, so that it never writes into a status
// entry that the server hands to the next job.
void GiveUpWorker(DespoolJob& job, const std::string& reason) {
  job.abandoned = true;
  StopWorker(job);
  StoreWord(job.ownProgress.cancelRequested, 1);
  if (job.progress.load() != nullptr) job.progress.store(&job.ownProgress);
  plat::PinModuleOf(reinterpret_cast<const void*>(&EndWorker));
  FailJobOutcome(job, reason);
  RaiseJobNotice(job, kNoticeReplay);
}

}  // namespace

DespoolJob* StartDoc(plat::Handle outputHandle, std::uint32_t jobId, std::uint32_t modeWord) {
  DespoolJob* job = new (std::nothrow) DespoolJob;
  if (job == nullptr) return nullptr;
  job->outputHandle = outputHandle;
  job->jobId = jobId;
  job->outputMode = modeWord & ~kModeHandOffBit;
  std::memcpy(job->pageHeaderImage, kPieceSignature, kSignatureSize);
  // Automatic reset: each wake-up lets the worker look once; appends meanwhile keep it set.
  job->indexAppended = plat::CreateEvent(nullptr, false, false);
  if (job->indexAppended == plat::kNoHandle) {
    delete job;
    return nullptr;
  }

  ReadJobInfo(*job);
  // The spool folder holds the temp folder until the daily erase is done.
  if (!FindTempFolder(*job)) {
    CloseJob(job);
    return nullptr;
  }
  // The hand-off's parameter file goes into the temp folder; its outcome never fails the job.
  if ((modeWord & kModeHandOffBit) != 0) StartJobInfoProgram(*job);
  RunDailyErase(*job);
  // The first settings piece names the spool folder.
  job->spoolFolder[0] = '\0';
  // The capture switch is the last step: a capture file that cannot be created fails the start.
  if (!ReadCaptureSwitch(*job)) {
    CloseJob(job);
    return nullptr;
  }
  return job;
}

void AbortJob(DespoolJob& job) {
  if (job.HasFlag(JobFlag::FormOutput)) NotifyFormAbort(job);
}

bool EndWorker(DespoolJob& job, bool askToStop) {
  if (job.abandoned) return false;
  if (job.workerThread == plat::kNoHandle) return true;
  if (askToStop) StopWorker(job);
  // No thread can be stopped safely from outside: a worker that makes no progress is left
  // running with everything it may use, and only the caller's side goes on.
  std::int64_t cancelSeenMs = -1;
  for (;;) {
    const plat::WaitResult result = plat::Wait(job.workerThread, kWatchSliceMs);
    if (result == plat::WaitResult::Signalled) break;
    if (result == plat::WaitResult::Failed) {
      RaiseJobNotice(job, kNoticeReplay);
      break;
    }
    if (CancelRequested(job)) {
      if (cancelSeenMs < 0) {
        cancelSeenMs = NowMs();
        StopWorker(job);
      }
      if (NowMs() - cancelSeenMs >= kCancelGraceMs) {
        GiveUpWorker(job, "the job was cancelled while its worker was busy; the worker was left "
                          "running");
        return false;
      }
    } else if (GiveUpStalledWorker(job)) {
      return false;
    }
  }
  plat::CloseHandle(job.workerThread);
  job.workerThread = plat::kNoHandle;
  return true;
}

bool GiveUpStalledWorker(DespoolJob& job) {
  if (job.abandoned || job.workerThread == plat::kNoHandle) return false;
  const std::uint64_t seen = job.activity.load();
  const std::int64_t now = NowMs();
  if (job.watchedSinceMs < 0 || seen != job.watchedActivity || !job.workerBusy.load()) {
    job.watchedActivity = seen;
    job.watchedSinceMs = now;
    return false;
  }
  if (now - job.watchedSinceMs < WatchLimitMs()) return false;
  GiveUpWorker(job, StallReason(job));
  return true;
}

void NoteUntouchedPiece(DespoolJob& job, const char* path) {
  if (path != nullptr && path[0] != '\0') job.untouchedPieces.emplace_back(path);
}

void CloseJob(DespoolJob* job) {
  if (job == nullptr) return;
  // A worker given up keeps the job, its modules and its open files; the files' names go all
  // the same (an open file outlives its name), so that nothing of the job stays in the folder.
  const bool ended = EndWorker(*job, true);
  if (ended) {
    ReleaseModule(job->jobControlLibrary);
    job->jobControlLibrary = nullptr;
    ReleaseModule(job->outputLibrary);
    job->outputLibrary = nullptr;
  }

  CleanUpAndDelete(*job, &job->reverseIndexFile, job->reverseIndexPath, ended);
  CleanUpAndDelete(*job, &job->indexFile, job->indexPath, ended);
  CloseFileField(&job->pageFile);  // the caller's own, never the worker's
  if (job->pagePath[0] != '\0') DeleteSpoolFile(*job, job->pagePath);
  for (const std::string& piece : job->untouchedPieces) DeleteSpoolFile(*job, piece.c_str());
  if (job->settingsPath[0] != '\0') DeleteSpoolFile(*job, job->settingsPath);
  if (!ended) return;

  CloseCaptureFiles(*job);
  // The form file is the despooler's own; a worker that ran has closed it already.
  if (job->HasFlag(JobFlag::FormOutput)) CloseFileField(&job->outputHandle);

  if (job->indexAppended != plat::kNoHandle) plat::CloseHandle(job->indexAppended);
  delete job;
}

bool CleanUpIndex(DespoolJob& job, plat::Handle index) {
  std::uint64_t fileSize = 0;
  if (!plat::FileSize(index, &fileSize)) return false;
  if (fileSize <= kSignatureSize || fileSize > 0xFFFFFFFFull) return true;  // nothing listed
  const SignedMapping mapping(index, false);
  if (!mapping.Mapped()) return false;
  const std::span<const unsigned char> records = mapping.All();
  bool intact = true;
  for (std::size_t offset = 0; offset < records.size();) {
    const IndexRecord record = ReadIndexRecord(records, offset);
    if (record.kind == IndexRecord::Kind::Truncated) {
      intact = false;  // a name or count runs to the end: nothing after it is a record
      break;
    }
    if (record.kind == IndexRecord::Kind::Damaged) intact = false;
    if (record.kind == IndexRecord::Kind::Page && !record.name.empty() &&
        !CleanUpPage(job, record.name)) {
      intact = false;
    }
    offset += record.size;
  }
  return intact;
}

}  // namespace kvt
