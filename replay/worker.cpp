// The job replay worker (see worker.h): opening the job's objects, the replay loop over the
// piece channel, the end of document, and the release that lets the job go.
#include "replay/worker.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error_notice.h"
#include "common/job_outcome.h"
#include "kvt/job_status_table.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folder_use.h"
#include "platform/mapping.h"
#include "platform/output_target.h"
#include "platform/spooler.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "replay/front_end_watch.h"
#include "replay/held_mutex.h"
#include "replay/job_opening.h"
#include "common/object_names.h"
#include "replay/piece_channel.h"
#include "replay/replay_job.h"
#include "replay/shared_block.h"
#include "replay/status_table.h"

namespace kvt::replay {
namespace {

constexpr std::uint32_t kNoticePauseMs = 500;
constexpr int kDrainPasses = 100;
// The longest single wait for the channel mutex: a cancel or a front end gone is seen between.
constexpr std::uint32_t kChannelLockSliceMs = 250;
constexpr const char* kCancelledReason = "the job was cancelled with kvtcancel";

// How dealing with a piece, or ending the document, came out: go on, or stop the replay and
// raise `notice` (0: none) once the job has been let go; `reason` says why in plain words.
struct Step {
  bool stop = false;
  std::uint16_t notice = 0;
  std::string reason;
};
const Step kGoOn{};
Step StopWith(std::uint16_t notice, std::string reason) {
  return Step{true, notice, std::move(reason)};
}

class JobWorker {
 public:
  explicit JobWorker(ReplayJob& job) : job_(job), context_(*job.context) {}

  void Run() {
    const bool objectsOpen = OpenJobObjects();
    plat::SetEvent(context_.startupGate);
    slot_.Adopt(context_.statusTable, job_.statusSlot);
    // A cancel ends this thread's waits for the output too (a FIFO's reader, say).
    plat::CancelThreadOutputWaitsWith(slot_.CancelWord());
    if (!objectsOpen) {
      Fail("the job's shared objects could not be opened");
      ReleaseRecord();
      return;
    }
    if (context_.statusTable != nullptr && job_.statusSlot < 0) {
      Fail("the replay server holds " + std::to_string(JOB_STATUS_SLOTS) +
           " jobs already; submit this one again once some of them have ended");
      ReleaseRecord();
      return;
    }
    // The intake makes it; a worker started on its own makes its own.
    if (job_.wake == plat::kNoHandle) job_.wake = plat::CreateEvent(nullptr, false, false);
    if (job_.wake == plat::kNoHandle) {
      Fail("the server could not take the job");
      ReleaseRecord();
      return;
    }
    Step outcome = kGoOn;
    if (WaitForWorkerSlot()) {
      slot_.SetState(JOB_STATE_OPENING);
      outcome = ReplayLoop();
      Cancelled();  // a cancel that ended a wait of the job's is told as a cancel
      slot_.SetState(JOB_STATE_ENDING);
      context_.workerSlots.Give();
    }
    if (outcome.stop) {
      if (job_.openNotice != 0) serverNotices_.push_back(job_.openNotice);
      if (outcome.notice != 0) serverNotices_.push_back(outcome.notice);
      Fail(outcome.reason);
    } else if (!endSeen_ && !aborted_) {
      Fail("the server let the job go before its end (it was shutting down)");
    }
    ReleaseRecord();
    // The record is no longer ours: only this object's own state is used from here on.
    if (outcome.notice != 0) {
      ErrorNotice(iniPath_.c_str(), outcome.notice);
      plat::SleepMs(kNoticePauseMs);
    }
  }

 private:
  std::span<unsigned char> Channel() const { return {job_.channelView, kSharedBlockSize}; }

  bool OpenJobObjects() {
    const std::string& id = job_.jobId;
    // Opened by the intake as it took the id, when it could.
    if (job_.finishedOpeningEvent == plat::kNoHandle) {
      job_.finishedOpeningEvent = plat::OpenEvent((kFinishedOpeningBase + id).c_str());
    }
    if (job_.finishedOpeningEvent == plat::kNoHandle) return false;

    job_.channelMapping = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite,
                                                  kSharedBlockSize,
                                                  (kPieceChannelBase + id).c_str());
    if (job_.channelMapping == plat::kNoHandle) return false;
    // Exactly the block's size: a smaller block made by someone else is refused here. The
    // handle stays open until the release, so the block keeps its name (front_end_watch.h).
    job_.channelView = static_cast<unsigned char*>(
        plat::MapViewOfFile(job_.channelMapping, plat::kMapAllAccess, 0, kSharedBlockSize));
    if (job_.channelView == nullptr) return false;
    // A record left in the block from before is not this job's.
    ClearOutcome(Channel());

