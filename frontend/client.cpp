// The front-end client: one job through the replay server's named objects.
#include "frontend/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "bridge/bridge_operations.h"
#include "bridge/record_job.h"
#include "common/job_outcome.h"
#include "common/job_record_layout.h"
#include "common/job_status.h"
#include "common/let_go_mark.h"
#include "common/object_names.h"
#include "common/server_settings.h"
#include "frontend/announcement.h"
#include "frontend/server_start.h"
#include "frontend/settings_piece.h"
#include "frontend/spool_sweep.h"
#include "platform/error.h"
#include "platform/file_transfer.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::frontend {
namespace {

constexpr const char* kEndName = "END";

// Both shared blocks are 65,535 bytes; nothing is written past their last byte.
constexpr std::size_t kBlockSize = 0xFFFF;
constexpr std::size_t kCountHeaderSize = 4;  // count byte and three reserved bytes
constexpr int kMaxListed = 127;  // the count is a signed byte
constexpr std::size_t kMaxJobIdLength = 11;

constexpr std::uint32_t kPollMs = 250;
constexpr std::uint32_t kInterruptGraceMs = 3000;  // for the server to let an interrupted job go
constexpr std::uint32_t kAreaLockMs = 10000;
constexpr std::uint32_t kAreaFullRetryMs = 50;
constexpr std::uint32_t kAreaFullRetries = 200;
// How long the client goes on after the server that had its job is gone before it gives the job
// up. The server's hold on the job goes with its process, and it writes "ERROR" before it lets
// go, so the absence is certain at once; the limit is a margin, not a guess.
std::atomic<std::uint32_t> serverSilenceLimitMs{500};
constexpr int kMaxAnnouncements = 4;  // the first and three more after servers that went away


// A handle from the bridge, closed with it.
class BridgeHandle {
 public:
  explicit BridgeHandle(std::uint32_t handle = 0) : handle_(handle) {}
  ~BridgeHandle() {
    if (handle_ != 0) BridgeCloseHandle(handle_);
  }
  BridgeHandle(const BridgeHandle&) = delete;
  BridgeHandle& operator=(const BridgeHandle&) = delete;
  std::uint32_t get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

 private:
  std::uint32_t handle_;
};

// A mapping with its whole view, unmapped and closed together as the bridge pairs them. A
// mapping smaller than the 65,535 bytes of the protocol (made by someone else under the name)
// is refused, so that no walk over the block can leave it.
class MappedBlock {
 public:
  explicit MappedBlock(std::uint32_t mapping) : mapping_(mapping) {
    if (mapping_ == 0) return;
    void* probe = plat::MapViewOfFile(mapping_, plat::kMapRead, 0, kBlockSize);
    if (probe == nullptr) return;
    plat::UnmapViewOfFile(probe);
    view_ = static_cast<std::uint8_t*>(BridgeMapView(mapping_));
  }
  ~MappedBlock() {
    if (mapping_ != 0) BridgeUnmapView(view_, mapping_);
  }
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;
  std::uint8_t* view() const { return view_; }
  explicit operator bool() const { return view_ != nullptr; }

