// Holding a mutex for one scope. An abandoned mutex counts as obtained (its owner died; the
// protected state is whatever it left); a wait that fails leaves nothing to release.
#pragma once

#include "platform/handle.h"
#include "platform/sync.h"

namespace kvt::replay {

class HeldMutex {
 public:
  explicit HeldMutex(plat::Handle mutex) : mutex_(mutex) {
    const plat::WaitResult result = plat::Wait(mutex, plat::kInfinite);
    owned_ = result == plat::WaitResult::Signalled || result == plat::WaitResult::Abandoned;
  }
  ~HeldMutex() { Release(); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

  bool Owned() const { return owned_; }
  void Release() {
    if (owned_) plat::ReleaseMutex(mutex_);
    owned_ = false;
  }

 private:
  plat::Handle mutex_;
  bool owned_ = false;
};

}  // namespace kvt::replay