    job_.pieceEvent = plat::CreateEvent((kPieceEventBase + id).c_str(), true, false);
    job_.channelMutex = plat::CreateMutex((kChannelMutexBase + id).c_str(), false);
    job_.bannerEvent = plat::CreateEvent((kBannerEventBase + id).c_str(), false, false);
    if (job_.pieceEvent == plat::kNoHandle || job_.channelMutex == plat::kNoHandle ||
        job_.bannerEvent == plat::kNoHandle) {
      return false;
    }

    job_.despooler = nullptr;
    job_.entries = DespoolerEntries{};

    // The batch lies behind the path as it stands now, even when the path is refused below.
    const std::optional<std::string> recordPath = ReadRecordPath(Channel());
    if (!recordPath) return false;
    pathLength_ = recordPath->size();
    // A record path without a folder gives no spool folder: nothing could be found or deleted
    // safely, so such a job is not taken (and nothing is deleted on its account).
    const std::string spoolFolder = SpoolFolderOf(*recordPath);
    if (spoolFolder.empty()) return false;
    job_.jobRecordPath = *recordPath;
    job_.spoolFolder = spoolFolder;
    // Its files there are the job's until the end, also should its front end die: no sweep
    // takes a folder in use.
    job_.spoolFolderUse = plat::UseFolder(spoolFolder.c_str());
    return true;
  }

  // Dead front ends are found on the piece wait's time-outs: a job that nobody else holds any
  // more is let go as after an abort.
  void WatchFrontEnd() {
    if (!FrontEndIsThere(job_.channelMapping, job_.finishedOpeningEvent)) {
      aborted_ = true;
      cancelReason_ = "the job's front end went away";
    }
  }

  // Waits in the queue for one of the worker slots; false when the job stops waiting instead
  // (cancelled, its front end gone, the server ending).
  bool WaitForWorkerSlot() {
    WorkerSlots& slots = context_.workerSlots;
    slots.Join(job_.ticket, job_.wake);
    if (slots.TryTake(job_.ticket)) return true;
    // A job that waits shows what it is meanwhile.
    if (ReadJobTexts(job_)) slot_.SetJobTexts(job_.documentName, job_.destination);
    while (!slots.TryTake(job_.ticket)) {
      if (context_.running.load() == 0 || Cancelled() || aborted_) {
        slots.Leave(job_.ticket);
        return false;
      }
      const plat::WaitResult result = plat::Wait(job_.wake, context_.pieceWaitMs);
      if (result == plat::WaitResult::Failed) {
        slots.Leave(job_.ticket);
        Fail("the server could not take the job");
        return false;
      }
      if (result == plat::WaitResult::TimedOut) WatchFrontEnd();
    }
    return true;
  }

  // The front end holds the channel mutex only while it lists a batch; a wait for it still
  // looks at a cancel and the front end in between, and gives up after the stall limit.
  std::optional<Step> LockChannel() {
    for (std::uint64_t waitedMs = 0;; waitedMs += kChannelLockSliceMs) {
      const plat::WaitResult locked = plat::Wait(job_.channelMutex, kChannelLockSliceMs);
      if (locked == plat::WaitResult::Signalled || locked == plat::WaitResult::Abandoned) {
        return std::nullopt;
      }
      if (locked != plat::WaitResult::TimedOut) {
        return StopWith(0, "the job's piece list could not be locked");
      }
      if (Cancelled()) return kGoOn;
      WatchFrontEnd();
      if (aborted_) return kGoOn;
      if (waitedMs >= plat::OutputStallLimitMs()) {
        return StopWith(0, "the job's front end kept its piece list locked for " +
                               std::to_string(waitedMs / 1000) + " s; submit the job again");
      }
    }
  }

  // A cancelled job is let go as an abort lets it go (see CloseDespoolJob).
  bool Cancelled() {
    if (!cancelled_ && slot_.CancelRequested()) {
      cancelled_ = true;
      aborted_ = true;
      cancelReason_ = kCancelledReason;
    }
    return cancelled_;
  }