 private:
  std::uint32_t mapping_;
  std::uint8_t* view_ = nullptr;
};

// Holds a mutex through the bridge. An abandoned mutex (its holder died) is released at once and
// counts as not obtained: the bridge reports it as a failed wait, and what it guarded may be
// half-written.
class HeldMutex {
 public:
  HeldMutex(std::uint32_t mutex, std::uint32_t timeoutMs) : mutex_(mutex) {
    held_ = BridgeWait(mutex_, timeoutMs) == 1;
    if (!held_) BridgeReleaseMutex(mutex_);  // owned after an abandonment; harmless otherwise
  }
  ~HeldMutex() {
    if (held_) BridgeReleaseMutex(mutex_);
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  bool held() const { return held_; }

 private:
  std::uint32_t mutex_;
  bool held_ = false;
};

// A result of `outcome` (Finished too, despite the name of the common case).
JobResult Failure(JobOutcome outcome, std::string reason, std::string jobId = {}) {
  JobResult result;
  result.outcome = outcome;
  result.reason = std::move(reason);
  result.jobId = std::move(jobId);
  return result;
}

std::string ErrorSuffix() { return std::string(": ") + plat::ErrorText(plat::LastError()); }

// " the spool folder FOLDER: <cause>", and what to do about it, for a failed write there.
std::string SpoolFolderFailure(plat::Error error, const std::string& folder) {
  std::string text = " the spool folder " + folder + ": " + plat::ErrorText(error);
  if (error == plat::Error::DiskFull) {
    text += "; free space there or choose another spool folder";
  } else if (error == plat::Error::AccessDenied) {
    text += "; make it writable or choose another spool folder";
  }
  return text;
}

bool FileSizeOf(const std::string& path, std::uint64_t* size) {
  plat::Handle file = plat::OpenFile(path.c_str(), plat::kGenericRead,
                                     plat::kShareRead | plat::kShareWrite | plat::kShareDelete,
                                     plat::Disposition::OpenExisting);
  if (file == plat::kInvalidHandle) return false;
  bool known = plat::FileSize(file, size);
  plat::CloseHandle(file);
  return known;
}

// Writes the INI path into the settings piece `path` at byte 72 when it is long enough to
// hold the field.
bool WriteIniPath(const std::string& path, const std::string& iniPath) {
  plat::Handle target = plat::OpenFile(path.c_str(), plat::kGenericRead | plat::kGenericWrite,
                                       plat::kShareNone, plat::Disposition::OpenExisting);
  if (target == plat::kInvalidHandle) return false;
  std::uint64_t size = 0;
  bool ok = plat::FileSize(target, &size);
  if (ok && size >= kSettingsIniPathOffset + kSettingsIniPathSize) {
    std::array<std::uint8_t, kSettingsIniPathSize> field{};
    std::memcpy(field.data(), iniPath.data(), std::min(iniPath.size(), kSettingsIniPathSize - 1));
    std::uint32_t written = 0;
    ok = plat::SeekFile(target, static_cast<std::int64_t>(kSettingsIniPathOffset),
                        plat::SeekFrom::Begin, nullptr) &&
         plat::WriteFile(target, field.data(), static_cast<std::uint32_t>(field.size()), &written) &&
         written == field.size();
  }
  return plat::CloseHandle(target) && ok;
}

// Copies `from` over the existing file `to`, after `headerRoom` zero bytes, in the kernel where
// it can.
bool CopyPiece(const std::string& from, const std::string& to, std::size_t headerRoom) {
  plat::Handle source = plat::OpenFile(from.c_str(), plat::kGenericRead, plat::kShareRead,
                                       plat::Disposition::OpenExisting);
  if (source == plat::kInvalidHandle) return false;
  plat::Handle target = plat::OpenFile(to.c_str(), plat::kGenericWrite, plat::kShareNone,
                                       plat::Disposition::CreateAlways, plat::kAttributeTemporary);
  if (target == plat::kInvalidHandle) {
    plat::CloseHandle(source);
    return false;
  }
  std::uint64_t copied = 0;
  const std::vector<std::uint8_t> room(headerRoom);
  std::uint32_t roomWritten = 0;
  bool ok = headerRoom == 0 ||
            (plat::WriteFile(target, room.data(), static_cast<std::uint32_t>(headerRoom),
                             &roomWritten) &&
             roomWritten == headerRoom);
  ok = ok && plat::CopyFileData(source, target, &copied);
  plat::CloseHandle(source);
  ok = plat::CloseHandle(target) && ok;
  return ok;
}

// The file name part of a path made by GetTempFileName, without ".TMP".
std::string BaseNameOf(const std::string& path) {
  plat::PathParts parts = plat::SplitPath(path);
  return parts.name;
}

enum class Announced { Yes, NoServer, Failed };

// Puts the job id into the announcement area under the protect mutex.
Announced AnnounceJob(const std::string& jobId, std::string* reason) {
  int lockFailures = 0;
  for (std::uint32_t attempt = 0; attempt < kAreaFullRetries; ++attempt) {
    // The area first: opening it never creates anything when no server runs.
    MappedBlock area(BridgeOpenMapping(kAnnouncementAreaName));
    if (!area) {
      *reason = "no replay server runs";
      return Announced::NoServer;
    }
    // A server keeps the settings it was started with: a job of other settings would go to
    // printers, drives or a registry that this client does not mean.
    if (std::optional<std::string> refusal = CheckServerSettings()) {
      *reason = *refusal;
      return Announced::Failed;
    }
    BridgeHandle protect(BridgeCreateMutex(kProtectMutexName));
    if (!protect) {
      *reason = "cannot reach the server's protect mutex" + ErrorSuffix();
      return Announced::Failed;
    }
    bool written = false;
    {
      HeldMutex hold(protect.get(), kAreaLockMs);
      if (!hold.held()) {
        // Once more after an abandoned mutex (released by HeldMutex); a lock kept is fatal.
        if (++lockFailures < 2) continue;
        *reason = "the server's announcement area stays locked";
        return Announced::Failed;
      }
      written = AppendJobId(std::span<std::uint8_t>(area.view(), kBlockSize), jobId);
    }
    if (written) {
      BridgeHandle start(BridgeCreateEvent(kStartEventName));
      if (!start || BridgeSetEvent(start.get()) != 1) {
        *reason = "cannot signal the server's start event" + ErrorSuffix();
        return Announced::Failed;
      }
      return Announced::Yes;
    }
    plat::SleepMs(kAreaFullRetryMs);  // the server empties a full area at its next take
  }
  *reason = "the server's announcement area stays full";
  return Announced::Failed;
}

bool ChannelLetGo(const std::uint8_t* channel) { return HoldsLetGoMark({channel, kBlockSize}); }

// The job's side of the protocol once its objects exist.
class JobRun {
 public:
  JobRun(const JobRequest& request, std::string jobId, std::string recordPath)
      : request_(request), jobId_(std::move(jobId)), recordPath_(std::move(recordPath)) {}

