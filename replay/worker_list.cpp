// The worker list and its reaper (see worker_list.h).
#include "replay/worker_list.h"

#include <new>

#include "platform/thread.h"

namespace kvt::replay {
namespace {

constexpr std::uint32_t kReaperThreadWaitMs = 500;
constexpr std::uint32_t kReaperPauseMs = 1000;

}  // namespace

// The reset event is made without a name; when it cannot be made, wake_ stays kNoHandle and
// PauseBetweenWalks falls back to a plain sleep.
WorkerList::WorkerList(const std::atomic<std::uint32_t>& running)
    : running_(running), wake_(plat::CreateEvent(nullptr, true, false)) {}

// Frees only the chain's nodes, without the lock; it neither closes their thread handles nor
// deletes their job records, which CollectRemaining does.
WorkerList::~WorkerList() {
  if (wake_ != plat::kNoHandle) plat::CloseHandle(wake_);
  Node* node = head_.next.load();
  while (node != nullptr) {
    Node* next = node->next.load();
    delete node;
    node = next;
  }
}

// The node is made and filled before the lock is taken, so a failed allocation leaves the chain
// untouched. It is linked through an atomic store only once complete, so the reaper, walking
// without the lock, never reaches a half-filled node.
bool WorkerList::Append(plat::Handle thread, ReplayJob* job) {
  Node* node = new (std::nothrow) Node;
  if (node == nullptr) return false;
  node->thread = thread;
  node->job = job;
  lock_.Enter();
  tail_->next.store(node);
  tail_ = node;
  count_.fetch_add(1);
  lock_.Leave();
  return true;
}

// A node goes only when its thread has ended and its record carries the released mark. On removal,
// previous stays where it is, so the new successor is checked next. If the tail is removed, the
// tail moves back so that Append links after a listed node.
void WorkerList::ReapEndedWorkers() {
  Node* previous = &head_;
  Node* node = previous->next.load();
  while (node != nullptr) {
    const bool ended = plat::Wait(node->thread, kReaperThreadWaitMs) == plat::WaitResult::Signalled;
    if (!ended || !CarriesReleasedMark(node->job->flags.load())) {
      previous = node;
      node = node->next.load();
      continue;
    }
    lock_.Enter();
    Node* next = node->next.load();
    plat::CloseHandle(node->thread);
    delete node->job;
    previous->next.store(next);
    if (tail_ == node) tail_ = previous;
    count_.fetch_sub(1);
    lock_.Leave();
    delete node;
    node = next;
  }
}

// Once running clears, walks follow each other without a pause until the count reaches zero. Each
// walk still waits up to kReaperThreadWaitMs per worker that has not ended.
std::uint32_t WorkerList::RunReaper(void* workerList) {
  auto& list = *static_cast<WorkerList*>(workerList);
  while (list.running_.load() != 0 || list.Count() >= 1) {
    list.ReapEndedWorkers();
    if (list.running_.load() != 0) list.PauseBetweenWalks();
  }
  return 0;
}

void WorkerList::PauseBetweenWalks() {
  // Only a missing event or a failed wait leads to the full sleep; a time-out or a wake returns at
  // once.
  if (wake_ == plat::kNoHandle || plat::Wait(wake_, kReaperPauseMs) == plat::WaitResult::Failed) {
    plat::SleepMs(kReaperPauseMs);
  }
}

void WorkerList::WakeReaper() {
  if (wake_ != plat::kNoHandle) plat::SetEvent(wake_);
}

// The lock is held throughout. A worker whose record lacks the released bit is waited for without
// limit, raised to the highest priority first so that it ends sooner; then every record and handle
// goes and the chain is reset to the bare head.
void WorkerList::CollectRemaining() {
  lock_.Enter();
  Node* node = head_.next.load();
  while (node != nullptr) {
    plat::SetThreadPriority(node->thread, plat::ThreadPriority::Highest);
    // A released record is never touched by its worker again; any other is freed once the
    // worker has ended.
    if ((node->job->flags.load() & kJobReleasedBit) == 0) plat::Wait(node->thread, plat::kInfinite);
    delete node->job;
    plat::CloseHandle(node->thread);
    Node* next = node->next.load();
    delete node;
    node = next;
  }
  head_.next.store(nullptr);
  tail_ = &head_;
  count_.store(0);
  lock_.Leave();
}

}  // namespace kvt::replay
