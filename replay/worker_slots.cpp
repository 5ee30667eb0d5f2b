// The worker slots and their queue (see worker_slots.h).
#include "replay/worker_slots.h"

#include <algorithm>

namespace kvt::replay {

WorkerSlots::WorkerSlots(std::uint32_t slots) : free_(slots) {}

// The waiter goes before the first one with a larger ticket, so the queue stays in ticket order:
// with 3 and 7 queued, joining with 5 gives 3, 5, 7. The head is woken in case the newcomer heads
// the queue and a slot is free.
void WorkerSlots::Join(std::uint64_t ticket, plat::Handle wake) {
  lock_.Enter();
  const auto at = std::find_if(queue_.begin(), queue_.end(),
                               [ticket](const Waiter& waiter) { return waiter.ticket > ticket; });
  queue_.insert(at, Waiter{ticket, wake});
  WakeHeadLocked();
  lock_.Leave();
}

// Only the head may take a slot; popping it wakes the next head when a slot is still free.
bool WorkerSlots::TryTake(std::uint64_t ticket) {
  lock_.Enter();
  const bool taken = free_ > 0 && !queue_.empty() && queue_.front().ticket == ticket;
  if (taken) {
    --free_;
    queue_.pop_front();
    WakeHeadLocked();
  }
  lock_.Leave();
  return taken;
}

// An unknown ticket leaves the queue as it is. The head is woken because the leaver may have been
// the head.
void WorkerSlots::Leave(std::uint64_t ticket) {
  lock_.Enter();
  const auto at = std::find_if(queue_.begin(), queue_.end(),
                               [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
  if (at != queue_.end()) queue_.erase(at);
  WakeHeadLocked();
  lock_.Leave();
}

void WorkerSlots::Give() {
  lock_.Enter();
  ++free_;
  WakeHeadLocked();
  lock_.Leave();
}

// Callers hold lock_.
void WorkerSlots::WakeHeadLocked() {
  if (free_ > 0 && !queue_.empty() && queue_.front().wake != plat::kNoHandle) {
    plat::SetEvent(queue_.front().wake);
  }
}

}  // namespace kvt::replay
