// Handles: 32-bit values from one process-wide table, so that records holding handles keep
// 32-bit fields. One close serves every kind; one wait serves every waitable kind; one query
// tells who else holds a named object.
#pragma once

#include <cstdint>

namespace plat {

using Handle = std::uint32_t;

inline constexpr Handle kNoHandle = 0;                 // "none" for objects
inline constexpr Handle kInvalidHandle = 0xFFFFFFFFu;  // "none" for files
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult {
  Signalled,  // the object was signalled (a mutex: obtained)
  Abandoned,  // a mutex whose owner ended without releasing it; the caller now owns it
  TimedOut,
  Failed,     // not a handle, or not a waitable kind; LastError() tells
};

// Closes any handle. False, with Error::InvalidHandle, for 0, kInvalidHandle or a closed value.
bool CloseHandle(Handle handle);

// Waits for a waitable object; timeoutMs 0 polls, kInfinite waits for good.
WaitResult Wait(Handle handle, std::uint32_t timeoutMs);

// Whether anyone but this handle holds the named object behind it (an event, a mutex or shared
// memory): another handle of this process, or any other process. A process holds an object
// while a handle to it is open there; a view of shared memory alone does not hold it. A handle
// opened or closed meanwhile may count either way. On success *elsewhere tells; false, with
// Error::InvalidHandle, for other kinds and unnamed objects.
bool IsHeldElsewhere(Handle object, bool* elsewhere);

// The number of handles open in this process (for leak checks in tests).
std::uint32_t OpenHandleCount();

// Owns one handle of any kind and closes it at the end of its scope. Either "none" value
// (kNoHandle, kInvalidHandle) owns nothing, so the result of an open can be held unchecked.
class OwnedHandle {
 public:
  explicit OwnedHandle(Handle handle) noexcept : handle_(handle) {}
  ~OwnedHandle() {
    if (Valid()) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Handle get() const noexcept { return handle_; }
  bool Valid() const noexcept { return handle_ != kNoHandle && handle_ != kInvalidHandle; }

 private:
  Handle handle_;
};

}  // namespace plat