  Step ReplayLoop() {
    while (context_.running.load() != 0 && !endSeen_ && !aborted_ && !Cancelled()) {
      plat::WaitResult result = plat::Wait(job_.pieceEvent, context_.pieceWaitMs);
      if (result == plat::WaitResult::TimedOut) {
        WatchFrontEnd();
        continue;
      }
      if (result != plat::WaitResult::Signalled) return kGoOn;
      for (;;) {
        plat::ResetEvent(job_.pieceEvent);
        if (const std::optional<Step> notLocked = LockChannel()) return *notLocked;
        TakeBatch();
        plat::ReleaseMutex(job_.channelMutex);

        while (!pending_.empty() && !aborted_) {
          if (Cancelled()) return kGoOn;
          const std::string name = std::move(pending_.front());
          pending_.pop_front();
          const Step step = DealWithPiece(name);
          if (step.stop) return step;
        }
        // An abort lets the job go without an end of document, even when END came with it.
        if (Cancelled()) return kGoOn;
        if (endSeen_ && opened_ && !aborted_) {
          const Step step = EndOfDocument();
          if (step.stop) return step;
        }

        // Nothing can follow END or an abort, and the loop would end whatever another wait for
        // the piece event gave: the job is let go at once.
        if (endSeen_ || aborted_) break;

        result = plat::Wait(job_.pieceEvent, context_.pieceWaitMs);
        if (result == plat::WaitResult::Signalled) continue;
        if (result == plat::WaitResult::TimedOut) WatchFrontEnd();
        break;
      }
    }
    return kGoOn;
  }

  void TakeBatch() {
    PieceBatch batch = ReadPieceBatch(Channel(), *pathLength_);
    endSeen_ = batch.endSeen;
    for (std::string& name : batch.names) pending_.push_back(std::move(name));
    // After END the front end writes nothing more, and the list is left as it is.
    if (!endSeen_) ZeroPieceBatch(Channel(), *pathLength_, batch.takenEnd);
  }

  Step DealWithPiece(const std::string& name) {
    ++pieceCounter_;
    slot_.CountPiece();
    const PieceName piece = ParsePieceName(name, job_.spoolFolder);
    if (piece.path.empty()) return UnknownPiece();

    if (piece.tag == PieceTag::Settings || pieceCounter_ == 1) {
      settingsPath_ = piece.path;
    } else if (piece.tag == PieceTag::Replacement) {
      if (!opened_) {
        DeleteFile(settingsPath_);
        if (!OpenJob(job_, piece.path, &iniPath_)) {
          DeleteFile(piece.path);
          return StopWith(0, job_.openFailure);
        }
        JobOpened();
        settingsPath_ = piece.path;
      } else if (job_.entries.setDevmode(job_.despoolJob, piece.path.c_str(),
                                         kReplacementSettings) == 0) {
        DeleteFile(piece.path);
        return StopWith(kNoticeOutputTarget, "the despooler refused the replacement settings");
      }
    } else if (piece.tag == PieceTag::Abort) {
      aborted_ = true;
      cancelReason_ = "the job was cancelled by its front end";
    } else if (piece.tag == PieceTag::Page) {
      if (!opened_) {
        if (!OpenJob(job_, settingsPath_, &iniPath_)) {
          DeleteFile(settingsPath_);
          DeleteFile(piece.path);
          return StopWith(0, job_.openFailure);
        }
        JobOpened();
      }
      ++pagesGiven_;
      if (job_.entries.startPage(job_.despoolJob, piece.path.c_str()) == 0 ||
          job_.entries.endPage(job_.despoolJob) == 0) {
        return StopWith(kNoticeOutputTarget,
                        "page " + std::to_string(pagesGiven_) + ": the despooler refused it");
      }
      slot_.CountIndexedPage();
    } else {
      return UnknownPiece();
    }
    plat::SetEvent(job_.finishedOpeningEvent);
    return kGoOn;
  }

  // Before the job is opened its INI path is unknown; the settings piece already taken names
  // it, so the notice still reaches the driver's message program when that piece is readable.
  Step UnknownPiece() {
    if (iniPath_.empty() && !settingsPath_.empty()) {
      iniPath_ = IniPathOfSettingsPiece(settingsPath_);
    }
    return StopWith(kNoticeReplay, "the front end listed a piece of an unknown kind");
  }

  void SetOwnPriority(plat::ThreadPriority priority) {
    const plat::Handle thread = job_.thread.load();
    if (thread != plat::kNoHandle) plat::SetThreadPriority(thread, priority);
  }

  void JobOpened() {
    opened_ = true;
    slot_.SetJobTexts(job_.documentName, job_.destination);
    slot_.HandProgressTo(job_.despooler, job_.despoolJob);
    slot_.SetState(JOB_STATE_RECEIVING);
  }

