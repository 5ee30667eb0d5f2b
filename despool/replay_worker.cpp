// The index replay worker. It waits for the caller's thread to append complete sheets (the
// append sets `indexAppended`; the poll period bounds the wait), maps the index under
// indexLock, replays the records written since its last pass and, at the end-of-document
// record, closes the job's output. Records are found by the index grammar only.
#include "despool/replay_worker.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/error_notice.h"
#include "despool/end_of_document.h"
#include "despool/hooks.h"
#include "despool/job_progress.h"
#include "despool/outcome.h"
#include "despool/page_index_records.h"
#include "despool/spool_files.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/thread.h"

namespace kvt {
namespace {

using Kind = IndexRecord::Kind;

std::atomic<std::uint32_t> pollPeriodMs{kWorkerPollMs};

bool HasFile(plat::Handle file) { return file != plat::kNoHandle && file != plat::kInvalidHandle; }

// Where the complete records end: the offset of the last end of sheet (a collated-copies
// record's closing byte included) or end of document at or after `from`.
struct CompleteEnd {
  bool found = false;
  std::size_t last = 0;
  bool damaged = false;  // a record after `last` does not fit the grammar
};

CompleteEnd FindCompleteEnd(std::span<const unsigned char> records, std::size_t from) {
  CompleteEnd end;
  for (std::size_t at = from; at < records.size();) {
    const IndexRecord record = ReadIndexRecord(records, at);
    switch (record.kind) {
      case Kind::Truncated:
        return end;  // still being written
      case Kind::Damaged:
        end.damaged = true;
        return end;
      case Kind::EndOfDocument:
        end.found = true;
        end.last = at;
        return end;  // nothing follows it
      case Kind::EndOfSheet:
      case Kind::CollatedCopies:
        end.found = true;
        end.last = at + record.size - 1;
        break;
      case Kind::Page:
        break;
    }
    at += record.size;
  }
  return end;
}

// The index mapped read-only for one pass. indexLock is held only while the complete records
// are found: bytes before the last end of sheet never change again, so they are replayed
// without it, and the caller's thread can append (and arrange its open sheet) while a module
// or the output takes its time.
class MappedIndex {
 public:
  explicit MappedIndex(DespoolJob& job) : job_(job) {}
  ~MappedIndex() {
    UnmapSignedView(records_);
    if (mapping_ != plat::kNoHandle) plat::CloseHandle(mapping_);
  }
  MappedIndex(const MappedIndex&) = delete;
  MappedIndex& operator=(const MappedIndex&) = delete;

  // The record bytes that the caller's thread has published (indexSize) and the file holds,
  // and where the complete ones among them end, from `from` on.
  bool Map(std::size_t from, std::span<const unsigned char>* records, CompleteEnd* end) {
    job_.indexLock.Enter();
    const bool mapped = MapLocked(records);
    if (mapped) *end = FindCompleteEnd(*records, from);
    job_.indexLock.Leave();
    return mapped;
  }

 private:
  bool MapLocked(std::span<const unsigned char>* records) {
    std::uint64_t fileSize = 0;
    if (!plat::FileSize(job_.indexFile, &fileSize) || fileSize <= kSignatureSize) return false;
    mapping_ = MapSignedFile(job_.indexFile, plat::kPageReadOnly);
    if (mapping_ == plat::kNoHandle) return false;
    records_ = MapSignedView(mapping_, plat::kMapRead);
    if (records_ == nullptr) return false;
    const std::uint64_t size =
        std::min<std::uint64_t>(job_.indexSize.load(), fileSize - kSignatureSize);
    *records = {static_cast<const unsigned char*>(records_), static_cast<std::size_t>(size)};
    return true;
  }