  ~JobRun() {
    // Whatever is left of the job's files is of no use to anyone any more.
    for (const std::string& copy : copies_) plat::DeleteFile(copy.c_str());
    plat::DeleteFile(recordPath_.c_str());
  }

  JobResult Run() {
    std::string reason;
    if (!CreateObjects(&reason)) return Failure(JobOutcome::ObjectsFailed, reason, jobId_);
    Announced announced = AnnounceJob(jobId_, &reason);
    // A server that was there when the job was recorded may have ended since, being idle.
    if (announced == Announced::NoServer && request_.startServer &&
        StartServerAndWaitUntilItServes(&reason)) {
      announced = AnnounceJob(jobId_, &reason);
    }
    if (announced != Announced::Yes) return Failure(JobOutcome::NoServer, reason, jobId_);
    announcements_ = 1;
    if (request_.onAnnounced) request_.onAnnounced(jobId_);
    return FollowJob();
  }

 private:
  bool CreateObjects(std::string* reason) {
    finished_ = std::make_unique<BridgeHandle>(BridgeCreateEvent((kFinishedOpeningBase + jobId_).c_str()));
    channel_ = std::make_unique<MappedBlock>(BridgeCreateMapping((kPieceChannelBase + jobId_).c_str()));
    pieceEvent_ = std::make_unique<BridgeHandle>(BridgeCreateEvent((kPieceEventBase + jobId_).c_str()));
    channelMutex_ =
        std::make_unique<BridgeHandle>(BridgeCreateMutex((kChannelMutexBase + jobId_).c_str()));
    if (!*finished_ || !*channel_ || !*pieceEvent_ || !*channelMutex_) {
      *reason = "cannot create the job's objects" + ErrorSuffix();
      return false;
    }
    // Reserved now so that the job can always be ended or aborted, even on a full disk.
    std::string abortFile;
    std::string checkFile;
    if (!ReserveSpoolName(&abortFile) || !ReserveSpoolName(&checkFile)) {
      *reason = "cannot create files in the spool folder" + ErrorSuffix();
      return false;
    }
    abortName_ = BaseNameOf(abortFile) + TagText(PieceTag::Abort);
    checkName_ = BaseNameOf(checkFile) + TagText(PieceTag::StartSettings);
    std::memcpy(channel_->view(), recordPath_.c_str(), recordPath_.size() + 1);
    listOffset_ = recordPath_.size() + 1;  // the count byte; names start 4 bytes later
    return true;
  }

  // Copies the next piece into the spool folder, outside every lock: a slow or blocking source
  // never holds up the worker. A piece that cannot be copied turns the rest of the job into an
  // abort; the reason is kept for the result.
  void PrepareNextPiece() {
    const PieceFile& piece = request_.pieces[next_];
    std::string name;
    if (PreparePiece(piece, &name)) {
      ready_.push_back({name, piece.tag});
      ++next_;
    } else {
      copyFailure_ = "cannot put piece " + piece.path + " into" +
                     SpoolFolderFailure(plat::LastError(), request_.spoolFolder);
      next_ = request_.pieces.size();
    }
  }

