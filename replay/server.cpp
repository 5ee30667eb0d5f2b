// The replay server's start-up, intake loop and shutdown (see server.h).
#include "replay/server.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "replay/announcement_area.h"
#include "common/object_names.h"
#include "common/server_settings.h"
#include "replay/replay_job.h"
#include "replay/shared_block.h"
#include "replay/status_table.h"
#include "replay/worker.h"
#include "replay/worker_list.h"

namespace kvt::replay {
namespace {

constexpr std::uint32_t kIdleWaitMs = 1200;
constexpr std::uint32_t kFailurePauseMs = 500;

struct IdleShutdownHook {
  void (*action)(void*) = nullptr;
  void* argument = nullptr;
};
IdleShutdownHook idleShutdownHook;

// An id taken from the area, with the job's finished-opening event, opened as the id was taken
// (kNoHandle when it could not be): the job's client sees it held from the moment its id
// leaves the area until its worker lets the job go, and so tells a job the server has from a
// job lost with a server that ended or died.
struct PendingJob {
  std::string id;
  plat::Handle finishedOpening = plat::kNoHandle;
  std::uint32_t ticket = 0;
  int statusSlot = -1;
  plat::Handle wake = plat::kNoHandle;
};

class ReplayServer {
 public:
  ReplayServer() : workers_(context_.running) {}
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  int Run(bool* otherServerRuns) {
    const StartUp started = StartUpObjects();
    if (otherServerRuns != nullptr) *otherServerRuns = started == StartUp::OtherServerRuns;
    int result = 0;
    if (started == StartUp::Serving) result = IntakeLoop() ? 1 : 0;
    if (result == 1 && idleShutdownHook.action != nullptr) {
      idleShutdownHook.action(idleShutdownHook.argument);
    }
    context_.running.store(0);
    workers_.WakeReaper();
    ShutDown();
    if (started == StartUp::FailedWithPause) plat::SleepMs(kFailurePauseMs);
    return result;
  }

 private:
  enum class StartUp { Serving, OtherServerRuns, Failed, FailedWithPause };

  StartUp StartUpObjects() {
    reaper_ = plat::StartThread(&WorkerList::RunReaper, &workers_);
    if (reaper_ == plat::kNoHandle) return StartUp::FailedWithPause;
    plat::SetThreadPriority(reaper_, plat::ThreadPriority::Lowest);

    bool existed = false;
    protectMutex_ = plat::CreateMutex(kProtectMutexName, false, &existed);
    if (protectMutex_ == plat::kNoHandle) return StartUp::FailedWithPause;
    if (existed) return StartUp::OtherServerRuns;
    // The only server of the namespace: the objects of jobs and servers that were killed
    // (held by no live process) would otherwise stay, as their random names never come back.
    plat::RemoveStaleObjects();
    // Before the announcement area, so that a client that finds the area finds them too; a
    // server whose settings no client could check serves nobody.
    settingsBlock_ = PublishServerSettings();
    if (settingsBlock_ == plat::kNoHandle) return StartUp::FailedWithPause;

    area_ = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, kSharedBlockSize,
                                    kAnnouncementAreaName);
    if (area_ == plat::kNoHandle) return StartUp::FailedWithPause;
    // Exactly the block's size: an older, smaller block of that name is refused here.
    areaView_ = static_cast<unsigned char*>(
        plat::MapViewOfFile(area_, plat::kMapAllAccess, 0, kSharedBlockSize));
    if (areaView_ == nullptr) return StartUp::FailedWithPause;

    startEvent_ = plat::CreateEvent(kStartEventName, true, false);
    if (startEvent_ == plat::kNoHandle) return StartUp::FailedWithPause;
    context_.startupGate = plat::CreateEvent(nullptr, true, true);
    if (context_.startupGate == plat::kNoHandle) return StartUp::FailedWithPause;
    context_.spoolMutex = plat::CreateMutex(kSpoolMutexName, false);
    if (context_.spoolMutex == plat::kNoHandle) return StartUp::Failed;
    // The table only shows and cancels jobs: a server that cannot make it prints without it.
    if (statusTable_.Open()) context_.statusTable = &statusTable_;
    return StartUp::Serving;
  }

  // True after an idle shutdown, false after a failure.
  bool IntakeLoop() {
    while (context_.running.load() != 0) {
      plat::WaitResult result = plat::Wait(startEvent_, kIdleWaitMs);
      while (result == plat::WaitResult::Signalled) {
        if (!TakeAnnouncements() || !StartPendingWorkers()) return false;
        result = plat::Wait(startEvent_, kIdleWaitMs);
      }
      if (result == plat::WaitResult::Failed) return false;
      if (workers_.Count() == 0) context_.running.store(0);
    }
    return true;
  }

