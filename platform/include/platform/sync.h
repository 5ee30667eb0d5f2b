// Events, mutexes and semaphores: named ones shared between processes, unnamed ones within one.
//
// Named objects: create on an existing name returns the existing object, keeps what its
// creator gave it (reset mode, size) and sets *existed; open of an absent name fails with
// Error::NotFound. An object lives while a handle to it is open in a live process; when the last
// holder closes it or dies (killed, crashed), it is gone, and the next create makes a new one.
// A null or empty name makes an unnamed object (open needs a name: InvalidArgument).
// A name is at most 259 bytes of any value but NUL (longer: InvalidArgument); names differ by
// case. One namespace holds events, mutexes and shared memory, so one name cannot be two kinds
// (Error::InvalidHandle, as on the original system).
//
// Namespaces: objects are private to the user who created them; others can neither open nor
// signal nor map them, and no namespace is shared between users (KVT_OBJECT_GROUP, which once
// named one, makes every create and open fail with NotSupported). KVT_OBJECT_DIR=<absolute
// path> names the namespace folder outright (tests give each process its own, so that programs
// running side by side never meet each other's objects). The folder is made when missing (its
// parent must exist: PathNotFound otherwise) and must, like the default one, be a folder, not a
// symlink, that only its user can reach, or creates and opens by name fail with AccessDenied.
// The processes sharing a namespace must all be 64-bit or all 32-bit (NotSupported otherwise).
// No create, open or close waits for ever on another process: one that finds an object held
// mid-change for seconds (by a stopped process, say) fails with TimedOut, and one interrupted
// by Ctrl-C (console.h) with Cancelled.
//
// All of them are waited for with plat::Wait (handle.h) and closed with plat::CloseHandle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace plat {

// Events. Setting wakes every waiter of a manual-reset event, which stays set until reset; an
// automatic-reset event lets one waiter through per set and is reset by that waiter.
Handle CreateEvent(const char* name, bool manualReset, bool initiallySet,
                   bool* existed = nullptr);
Handle OpenEvent(const char* name);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Mutexes: owned by a thread, recursive (each wait needs its release), released only by the
// owner, through any handle to the mutex. A wait on a mutex whose owning thread or process
// ended without releasing it reports WaitResult::Abandoned and makes the caller the owner (held
// once). `initiallyOwned` makes the creating thread the owner only when the mutex is new.
// Closing a mutex does not release it.
Handle CreateMutex(const char* name, bool initiallyOwned, bool* existed = nullptr);
Handle OpenMutex(const char* name);
bool ReleaseMutex(Handle mutex);  // false (AccessDenied) when the caller does not own it

// Unnamed semaphores: each wait takes one from the count. 0 <= initialCount <= maximumCount and
// maximumCount > 0, or InvalidArgument.
Handle CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount);
// Adds `count` (> 0); false (InvalidArgument), with the count unchanged, when it would pass the
// maximum. `previousCount` may be null.
bool ReleaseSemaphore(Handle semaphore, std::int32_t count, std::int32_t* previousCount);

// The names of the named objects of the caller's namespace (events, mutexes and shared memory)
// that begin with `prefix` and that a live process holds, this one included. False, with
// LastError() set, when the namespace cannot be read.
bool ListHeldObjects(std::string_view prefix, std::vector<std::string>* names);
// Removes from the caller's namespace the files of named objects whose holders have all ended
// (killed, crashed) and returns how many; an object a live process holds is never touched.
// -1, with LastError() set, when the namespace cannot be read. Such files go anyway when their
// name is used again; this removes those whose names never come back (random job ids).
int RemoveStaleObjects();
// Why the caller's namespace folder cannot be used, as one phrase that says what to do (a
// KVT_OBJECT_DIR that is no absolute path, a folder open to others or of another user, a
// missing parent, a symbolic link, a KVT_OBJECT_GROUP), or "" when it can be used.
std::string ObjectNamespaceProblem();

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