  bool MorePiecesToPrepare() const {
    return next_ < request_.pieces.size() && ready_.size() < request_.batchSize;
  }

  // Lists the ready pieces when the worker has taken the previous batch: the count is written
  // last, then the piece event is set.
  //
  // The end goes in two steps. After the last piece, a batch of its own holds the check piece,
  // a settings piece with no content: a worker takes a batch only once it has dealt with every
  // piece before it, and "SD" after the first piece changes nothing in an opened job. Only when
  // that batch has been taken is END listed. So "ERROR" before END means that the worker gave
  // the job up, and "ERROR" after END a normal end, which the protocol would not tell apart.
  void ListReadyPieces() {
    HeldMutex hold(channelMutex_->get(), kPollMs);
    if (!hold.held()) return;
    std::uint8_t* view = channel_->view();
    if (static_cast<std::int8_t>(view[listOffset_]) >= 1) return;  // not taken yet
    if (checkListed_) checkTaken_ = true;
    if (inFlight_ > 0) {
      delivered_ += std::exchange(inFlight_, 0);
      Report();
    }

    std::size_t offset = listOffset_ + kCountHeaderSize;
    int count = 0;
    auto put = [&](const std::string& name) {
      if (count >= kMaxListed || offset + name.size() + 1 > kBlockSize) return false;
      std::memcpy(view + offset, name.c_str(), name.size() + 1);
      offset += name.size() + 1;
      ++count;
      return true;
    };
    std::size_t taken = 0;
    while (taken < ready_.size() && static_cast<std::size_t>(count) < request_.batchSize &&
           put(ready_[taken].first)) {
      if (ready_[taken].second == PieceTag::Abort) abortSent_ = true;
      ++taken;
    }
    inFlight_ = taken;
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<long>(taken));
    const bool allListed = ready_.empty() && next_ == request_.pieces.size();
    if (allListed && !copyFailure_.empty() && !abortSent_ && put(abortName_)) abortSent_ = true;
    if (allListed && abortSent_) {
      if (put(kEndName)) endSent_ = true;  // the job ends as an abort: no check needed
    } else if (allListed && count == 0) {
      if (!checkListed_) {
        checkListed_ = put(checkName_);
      } else if (checkTaken_ && put(kEndName)) {
        endSent_ = true;
      }
    }
    if (count > 0) {
      view[listOffset_] = static_cast<std::uint8_t>(count);
      BridgeSetEvent(pieceEvent_->get());
    }
  }

  bool PreparePiece(const PieceFile& piece, std::string* name) {
    std::string placed;
    if (!PlacePiece(piece, &placed)) return false;
    *name = BaseNameOf(placed) + TagText(piece.tag);
    return true;
  }

  // Puts the piece in the spool folder under a name of the job's own. A consumed page piece
  // that needs no header room is linked there (a further name of the user's file, which keeps
  // its own until the job has printed); any other piece is copied, with its header room first
  // and, in a settings piece, the INI path written in.
  bool PlacePiece(const PieceFile& piece, std::string* placed) {
    if (request_.consumePieces && piece.tag == PieceTag::Page && !piece.rawPage) {
      if (LinkSpoolName(piece.path, placed)) return true;
      if (plat::LastError() != plat::Error::NotSupported) return false;
    }
    if (!ReserveSpoolName(placed)) return false;
    if (piece.path.empty()) return true;
    const bool settings =
        piece.tag == PieceTag::StartSettings || piece.tag == PieceTag::ReplaceSettings;
    return CopyPiece(piece.path, *placed, piece.rawPage ? kPageHeaderRoom : 0) &&
           (!settings || request_.iniPath.empty() || WriteIniPath(*placed, request_.iniPath));
  }

  // The file `from` under a new name in the spool folder that no other job uses.
  bool LinkSpoolName(const std::string& from, std::string* path) {
    char buffer[plat::kMaxPath] = {};
    if (plat::LinkTempFileName(from.c_str(), request_.spoolFolder.c_str(), "KVP", buffer,
                               sizeof buffer) == 0) {
      return false;
    }
    *path = buffer;
    copies_.push_back(*path);
    return true;
  }

  // A new, empty file in the spool folder whose name no other job uses.
  bool ReserveSpoolName(std::string* path) {
    char buffer[plat::kMaxPath] = {};
    if (plat::GetTempFileName(request_.spoolFolder.c_str(), "KVP", 0, buffer, sizeof buffer) == 0) {
      return false;
    }
    *path = buffer;
    copies_.push_back(*path);
    return true;
  }