  // Ends the despool job where the replay left it open: after a cancel, as an abort does
  // (DrvSplAbort, then the close, which stops the despooler's worker between pages and deletes
  // the pieces its indexes list).
  void CloseDespoolJob() {
    if (job_.despoolJob == nullptr) return;
    if (Cancelled()) job_.entries.abort(job_.despoolJob);
    job_.entries.close(job_.despoolJob);
    job_.despoolJob = nullptr;
  }

  // The despooler's end of document waits until the job has printed (or its worker was given
  // up): no lock that another job's end needs is held meanwhile.
  Step EndOfDocument() {
    slot_.SetState(JOB_STATE_PRINTING);
    SetOwnPriority(plat::ThreadPriority::TimeCritical);
    job_.entries.endDoc(job_.despoolJob);
    SetOwnPriority(plat::ThreadPriority::BelowNormal);
    slot_.SetState(JOB_STATE_ENDING);

    // A cancel while the despooler printed the rest discards the document (see ComposeOutcome).
    TakeDespoolerOutcome();
    CloseDespoolJob();

    if (job_.outputHandle == plat::kNoHandle || abandoned_) return kGoOn;
    // Only a document that every page reached is kept; any other is discarded, so that no
    // output looks complete unless it is.
    const bool printed = ComposeOutcome().kind == JOB_OUTCOME_PRINTED;
    if (job_.outputKind == kOutputPrinter) {
      HeldMutex spool(context_.spoolMutex);
      if (!printed) {
        // Closing a printer with its document open discards the document.
        plat::ClosePrinter(job_.outputHandle);
        job_.outputHandle = plat::kNoHandle;
        return kGoOn;
      }
      // A document that did not end keeps its handle, which the release closes.
      if (!plat::EndDocPrinter(job_.outputHandle)) {
        if (plat::LastError() == plat::Error::Cancelled) {
          aborted_ = true;
          cancelReason_ = "the spooler cancelled the job";
          return kGoOn;
        }
        return StopWith(kNoticeReplay, std::string("the spooler did not accept the document (") +
                                           plat::ErrorText(plat::LastError()) + ")");
      }
      const bool closed = plat::ClosePrinter(job_.outputHandle);
      job_.outputHandle = plat::kNoHandle;
      if (!closed) return StopWith(kNoticeReplay, "the printer could not be closed");
      if (job_.flags.load() & kJobSetBanner) plat::SetEvent(job_.bannerEvent);
    } else {
      const bool kept = plat::CloseOutputTarget(job_.outputHandle, printed);
      job_.outputHandle = plat::kNoHandle;
      if (printed && !kept) {
        return StopWith(kNoticeOutputTarget, "the output " + job_.destination +
                                                  " could not be put in place (" +
                                                  plat::ErrorText(plat::LastError()) + ")");
      }
    }
    return kGoOn;
  }

  // Asks the despooler how the job went, once, while the job is still open.
  void TakeDespoolerOutcome() {
    if (despoolerOutcome_ || job_.despoolJob == nullptr || job_.outcomeEntry == nullptr) return;
    JobOutcomeRecord record{};
    if (job_.outcomeEntry(job_.despoolJob, &record) == 0) return;
    abandoned_ = (record.flags & JOB_OUTCOME_FLAG_ABANDONED) != 0;
    despoolerOutcome_ = record;
  }

  void Fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    failure_ = reason.empty() ? "the job failed" : reason;
  }

  // The job's outcome from what the despooler reported and what the server saw itself: a
  // cancel first, then the despooler's own failure (it knows the page and the cause), then the
  // server's; otherwise what the despooler says, or printed when it has no outcome entry.
  JobOutcomeRecord ComposeOutcome() const {
    JobOutcomeRecord record =
        despoolerOutcome_ ? *despoolerOutcome_ : MakeOutcome(JOB_OUTCOME_PRINTED, "");
    record.magic = JOB_OUTCOME_MAGIC;
    record.version = JOB_OUTCOME_VERSION;
    for (const std::uint16_t notice : serverNotices_) AddOutcomeNotice(record, notice);
    if (aborted_) {
      record.kind = JOB_OUTCOME_CANCELLED;
      SetOutcomeReason(record, cancelReason_.empty() ? "the job was cancelled" : cancelReason_);
    } else if (failed_ && record.kind != JOB_OUTCOME_FAILED) {
      record.kind = JOB_OUTCOME_FAILED;
      SetOutcomeReason(record, failure_);
    }
    return record;
  }

  static void DeleteFile(const std::string& path) {
    if (!path.empty()) plat::DeleteFile(path.c_str());
  }