  bool TakeAnnouncements() {
    plat::ResetEvent(startEvent_);
    // A client holds the mutex only for a bounded append; one that stays (stopped) must not hold
    // up the intake for good: the area is looked at again at the next turn. A client that died
    // holding it leaves the area as it was before its append or after it, both readable.
    const plat::WaitResult locked = plat::Wait(protectMutex_, kIdleWaitMs);
    if (locked == plat::WaitResult::TimedOut) {
      plat::SetEvent(startEvent_);
      return true;
    }
    if (locked != plat::WaitResult::Signalled && locked != plat::WaitResult::Abandoned) return false;
    const std::span<unsigned char> area(areaView_, kSharedBlockSize);
    AnnouncementBatch batch = ReadAnnouncements(area);
    ZeroTaken(area, batch.bytesTaken);
    const std::size_t first = pendingJobs_.size();
    for (std::string& id : batch.ids) {
      const plat::Handle event = plat::OpenEvent((kFinishedOpeningBase + id).c_str());
      pendingJobs_.push_back(PendingJob{std::move(id), event});
    }
    plat::ReleaseMutex(protectMutex_);
    // Every job taken is listed at once, waiting, and can be cancelled from now on.
    for (std::size_t i = first; i < pendingJobs_.size(); ++i) {
      PendingJob& pending = pendingJobs_[i];
      pending.ticket = ++lastTicket_;
      pending.wake = plat::CreateEvent(nullptr, false, false);
      if (pending.wake != plat::kNoHandle) {
        pending.statusSlot = statusTable_.Claim(pending.id, pending.ticket, pending.wake);
      }
    }
    return true;
  }

  bool StartPendingWorkers() {
    while (!pendingJobs_.empty()) {
      if (plat::Wait(context_.startupGate, plat::kInfinite) != plat::WaitResult::Signalled) {
        return false;
      }
      plat::ResetEvent(context_.startupGate);
      auto job = std::unique_ptr<ReplayJob>(new (std::nothrow) ReplayJob);
      if (!job) return false;
      job->context = &context_;
      job->jobId = std::move(pendingJobs_.front().id);
      job->finishedOpeningEvent = pendingJobs_.front().finishedOpening;
      job->ticket = pendingJobs_.front().ticket;
      job->statusSlot = pendingJobs_.front().statusSlot;
      job->wake = pendingJobs_.front().wake;
      pendingJobs_.pop_front();
      const plat::Handle thread = plat::StartThread(&RunReplayWorker, job.get());
      if (thread == plat::kNoHandle) {
        CloseIfOpen(job->finishedOpeningEvent);
        statusTable_.Release(job->statusSlot);
        CloseIfOpen(job->wake);
        return false;
      }
      plat::SetThreadPriority(thread, plat::ThreadPriority::AboveNormal);
      job->thread.store(thread);
      ReplayJob* const started = job.release();
      if (!workers_.Append(thread, started)) {
        // The worker runs on with its record; the shutdown cannot collect it without a node,
        // so it waits for it here once the running flag has told it to wind down.
        context_.running.store(0);
        plat::Wait(thread, plat::kInfinite);
        plat::CloseHandle(thread);
        delete started;
        return false;
      }
    }
    return true;
  }

  void ShutDown() {
    if (areaView_ != nullptr) plat::UnmapViewOfFile(areaView_);
    CloseIfOpen(area_);
    CloseIfOpen(startEvent_);
    CloseIfOpen(protectMutex_);
    CloseIfOpen(settingsBlock_);
    if (reaper_ != plat::kNoHandle) {
      plat::Wait(reaper_, plat::kInfinite);
      CloseIfOpen(reaper_);
    }
    workers_.CollectRemaining();
    context_.statusTable = nullptr;
    statusTable_.Close();
    CloseIfOpen(context_.startupGate);
    CloseIfOpen(context_.spoolMutex);
    for (PendingJob& pending : pendingJobs_) {
      CloseIfOpen(pending.finishedOpening);
      CloseIfOpen(pending.wake);
    }
    pendingJobs_.clear();
  }

  static void CloseIfOpen(plat::Handle& handle) {
    if (handle != plat::kNoHandle) plat::CloseHandle(handle);
    handle = plat::kNoHandle;
  }

  WorkerContext context_;
  StatusTable statusTable_;
  WorkerList workers_;
  plat::Handle reaper_ = plat::kNoHandle;
  plat::Handle area_ = plat::kNoHandle;
  unsigned char* areaView_ = nullptr;
  plat::Handle startEvent_ = plat::kNoHandle;
  plat::Handle protectMutex_ = plat::kNoHandle;
  plat::Handle settingsBlock_ = plat::kNoHandle;
  std::deque<PendingJob> pendingJobs_;
  std::uint32_t lastTicket_ = 0;
};

}  // namespace

void SetIdleShutdownHookForTesting(void (*action)(void*), void* argument) {
  idleShutdownHook = IdleShutdownHook{action, argument};
}

int RunReplayServer(bool* otherServerRuns) {
  if (otherServerRuns != nullptr) *otherServerRuns = false;
  auto server = std::unique_ptr<ReplayServer>(new (std::nothrow) ReplayServer);
  if (!server) return 0;
  return server->Run(otherServerRuns);
}

}  // namespace kvt::replay