  void Report() {
    if (request_.onProgress) request_.onProgress(Progress{delivered_, request_.pieces.size()});
  }

  bool Interrupted() const { return request_.interrupted && request_.interrupted(); }

  // Lists the abort piece and END at once, in place of a batch that the worker has not taken
  // (its pieces are the client's own, removed with the rest), so that the worker lets the job
  // go at its next look even when it has not taken that batch.
  void ListAbortNow() {
    HeldMutex hold(channelMutex_->get(), kInterruptGraceMs);
    if (!hold.held()) return;
    std::uint8_t* view = channel_->view();
    std::size_t offset = listOffset_ + kCountHeaderSize;
    for (const std::string& name : {abortName_, std::string(kEndName)}) {
      std::memcpy(view + offset, name.c_str(), name.size() + 1);
      offset += name.size() + 1;
    }
    view[listOffset_] = 2;
    abortSent_ = endSent_ = true;
    BridgeSetEvent(pieceEvent_->get());
  }

  bool WaitForLetGo(std::uint32_t limitMs) {
    for (std::uint32_t waited = 0; !ChannelLetGo(channel_->view()); waited += kPollMs) {
      if (waited >= limitMs) return false;
      BridgeWait(finished_->get(), kPollMs);
    }
    return true;
  }

  // Ctrl-C, SIGTERM or SIGHUP: the job is cancelled through the server as kvtcancel does, which
  // reaches it wherever it is (waiting for a slot, END listed, its output stalled); a server
  // without its status table takes the abort listed in the protocol. What the line and the
  // exit status say is what the server answers: a job that had printed in full stays printed.
  JobResult AbortOnInterrupt() {
    const bool endWasSent = endSent_ && !abortSent_;
    const bool cancelAsked = SetJobCancelEvent(jobId_) && WakeCancelListener();
    if (!endSent_ && !abortSent_) ListAbortNow();
    if (!WaitForLetGo(kInterruptGraceMs)) {
      return Failure(JobOutcome::Interrupted,
                     std::string("interrupted; the job was ") +
                         (cancelAsked ? "cancelled" : "aborted") +
                         ", but the replay server had not let it go after 3 s (kvtq " + jobId_ +
                         " shows whether it still runs)",
                     jobId_);
    }
    if (const std::optional<JobOutcomeRecord> record =
            ReadOutcome({channel_->view(), kBlockSize})) {
      if (record->kind == JOB_OUTCOME_PRINTED && endWasSent) {
        JobResult result = FromRecord(*record);
        result.interruptedAfterPrinting = true;
        return result;
      }
      if (record->kind == JOB_OUTCOME_FAILED) return FromRecord(*record);
    }
    return Failure(JobOutcome::Interrupted,
                   "interrupted; the job was aborted and nothing was printed", jobId_);
  }

  // The server's word on the job; a record that says printed before END was even listed
  // cannot be right, and counts as a job given up.
  JobResult FromRecord(const JobOutcomeRecord& record) const {
    JobResult result = Failure(JobOutcome::Finished, std::string(OutcomeReason(record)), jobId_);
    const std::size_t listed = std::min<std::size_t>(record.noticeCount, JOB_OUTCOME_NOTICE_SLOTS);
    result.notices.assign(record.notices, record.notices + listed);
    result.noticeCount = record.noticeCount;
    result.failedPage = record.failedPage;
    result.outputFailed = (record.flags & JOB_OUTCOME_FLAG_OUTPUT) != 0;
    switch (record.kind) {
      case JOB_OUTCOME_PRINTED:
        if (endSent_) return result;
        result.outcome = JobOutcome::LetGoEarly;
        result.reason = "the replay server gave the job up before its end";
        return result;
      case JOB_OUTCOME_CANCELLED: result.outcome = JobOutcome::Cancelled; break;
      case JOB_OUTCOME_CAPTURED: result.outcome = JobOutcome::Captured; break;
      default: result.outcome = JobOutcome::Failed; break;
    }
    if (result.reason.empty()) result.reason = "the replay server gave no reason";
    return result;
  }

  enum class JobPlace { WithServer, Waiting, Lost };