  // A listed piece the job will not hand over: its front end is told, and its file (only
  // ever one inside the spool folder) goes.
  void DropPiece(const std::string& name) {
    plat::SetEvent(job_.finishedOpeningEvent);
    const PieceName piece = ParsePieceName(name, job_.spoolFolder);
    if (!job_.spoolFolder.empty()) DeleteFile(piece.path);
  }

  // Pieces the front end listed after the last batch taken are let go too. The list is not
  // zeroed, so a name still there is dropped again in the next pass.
  void DrainChannel() {
    for (int pass = 0; pass < kDrainPasses; ++pass) {
      const PieceBatch batch = ReadPieceBatch(Channel(), *pathLength_);
      // Cut to the path's own bytes, so that the batch behind a short path stays as it is.
      WriteLetGoMark(Channel(), *pathLength_ + 1);
      for (const std::string& name : batch.names) DropPiece(name);
      if (batch.endSeen) break;
    }
  }

  void ReleaseRecord() {
    // The despooler's word is needed before the front end is told; asking it also ends the
    // worker of a job given up (within the close's bound).
    TakeDespoolerOutcome();
    // Before the first "ERROR" (the drain below writes it too): a front end that sees the mark
    // finds the outcome beside it.
    if (job_.channelView != nullptr) WriteOutcome(Channel(), ComposeOutcome());
    DeleteFile(job_.jobRecordPath);
    if (!endSeen_ && job_.channelView != nullptr && pathLength_) DrainChannel();
    for (const std::string& name : pending_) DropPiece(name);
    pending_.clear();
    // A settings piece that no despool job ever took would otherwise stay behind.
    if (!opened_) DeleteFile(settingsPath_);

    CloseIfOpen(job_.channelMutex);
    CloseIfOpen(job_.pieceEvent);
    if (job_.channelView != nullptr) {
      WriteLetGoMark(Channel(), kSharedBlockSize);
      plat::UnmapViewOfFile(job_.channelView);
      job_.channelView = nullptr;
    }
    CloseIfOpen(job_.channelMapping);
    CloseIfOpen(job_.bannerEvent);
    if (job_.finishedOpeningEvent != plat::kNoHandle) {
      plat::SetEvent(job_.finishedOpeningEvent);
      CloseIfOpen(job_.finishedOpeningEvent);
    }

    CloseDespoolJob();
    if (job_.despooler != nullptr) {
      plat::UnloadModule(job_.despooler);  // an abandoning despooler has pinned itself
      job_.despooler = nullptr;
    }
    // A worker left running may still write to the output, and read pieces: its output handle
    // and the spool folder's use stay open for good.
    if (abandoned_) job_.outputHandle = plat::kNoHandle;
    if (!abandoned_) CloseIfOpen(job_.spoolFolderUse);
    if (job_.outputHandle != plat::kNoHandle) {
      if (job_.outputKind == kOutputPrinter) {
        HeldMutex spool(context_.spoolMutex);
        plat::ClosePrinter(job_.outputHandle);
      } else {
        plat::CloseHandle(job_.outputHandle);
      }
      job_.outputHandle = plat::kNoHandle;
    }
    // After the despooler's close, which ends its use of the entry's progress; before the mark,
    // after which the server may end and take the table with it.
    plat::CancelThreadOutputWaitsWith(nullptr);
    slot_.Release();
    CloseIfOpen(job_.wake);
    job_.flags.store(kJobReleasedMark);
  }

  static void CloseIfOpen(plat::Handle& handle) {
    if (handle != plat::kNoHandle) plat::CloseHandle(handle);
    handle = plat::kNoHandle;
  }

  ReplayJob& job_;
  WorkerContext& context_;
  std::deque<std::string> pending_;
  bool endSeen_ = false;
  bool aborted_ = false;
  bool opened_ = false;
  bool cancelled_ = false;
  JobSlot slot_;
  std::uint32_t pieceCounter_ = 0;
  std::uint32_t pagesGiven_ = 0;  // pages handed to the despooler
  // What the outcome is made of (ComposeOutcome).
  bool failed_ = false;
  std::string failure_;
  std::string cancelReason_;
  std::vector<std::uint16_t> serverNotices_;
  std::optional<JobOutcomeRecord> despoolerOutcome_;
  bool abandoned_ = false;
  std::string settingsPath_;
  std::string iniPath_;
  std::optional<std::size_t> pathLength_;  // of the record path when the channel was opened
};

}  // namespace

std::uint32_t RunReplayWorker(void* replayJob) {
  JobWorker worker(*static_cast<ReplayJob*>(replayJob));
  worker.Run();
  return 0;
}

}  // namespace kvt::replay
