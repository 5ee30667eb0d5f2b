// Events, mutexes and semaphores: named ones shared between processes, unnamed ones within one.
//
// Named objects: create on an existing name returns the existing object, keeps what its
// creator gave it (reset mode, size) and sets *existed; open of an absent name fails with
// Error::NotFound. An object lives while a handle to it is open in a live process; when the last
// holder closes it or dies (killed, crashed), it is gone. Objects are private to the user who
// created them unless KVT_OBJECT_GROUP names a group whose members share one namespace.
// A name is at most 259 characters; one namespace holds events, mutexes and shared memory, so
// one name cannot be two kinds (Error::InvalidHandle, as on the original system).
//
// All of them are waited for with plat::Wait (handle.h) and closed with plat::CloseHandle.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace plat {

// Events. `name` null: an unnamed event.
Handle CreateEvent(const char* name, bool manualReset, bool initiallySet,
                   bool* existed = nullptr);
Handle OpenEvent(const char* name);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Mutexes: owned by a thread, recursive, released only by the owner; a wait on a mutex whose
// owning thread or process ended without releasing it reports WaitResult::Abandoned and
// makes the caller the owner.
Handle CreateMutex(const char* name, bool initiallyOwned, bool* existed = nullptr);
Handle OpenMutex(const char* name);
bool ReleaseMutex(Handle mutex);  // false (AccessDenied) when the caller does not own it

// Unnamed semaphores.
Handle CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount);
bool ReleaseSemaphore(Handle semaphore, std::int32_t count, std::int32_t* previousCount);

// A lock within one process (the original system's critical section): recursive, not
// waitable through a handle.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter();
  bool TryEnter();
  void Leave();

 private:
  struct State;
  State* state_;
};

}  // namespace plat