  // Where the job is, told by this job's own objects rather than by whether some server runs
  // (another may run for other clients while the one that had this job is gone): a server holds
  // the job's finished-opening event from the moment it takes the id from the area until it
  // lets the job go; before that the id waits in the area. Both are looked at under the protect
  // mutex, under which the server takes ids and opens the event, so a job being taken is never
  // seen in neither place.
  JobPlace Place() {
    const plat::OwnedHandle protect(plat::OpenMutex(kProtectMutexName));
    MappedBlock area(BridgeOpenMapping(kAnnouncementAreaName));
    std::optional<HeldMutex> hold;
    if (protect.Valid()) {
      hold.emplace(protect.get(), kPollMs);
      if (!hold->held()) return JobPlace::Waiting;  // busy or abandoned: look again next time
    }
    bool elsewhere = true;
    if (!plat::IsHeldElsewhere(finished_->get(), &elsewhere) || elsewhere) {
      return JobPlace::WithServer;
    }
    if (area && HoldsJobId({area.view(), kBlockSize}, jobId_)) return JobPlace::Waiting;
    // An area that outlived its server (another client maps it) is joined by the next server,
    // ids and all: the id may still be taken from it.
    if (area && !protect.Valid()) return JobPlace::Waiting;
    return JobPlace::Lost;
  }

  // The server that had the job went away (ended idle, or was killed) without taking it: its id
  // waited in the area or among the server's pending ones. While no batch has been taken and
  // the record still waits, the job is announced again, to a new server started if need be.
  bool AnnounceAgain() {
    if (announcements_ >= kMaxAnnouncements || delivered_ > 0 || checkTaken_) return false;
    {
      HeldMutex hold(channelMutex_->get(), kPollMs);
      if (!hold.held()) return false;
      if (inFlight_ > 0 && static_cast<std::int8_t>(channel_->view()[listOffset_]) < 1) {
        return false;  // a worker took the first batch
      }
    }
    if (!plat::FileExists(recordPath_.c_str())) return false;  // a worker opened the job
    ++announcements_;
    std::string reason;
    if (request_.startServer && !bridge::ServerRuns() && !StartServerAndWaitUntilItServes(&reason)) {
      return false;
    }
    if (AnnounceJob(jobId_, &reason) != Announced::Yes) return false;
    // The listed batch's signal may have been taken by the worker that went away with it: the
    // next worker waits for the piece event before it looks at the channel.
    if (inFlight_ > 0) BridgeSetEvent(pieceEvent_->get());
    return true;
  }

  JobResult FollowJob() {
    std::uint32_t silentMs = 0;
    Report();
    for (;;) {
      if (ChannelLetGo(channel_->view())) break;
      if (Interrupted()) return AbortOnInterrupt();
      if (!endSent_) {
        ListReadyPieces();
        if (MorePiecesToPrepare()) {
          PrepareNextPiece();
          continue;
        }
      }
      if (BridgeWait(finished_->get(), kPollMs) == 1) {
        silentMs = 0;
        continue;
      }
      if (Place() != JobPlace::Lost) {
        silentMs = 0;
        continue;
      }
      // Written before the server lets go of the job.
      if (ChannelLetGo(channel_->view())) break;
      if (AnnounceAgain()) {
        silentMs = 0;
        continue;
      }
      silentMs += kPollMs;
      if (silentMs >= serverSilenceLimitMs.load()) {
        return Failure(JobOutcome::ServerVanished,
                       "the replay server went away without letting the job go", jobId_);
      }
    }
    if (!copyFailure_.empty()) return Failure(JobOutcome::BadRequest, copyFailure_, jobId_);
    if (abortSent_) return Failure(JobOutcome::Aborted, "the job was aborted", jobId_);
    if (const std::optional<JobOutcomeRecord> record =
            ReadOutcome({channel_->view(), kBlockSize})) {
      return FromRecord(*record);
    }
    if (!endSent_) {
      return Failure(JobOutcome::LetGoEarly,
                     "the replay server gave the job up before its end (its error notice says why)",
                     jobId_);
    }
    // Only the record says printed: without it, nothing tells that every page got out.
    return Failure(JobOutcome::Failed,
                   "the replay server let the job go without saying how it ended, so whether "
                   "every page reached the output is not known; look at the output, and submit "
                   "the job again if it is not whole",
                   jobId_);
  }

