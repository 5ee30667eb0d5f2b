// The live workers of the server, and the reaper that frees the records of ended ones.
//
// A chain that starts with a permanent empty head node; new nodes go to the tail. The intake
// is the only appender and the reaper the only remover, so the reaper walks the chain without
// the lock and takes it only to unlink a node; the count is read without the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/handle.h"
#include "platform/sync.h"
#include "replay/replay_job.h"

namespace kvt::replay {

class WorkerList {
 public:
  explicit WorkerList(const std::atomic<std::uint32_t>& running);
  ~WorkerList();
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;

  // Takes over the thread handle and the record; false when the node cannot be made (the
  // caller keeps both then).
  bool Append(plat::Handle thread, ReplayJob* job);
  std::int32_t Count() const { return count_.load(); }

  // The reaper thread's routine; `workerList` is the WorkerList. Runs while the running flag is
  // set or any worker is listed.
  static std::uint32_t RunReaper(void* workerList);

  // Ends the reaper's pause between walks early; called once the running flag is clear, so
  // that the shutdown does not wait out a pause that no longer serves anything.
  void WakeReaper();

  // For the shutdown, once the reaper has ended: frees every node still listed, waiting for
  // each worker that has not let its job go yet.
  void CollectRemaining();

 private:
  struct Node {
    plat::Handle thread = plat::kNoHandle;
    ReplayJob* job = nullptr;
    std::atomic<Node*> next{nullptr};
  };

  void ReapEndedWorkers();
  void PauseBetweenWalks();

  const std::atomic<std::uint32_t>& running_;
  plat::Lock lock_;
  Node head_;
  Node* tail_ = &head_;  // guarded by lock_
  std::atomic<std::int32_t> count_{0};
  plat::Handle wake_ = plat::kNoHandle;  // set to end the reaper's pause; none: a plain sleep
};

}  // namespace kvt::replay