  DespoolJob& job_;
  plat::Handle mapping_ = plat::kNoHandle;
  void* records_ = nullptr;
};

ReplayEnd EndOf(EmitResult result) {
  switch (result) {
    case EmitResult::Emitted:
      return ReplayEnd::More;
    case EmitResult::Refused:  // the reason is in the job's outcome already
      return ReplayEnd::FailedWithNotice;
    case EmitResult::OutputFailed:
      return ReplayEnd::OutputFailed;
    case EmitResult::StopRequested:
      return ReplayEnd::StopRequested;
    case EmitResult::Failed:
      break;
  }
  return ReplayEnd::FailedWithNotice;
}

void CloseSettings(DespoolJob& job) {
  if (job.jobControlHandle == 0) return;
  job.jcCloseSettings(job.jobControlHandle);
  job.jobControlHandle = 0;
}

// The collated copies: the whole index before the record at `copiesAt` is replayed `count`
// more times, each copy starting with a reload of its first page's settings.
ReplayEnd ReplayCopies(DespoolJob& job, EmissionState& state,
                       std::span<const unsigned char> records, std::size_t copiesAt,
                       std::uint32_t count) {
  // More than the despooler ever asks for can only come from a damaged index.
  if (count >= kMaxCopies) return ReplayEnd::FailedWithNotice;
  for (std::uint32_t copy = 1; copy <= count; ++copy) {
    const std::uint32_t remaining = count - copy;
    state.settingsName[0] = '\0';
    for (std::size_t at = 0; at < copiesAt;) {
      if (job.StopAsked()) return ReplayEnd::StopRequested;
      const IndexRecord record = ReadIndexRecord(records, at);
      if (record.kind == Kind::EndOfSheet) {
        ++at;
        continue;
      }
      if (record.kind != Kind::Page) return ReplayEnd::FailedWithNotice;
      state.cursor = at;
      const ReplayEnd end = EndOf(EmitSheet(job, state, true, remaining));
      if (end != ReplayEnd::More) return end;
      at = state.cursor + 1;
    }
    SetProgress(job, &JobProgress::copiesDone, copy + 1);
  }
  return ReplayEnd::More;
}

// The end-of-document record: the last settings are closed and their piece, kept for the
// collated copies, is deleted.
void ReplayEndOfDocument(DespoolJob& job, const EmissionState& state) {
  CloseSettings(job);
  char path[plat::kMaxPath];
  if (state.settingsName[0] != '\0' &&
      JoinPath(path, sizeof path, job.spoolFolder, state.settingsName)) {
    DeleteSpoolFile(job, path);
  }
}

ReplayEnd ReplayComplete(DespoolJob& job, EmissionState& state,
                         std::span<const unsigned char> records, std::size_t* processed) {
  const CompleteEnd end = FindCompleteEnd(records, *processed);
  if (!end.found) return end.damaged ? ReplayEnd::FailedWithNotice : ReplayEnd::More;
  const auto complete = records.first(end.last + 1);
  state.records = complete.data();
  state.lastComplete = end.last;

  for (std::size_t cursor = *processed; cursor <= end.last;) {
    const IndexRecord record = ReadIndexRecord(complete, cursor);
    switch (record.kind) {
      case Kind::Page: {
        state.cursor = cursor;
        const ReplayEnd sheet = EndOf(EmitSheet(job, state, true, 1));
        if (sheet != ReplayEnd::More) return sheet;
        cursor = state.cursor;  // on the sheet's 255
        break;
      }
      case Kind::EndOfSheet:
        ++cursor;
        break;
      case Kind::CollatedCopies: {
        SetProgress(job, &JobProgress::copiesDone, 1);
        const ReplayEnd copies = ReplayCopies(job, state, complete, cursor, record.count);
        if (copies != ReplayEnd::More) return copies;
        cursor += record.size;
        break;
      }
      case Kind::EndOfDocument:
        ReplayEndOfDocument(job, state);
        if (const JobProgress* shared = job.progress.load()) {
          SetProgress(job, &JobProgress::copiesDone, LoadWord(shared->copies));
        }
        *processed = cursor + 1;
        return ReplayEnd::Done;
      case Kind::Damaged:
      case Kind::Truncated:
        return ReplayEnd::FailedWithNotice;
    }
    *processed = cursor;
    if (job.HasFlag(JobFlag::Stopped)) return ReplayEnd::Done;
    if (job.StopAsked()) return ReplayEnd::StopRequested;
  }
  return end.damaged ? ReplayEnd::FailedWithNotice : ReplayEnd::More;
}

// One look at the index: the complete records written since the last pass.
ReplayEnd ReplayPass(DespoolJob& job, EmissionState& state, std::size_t* processed) {
  MappedIndex index(job);
  std::span<const unsigned char> records;
  CompleteEnd end;
  if (!index.Map(*processed, &records, &end)) return ReplayEnd::FailedWithNotice;
  if (!end.found) return end.damaged ? ReplayEnd::FailedWithNotice : ReplayEnd::More;
  const ReplayEnd replayed = ReplayRecords(job, state, records.first(end.last + 1), processed);
  return replayed == ReplayEnd::More && end.damaged ? ReplayEnd::FailedWithNotice : replayed;
}

// Waits for an append or a stop request, at most the poll period. Meanwhile the worker is not
// busy: a wait for pages is no stall.
void WaitForAppend(DespoolJob& job) {
  job.workerBusy.store(false);
  if (job.indexAppended == plat::kNoHandle ||
      plat::Wait(job.indexAppended, pollPeriodMs.load()) == plat::WaitResult::Failed) {
    plat::SleepMs(kWorkerPollMs);  // no event to wait on: the plain poll
  }
  job.activity.fetch_add(1);
  job.workerBusy.store(true);
}

bool StartChannel(DespoolJob& job) {
  if (job.startOutput == nullptr || job.jcOpenSettings == nullptr ||
      job.jcCloseSettings == nullptr || job.jcPage == nullptr) {
    return false;
  }
  OutputRequest request{};
  request.requestFlags = job.HasFlag(JobFlag::FormOutput) ? OUTPUT_REQUEST_FILE : job.outputMode;
  request.targetHandle = job.outputHandle;
  OutputChannel* channel = nullptr;
  const auto code = static_cast<std::int16_t>(job.startOutput(&request, &channel) & 0xFFFF);
  if (code != OUTPUT_START_OK || channel == nullptr) return false;
  job.outputChannel = channel;
  return true;
}

// The channel's close, its last flush included: a failure means bytes that never reached the
// output, so the job fails with the reason (a failure reported before stays the one named).
void CloseChannel(DespoolJob& job) {
  OutputChannel* channel = job.outputChannel;
  if (channel == nullptr) return;
  job.outputChannel = nullptr;
  const bool wasOpen = (channel->mode & OUTPUT_MODE_OPEN) != 0;
  const WorkerCallMark mark(job, WorkerCall::OutputClose);
  const auto result = static_cast<std::int16_t>(channel->table.outClose(channel) & 0xFFFF);
  if (result == OUTPUT_START_OK) return;
  const plat::Error error = plat::LastError();
  // A failed last flush leaves the channel allocated; the second close releases it.
  if (wasOpen) channel->table.outClose(channel);
  if (!job.HasFlag(JobFlag::Stopped)) {
    FailJobOutput(job, error, 0);
    RaiseJobNotice(job, kNoticeOutputTarget);
  }
}

void RunHook(DespoolJob& job, bool start) {
  const WorkerCallMark mark(job, WorkerCall::JobLanguage);
  try {
    RunJobLanguageHook(job, start);
  } catch (...) {
    // A hook that cannot run leaves the job's output as it is.
  }
}

// The end hook, the channel closed and, with form output, the form file closed.
void EndOutput(DespoolJob& job) {
  RunHook(job, false);
  CloseChannel(job);
  if (job.HasFlag(JobFlag::FormOutput) && HasFile(job.outputHandle)) {
    plat::CloseHandle(job.outputHandle);
    job.outputHandle = plat::kNoHandle;
  }
}

void Finish(DespoolJob& job) {
  const std::uint32_t pagesPerSheet = job.HasFlag(JobFlag::DoubleSheet) ? 2 : 1;
  job.jobDetails.totalPages = job.sheetsEmitted * pagesPerSheet;
  EndOutput(job);
}

// `notice`: the code to raise, 0 for none.
void Fail(DespoolJob& job, std::uint16_t notice) {
  if (notice != 0) {
    FailJobOutcome(job, "a page piece or the page index could not be read");
    RaiseJobNotice(job, notice);
  }
  job.SetFlags(JobFlag::Stopped);
  CloseSettings(job);
  EndOutput(job);
}

void Replay(DespoolJob& job) {
  if (!HasFile(job.indexFile) || job.HasFlag(JobFlag::Stopped) || job.StopAsked()) {
    return;
  }
  // Every byte this thread writes counts as a sign of life for the worker's watch.
  plat::CountThreadWrites(&job.activity);
  plat::CancelThreadOutputWaitsWith(&job.outputWaitsStop);
  job.workerBusy.store(true);
  if (!StartChannel(job)) {  // nothing is printed; the close deletes the pieces
    FailJobOutcome(job, "the output channel could not be opened");
    RaiseJobNotice(job, kNoticeOutputTarget);
    job.SetFlags(JobFlag::Stopped);
    return;
  }
  SetProgress(job, &JobProgress::copies,
              job.HasFlag(JobFlag::Collate) && job.copies > 1 ? std::min(job.copies, kMaxCopies)
                                                              : 1);
  RunHook(job, true);

  EmissionState state;
  std::size_t processed = 0;
  ReplayEnd end = ReplayEnd::More;
  while (end == ReplayEnd::More) {
    if (job.StopAsked()) {
      end = ReplayEnd::StopRequested;
      break;
    }
    if (job.indexSize.load() > processed) {
      try {
        end = ReplayPass(job, state, &processed);
      } catch (...) {
        end = ReplayEnd::FailedWithNotice;  // memory ran short inside a platform call
      }
    }
    if (end == ReplayEnd::More && job.HasFlag(JobFlag::Stopped)) end = ReplayEnd::Done;
    if (end == ReplayEnd::More) WaitForAppend(job);
  }
  if (end == ReplayEnd::Done) {
    Finish(job);
  } else {
    Fail(job, end == ReplayEnd::FailedWithNotice ? kNoticeReplay
              : end == ReplayEnd::OutputFailed   ? kNoticeOutputTarget
                                                 : 0);
  }
}

}  // namespace

ReplayEnd ReplayRecords(DespoolJob& job, EmissionState& state,
                        std::span<const unsigned char> records, std::size_t* processed) {
  const ReplayEnd end = ReplayComplete(job, state, records, processed);
  state.records = nullptr;
  return end;
}

std::uint32_t IndexReplayWorker(void* job) {
  if (job != nullptr) Replay(*static_cast<DespoolJob*>(job));
  plat::CountThreadWrites(nullptr);
  plat::CancelThreadOutputWaitsWith(nullptr);
  return 1;
}

namespace testing {
void SetWorkerPollPeriod(std::uint32_t milliseconds) { pollPeriodMs.store(milliseconds); }
}  // namespace testing

}  // namespace kvt