  const JobRequest& request_;
  std::string jobId_;
  std::string recordPath_;
  std::unique_ptr<BridgeHandle> finished_;
  std::unique_ptr<MappedBlock> channel_;
  std::unique_ptr<BridgeHandle> pieceEvent_;
  std::unique_ptr<BridgeHandle> channelMutex_;
  std::size_t listOffset_ = 0;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;   // pieces of the batch listed and not yet taken
  std::size_t delivered_ = 0;  // pieces of the batches taken
  bool endSent_ = false;
  bool abortSent_ = false;
  int announcements_ = 0;
  std::string abortName_;
  std::string checkName_;  // the check piece before END (see ListReadyPieces)
  bool checkListed_ = false;
  bool checkTaken_ = false;
  std::string copyFailure_;
  std::vector<std::pair<std::string, PieceTag>> ready_;  // copied, not listed yet
  std::vector<std::string> copies_;
};

JobResult CheckRequest(const JobRequest& request) {
  if (request.documentName.size() >= kJobRecordTextSize ||
      request.output.size() >= kJobRecordTextSize ||
      request.printerName.size() >= kJobRecordTextSize ||
      request.fourthText.size() >= kJobRecordTextSize) {
    return Failure(JobOutcome::BadRequest, "a name or the output is longer than 259 characters");
  }
  if (request.iniPath.size() >= kSettingsIniPathSize) {
    return Failure(JobOutcome::BadRequest, "the INI path is longer than 259 characters");
  }
  if (request.spoolFolder.empty()) return Failure(JobOutcome::BadRequest, "no spool folder");
  if (request.batchSize == 0) return Failure(JobOutcome::BadRequest, "batch size 0");
  for (const PieceFile& piece : request.pieces) {
    if (piece.path.empty() && piece.tag != PieceTag::Abort) {
      return Failure(JobOutcome::BadRequest, "a piece without a file");
    }
    if (!piece.path.empty() && !plat::FileExists(piece.path.c_str())) {
      return Failure(JobOutcome::BadRequest, "piece " + piece.path + " not found");
    }
  }
  return CheckSpoolFolder(request.spoolFolder);
}

JobResult RecordJob(const JobRequest& request, std::string* recordPath) {
  char buffer[plat::kMaxPath] = {};
  if (plat::GetTempFileName(request.spoolFolder.c_str(), "KVR", 0, buffer, sizeof buffer) == 0) {
    return Failure(JobOutcome::NotRecorded, "cannot create the job record in" +
                                                SpoolFolderFailure(plat::LastError(),
                                                                   request.spoolFolder));
  }
  *recordPath = buffer;
  const bool serverRan = bridge::ServerRuns();
  if (BridgeRecordJob(request.printerName.c_str(), request.documentName.c_str(),
                      request.output.c_str(), request.fourthText.c_str(), recordPath->c_str(),
                      request.optionWord, request.launchWord) != 1) {
    const plat::Error recordError = plat::LastError();
    std::uint64_t size = 0;
    bool written = FileSizeOf(*recordPath, &size) && size > 0;
    plat::DeleteFile(recordPath->c_str());
    if (!written && bridge::IsPrintToFilePort(request.output.c_str())) {
      return Failure(JobOutcome::NoOutputFile, "no output file was chosen");
    }
    if (!written) {
      return Failure(JobOutcome::NotRecorded, "cannot write the job record in" +
                                                  SpoolFolderFailure(recordError, request.spoolFolder));
    }
    return Failure(JobOutcome::NoServer,
                   "the replay server (" + std::string(bridge::kServerProgram) +
                       " on PATH) did not come up");
  }
  if (!serverRan && !request.startServer && !bridge::ServerRuns()) {
    plat::DeleteFile(recordPath->c_str());
    return Failure(JobOutcome::NoServer, "no replay server runs");
  }
  return JobResult{};
}

// The user's files of a job that printed: they were only linked or copied into the spool
// folder, so that any other outcome leaves them where they were.
void RemoveConsumedPieces(const JobRequest& request, JobResult* result) {
  std::size_t kept = 0;
  for (const PieceFile& piece : request.pieces) {
    if (piece.path.empty() || plat::DeleteFile(piece.path.c_str())) continue;
    const plat::Error error = plat::LastError();
    if (error == plat::Error::NotFound) continue;  // gone already (named twice, say)
    if (kept++ == 0) {
      result->piecesKept = "the consumed piece " + piece.path + " could not be removed (" +
                           plat::ErrorText(error) + ")";
    }
  }
  if (kept == 1) result->piecesKept += "; remove it yourself";
  if (kept > 1) {
    result->piecesKept += " and " + std::to_string(kept - 1) + " more; remove them yourself";
  }
}

std::string Base36(std::uint64_t value, std::size_t digits) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text(digits, '0');
  for (std::size_t i = digits; i-- > 0;) {
    text[i] = kDigits[value % 36];
    value /= 36;
  }
  return text;
}

}  // namespace

