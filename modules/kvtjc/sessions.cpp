// The settings kvtjc has open.
#include "modules/kvtjc/sessions.h"

#include <new>

namespace kvt::jobcontrol {

std::uint32_t Sessions::Open(OutputChannel* channel) noexcept {
  try {
    // The session is allocated before the lock is taken. A bad_alloc from here or from emplace
    // returns 0, which is never given out as a handle.
    auto session = std::make_unique<Session>();
    session->channel = channel;
    std::lock_guard guard(lock_);
    // Handles wrap after 2^32 settings; skip 0 and any still in use.
    while (next_ == 0 || open_.contains(next_)) ++next_;
    const std::uint32_t handle = next_++;
    open_.emplace(handle, std::move(session));
    return handle;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

Session* Sessions::Find(std::uint32_t handle) noexcept {
  std::lock_guard guard(lock_);
  const auto found = open_.find(handle);
  return found == open_.end() ? nullptr : found->second.get();
}

std::unique_ptr<Session> Sessions::Close(std::uint32_t handle) noexcept {
  std::lock_guard guard(lock_);
  const auto found = open_.find(handle);
  if (found == open_.end()) return nullptr;
  // The session is moved out before erase so it outlives its entry; the caller owns it, and Find
  // no longer returns it.
  std::unique_ptr<Session> session = std::move(found->second);
  open_.erase(found);
  return session;
}

Sessions& OpenSessions() {
  // A function-local static, built on first use and shared by every thread of the module.
  static Sessions sessions;
  return sessions;
}

}  // namespace kvt::jobcontrol
