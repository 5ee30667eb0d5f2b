// The server's six worker slots, handed out in the order in which jobs were announced.
//
// A job joins the queue with its ticket (the intake's count of announced jobs) and the event
// that wakes its worker; the job at the head of the queue takes a slot as soon as one is free,
// and a slot given back wakes the new head. A job that stops waiting (cancelled, its front end
// gone, the server ending) leaves the queue. The lock is held for a few list operations only,
// never across a wait.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/handle.h"
#include "platform/sync.h"

namespace kvt::replay {

class WorkerSlots {
 public:
  explicit WorkerSlots(std::uint32_t slots);
  WorkerSlots(const WorkerSlots&) = delete;
  WorkerSlots& operator=(const WorkerSlots&) = delete;

  // Joins the queue; `wake` is set when the job may take a slot.
  void Join(std::uint64_t ticket, plat::Handle wake);
  // Takes a slot when the job heads the queue and one is free (it leaves the queue then).
  bool TryTake(std::uint64_t ticket);
  // Leaves the queue without a slot.
  void Leave(std::uint64_t ticket);
  // Gives a slot back.
  void Give();

 private:
  struct Waiter {
    std::uint64_t ticket;
    plat::Handle wake;
  };
  void WakeHeadLocked();

  plat::Lock lock_;
  std::uint32_t free_;
  std::deque<Waiter> queue_;  // in ticket order
};

}  // namespace kvt::replay