// The job record and the pieces wait in the spool folder until the server takes them: a folder
// that someone else can write to would let them be replaced (the record names the file the
// server creates).
JobResult CheckSpoolFolder(const std::string& folder) {
  const std::string named = "the spool folder " + folder;
  switch (plat::MakePrivateFolder(folder.c_str())) {
    case plat::PrivateFolder::Ready: return JobResult{};
    case plat::PrivateFolder::NotAFolder:
      return Failure(JobOutcome::BadRequest, named + " is not a folder");
    case plat::PrivateFolder::SymbolicLink:
      return Failure(JobOutcome::BadRequest, named + " is a symbolic link; give a real folder");
    case plat::PrivateFolder::OtherOwner:
      return Failure(JobOutcome::BadRequest, named + " belongs to another user");
    case plat::PrivateFolder::OpenToOthers:
      return Failure(JobOutcome::BadRequest,
                     named + " may be written by other users (chmod go-w " + folder + ")");
    case plat::PrivateFolder::Failed: break;
  }
  return Failure(JobOutcome::BadRequest, "cannot create " + named + ErrorSuffix());
}

const char* TagText(PieceTag tag) {
  switch (tag) {
    case PieceTag::StartSettings: return "SD";
    case PieceTag::ReplaceSettings: return "RD";
    case PieceTag::Page: return "EP";
    case PieceTag::Abort: return "AD";
  }
  return "";
}

std::optional<PieceTag> TagFromText(const std::string& text) {
  for (PieceTag tag : {PieceTag::StartSettings, PieceTag::ReplaceSettings, PieceTag::Page,
                       PieceTag::Abort}) {
    if (text == TagText(tag)) return tag;
  }
  return std::nullopt;
}

std::string NewJobId() {
  // Random rather than process-based: nothing here knows the process id, and 36^10 ids make a
  // clash with a live job negligible; the probe below rules out the live ones anyway.
  static std::atomic<std::uint64_t> counter{0};
  std::random_device entropy;
  for (;;) {
    std::uint64_t value = (std::uint64_t{entropy()} << 32) ^ entropy() ^ counter.fetch_add(1);
    std::string id = "J" + Base36(value, kMaxJobIdLength - 1);
    std::uint32_t existing = BridgeOpenMapping((kPieceChannelBase + id).c_str());
    if (existing == 0) return id;
    BridgeCloseHandle(existing);
  }
}

void SetServerSilenceLimitMsForTesting(std::uint32_t milliseconds) {
  serverSilenceLimitMs.store(milliseconds);
}

JobResult SubmitJob(const JobRequest& request) {
  try {
    JobResult checked = CheckRequest(request);
    if (!checked.Ok()) return checked;
    // Before the job's first file there; what killed jobs left goes first.
    const SpoolFolderUse spoolFolderUse(request.spoolFolder);
    // Told here in one line, rather than as a server that never comes up.
    if (const std::string problem = plat::ObjectNamespaceProblem(); !problem.empty()) {
      return Failure(JobOutcome::NoServer, problem);
    }
    // Started here rather than by BridgeRecordJob, which would sleep 400 ms before its first
    // look (its contract with legacy front ends).
    std::string reason;
    bool interruptedWait = false;
    if (request.startServer &&
        !StartServerAndWaitUntilItServes(&reason, request.interrupted, &interruptedWait)) {
      return Failure(interruptedWait ? JobOutcome::Interrupted : JobOutcome::NoServer, reason);
    }
    std::string recordPath;
    JobResult recorded = RecordJob(request, &recordPath);
    if (!recorded.Ok()) return recorded;
    if (request.interrupted && request.interrupted()) {
      plat::DeleteFile(recordPath.c_str());
      return Failure(JobOutcome::Interrupted, "interrupted before the job was announced");
    }
    JobResult result = JobRun(request, NewJobId(), recordPath).Run();
    if (result.Ok() && request.consumePieces) RemoveConsumedPieces(request, &result);
    return result;
  } catch (const std::exception& error) {
    return Failure(JobOutcome::ObjectsFailed, std::string("internal failure: ") + error.what());
  } catch (...) {
    return Failure(JobOutcome::ObjectsFailed, "internal failure");
  }
}

}  // namespace kvt::frontend
