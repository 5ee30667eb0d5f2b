// Creating and destroying a despool job. The close never kills the worker: it asks it to stop,
// wakes it and joins it, then deletes what the page indexes still list and releases every file,
// mapping and module the job holds. A worker that does not end within a bound is abandoned
// instead: the job is then left as it is.
#include "despool/job_lifecycle.h"

#include <algorithm>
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

// Walks one index, deletes what it lists and closes it; then deletes the index file itself.
void CleanUpAndDelete(DespoolJob& job, plat::Handle* index, char* indexPath) {
  if (IsOpenFile(*index)) {
    if (!CleanUpIndex(job, *index)) RaiseJobNotice(job, kNoticeReplay);
  }
  CloseFileField(index);
  if (indexPath[0] != '\0') {
    DeleteSpoolFile(job, indexPath);
    indexPath[0] = '\0';
  }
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
  if (askToStop) {
    // The worker looks at the request between sheets and pages and at every wake-up.
    job.stopRequested.store(true);
    if (job.indexAppended != plat::kNoHandle) plat::SetEvent(job.indexAppended);
  }
  // A write that stalls fails within the stall limit, so a worker that takes twice as long is
  // stuck elsewhere (in a module, say). No thread can be stopped safely from outside: it is
  // left running with everything it may use, and only the caller's side goes on.
  const std::uint32_t limitMs = CloseWaitLimitMs();
  const plat::WaitResult result = plat::Wait(job.workerThread, limitMs);
  if (result == plat::WaitResult::TimedOut) {
    job.abandoned = true;
    plat::PinModuleOf(reinterpret_cast<const void*>(&EndWorker));
    FailJobOutcome(job, "the output did not finish within " + std::to_string(limitMs / 1000) +
                            " s; the job was given up and its worker left running");
    RaiseJobNotice(job, kNoticeReplay);
    return false;
  }
  if (result == plat::WaitResult::Failed) RaiseJobNotice(job, kNoticeReplay);
  plat::CloseHandle(job.workerThread);
  job.workerThread = plat::kNoHandle;
  return true;
}

std::uint32_t CloseWaitLimitMs() {
  const std::uint64_t twice = 2ull * plat::OutputStallLimitMs();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(twice, plat::kInfinite - 1));
}

void NoteUntouchedPiece(DespoolJob& job, const char* path) {
  if (path != nullptr && path[0] != '\0') job.untouchedPieces.emplace_back(path);
}

void CloseJob(DespoolJob* job) {
  if (job == nullptr) return;
  // An abandoned worker keeps the job, its modules and its files: they are left as they are.
  if (!EndWorker(*job, true)) return;

  ReleaseModule(job->jobControlLibrary);
  job->jobControlLibrary = nullptr;
  ReleaseModule(job->outputLibrary);
  job->outputLibrary = nullptr;

  CleanUpAndDelete(*job, &job->reverseIndexFile, job->reverseIndexPath);
  CleanUpAndDelete(*job, &job->indexFile, job->indexPath);

  CloseFileField(&job->pageFile);
  if (job->pagePath[0] != '\0') DeleteSpoolFile(*job, job->pagePath);
  for (const std::string& piece : job->untouchedPieces) DeleteSpoolFile(*job, piece.c_str());
  if (job->settingsPath[0] != '\0') DeleteSpoolFile(*job, job->settingsPath);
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
