// Events, mutexes, semaphores and the in-process lock.
//
// How it works. An event is a flag word (futex.h), in a named object's shared bytes or in
// this process's memory; setting it wakes every sleeper, and an automatic-reset wait takes it
// with a compare-and-swap. A mutex is a robust, recursive pthread mutex, process-shared inside a
// named object: the C library and the kernel report a dead owner (thread or process) as
// EOWNERDEAD, which becomes Abandoned after the mutex is marked consistent. A semaphore is a
// count word with futex waits. Lock is a recursive standard mutex.
//
// Not supported: named semaphores, pulsing an event, waiting for several objects at once. A
// mutex whose last handle closes while a live thread of this process owns it keeps its memory
// until that thread ends (the thread's list of owned robust mutexes points into it).
#include "platform/sync.h"

#include "platform/thread.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

#include "errno_map.h"
#include "platform/fault_injection.h"
#include "futex.h"
#include "handle_table.h"
#include "named_objects.h"

#if defined(__SANITIZE_THREAD__)
#define KVT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVT_THREAD_SANITIZER 1
#endif
#endif
#if defined(KVT_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {
namespace detail {
namespace {

constexpr std::uint32_t kManualResetFlag = 1;

std::uint32_t ThisThread() { return CurrentThreadId(); }

bool IsUnnamed(const char* name) { return !name || !*name; }

// Runs a call that allocates; an allocation failure becomes Error::NoMemory.
template <class Call>
Handle NoThrow(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    SetLastError(Error::NoMemory);
    return kNoHandle;
  }
}

// The payload of a named object that another process made must have the layout of its kind.
bool PayloadFits(const NamedObject& object, std::uint64_t size) {
  return object.PayloadSize() == size || Fail(Error::Io);
}

// --- events ---

class EventObject : public KernelObject {
 public:
  explicit EventObject(std::shared_ptr<NamedObject> named)
      : named_(std::move(named)),
        flag_(static_cast<std::uint32_t*>(named_->Payload()), FutexScope::Shared),
        manualReset_((named_->Flags() & kManualResetFlag) != 0) {}
  EventObject(bool manualReset, bool initiallySet)
      : word_(initiallySet ? 1 : 0),
        flag_(&word_, FutexScope::Process),
        manualReset_(manualReset) {}

  WaitResult Wait(std::uint32_t timeoutMs) override { return flag_.Wait(!manualReset_, timeoutMs); }
  bool HeldElsewhere(bool* elsewhere) const override {
    return detail::IsHeldElsewhere(named_, elsewhere);
  }
  void Set() { flag_.Set(); }
  void Reset() { flag_.Reset(); }

 private:
  std::shared_ptr<NamedObject> named_;
  std::uint32_t word_ = 0;  // the flag of an unnamed event
  FlagWord flag_;
  bool manualReset_;
};

bool PrepareEvent(void* payload, void* initiallySet) {
  *static_cast<std::uint32_t*>(payload) = *static_cast<bool*>(initiallySet) ? 1 : 0;
  return true;
}

// --- mutexes ---

// For each mutex this thread owns, how many times it holds it. A thread holds few mutexes at
// once, so a short vector searched from the back beats a hash map, and a release allocates
// nothing: the spool mutex is taken and given back around every single output write.
struct HeldMutex {
  const void* mutex;
  std::uint32_t depth;
};
thread_local std::vector<HeldMutex> heldByThisThread;

HeldMutex* FindHeld(const void* mutex) {
  for (auto it = heldByThisThread.rbegin(); it != heldByThisThread.rend(); ++it) {
    if (it->mutex == mutex) return &*it;
  }
  return nullptr;
}

bool InitialiseMutex(pthread_mutex_t* mutex, bool shared) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attributes,
                               shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  const int error = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return error == 0 || FailWithErrno(error);
}

int LockBefore(pthread_mutex_t* mutex, const Deadline& deadline) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline.Seconds());
  until.tv_nsec = static_cast<long>(deadline.Nanoseconds());
#if defined(KVT_THREAD_SANITIZER)
  // The race detector does not intercept the clock lock: tell it by hand. (An owner that died
  // in this process during such a wait shows as a double lock to it; the untimed wait and the
  // poll are intercepted in full.)
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int error = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
  const bool obtained = error == 0 || error == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex,
                         __tsan_mutex_try_lock | (obtained ? 0 : __tsan_mutex_try_lock_failed), 0);
  return error;
#else
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
#endif
}

// A robust recursive mutex and this process's record of which of its threads owns it.
class MutexCore {
 public:
  MutexCore(pthread_mutex_t* mutex, std::atomic<std::uint32_t>* ownerHere)
      : mutex_(mutex), ownerHere_(ownerHere) {}

  WaitResult Acquire(std::uint32_t timeoutMs) {
    int error;
    if (timeoutMs == 0) {
      error = pthread_mutex_trylock(mutex_);
    } else if (timeoutMs == kInfinite) {
      error = pthread_mutex_lock(mutex_);
    } else {
      error = LockBefore(mutex_, Deadline(timeoutMs));
    }
    switch (error) {
      case 0:
        return NoteAcquired(false) ? WaitResult::Signalled : WaitResult::Failed;
      case EOWNERDEAD:
        pthread_mutex_consistent(mutex_);
        return NoteAcquired(true) ? WaitResult::Abandoned : WaitResult::Failed;
      case EBUSY:
      case ETIMEDOUT:
        return WaitResult::TimedOut;
      case EAGAIN:  // held too many times over
        Fail(Error::TooManyOpen);
        return WaitResult::Failed;
      default:
        FailWithErrno(error);
        return WaitResult::Failed;
    }
  }

  // Taking a new mutex on creation (before anyone else can see it) counts as a wait.
  bool NoteCreatedOwned() { return NoteAcquired(true); }

  bool Release() {
    // Every hold of this thread went through Acquire, so the record alone tells whether this
    // thread owns the mutex; the C library is not asked to unlock another thread's mutex.
    HeldMutex* held = FindHeld(mutex_);
    if (held == nullptr) return Fail(Error::AccessDenied);
    const bool last = held->depth == 1;
    // Cleared before the unlock: once unlocked, another thread here may own it and set it.
    if (last) ownerHere_->store(0);
    const int error = pthread_mutex_unlock(mutex_);
    if (error != 0) {
      if (last) ownerHere_->store(ThisThread());
      return Fail(error == EPERM ? Error::AccessDenied : FromErrno(error));
    }
    if (last) {
      *held = heldByThisThread.back();
      heldByThisThread.pop_back();
    } else {
      --held->depth;
    }
    return true;
  }

 private:
  // False (and the mutex given back) when the record cannot be kept.
  bool NoteAcquired(bool fresh) {
    try {
      HeldMutex* held = FindHeld(mutex_);
      if (held == nullptr) {
        heldByThisThread.push_back({mutex_, 0});
        held = &heldByThisThread.back();
      }
      held->depth = fresh ? 1 : held->depth + 1;
      if (held->depth == 1) ownerHere_->store(ThisThread());
      return true;
    } catch (const std::bad_alloc&) {
      pthread_mutex_unlock(mutex_);
      return Fail(Error::NoMemory);
    }
  }

  pthread_mutex_t* mutex_;
  std::atomic<std::uint32_t>* ownerHere_;
};

class MutexObject : public KernelObject {
 public:
  explicit MutexObject(std::shared_ptr<NamedObject> named)
      : named_(std::move(named)),
        core_(static_cast<pthread_mutex_t*>(named_->Payload()), &named_->OwnerHere()) {}
  // An unnamed mutex in memory of its own, made with MakeUnnamed.
  MutexObject(pthread_mutex_t* own, std::atomic<std::uint32_t>* ownerHere)
      : own_(own), ownHolder_(ownerHere), core_(own, ownerHere) {}
  ~MutexObject() override {
    if (!own_) return;
    const std::uint32_t owner = ownHolder_->load();
    delete ownHolder_;
    if (owner == 0) {
      pthread_mutex_destroy(own_);
      delete own_;
      return;
    }
    // Owned by a thread that ended or lives on: there is nothing to destroy, only to free.
    ReleaseWhenUnowned(
        owner, [](void* mutex, std::size_t) { delete static_cast<pthread_mutex_t*>(mutex); }, own_,
        sizeof(pthread_mutex_t));
  }

  static std::shared_ptr<MutexObject> MakeUnnamed() {
    auto mutex = std::make_unique<pthread_mutex_t>();
    auto ownerHere = std::make_unique<std::atomic<std::uint32_t>>(0);
    if (!InitialiseMutex(mutex.get(), false)) return nullptr;
    auto object = std::make_shared<MutexObject>(mutex.get(), ownerHere.get());
    mutex.release();
    ownerHere.release();
    return object;
  }

  WaitResult Wait(std::uint32_t timeoutMs) override { return core_.Acquire(timeoutMs); }
  bool HeldElsewhere(bool* elsewhere) const override {
    return detail::IsHeldElsewhere(named_, elsewhere);
  }
  MutexCore& Core() { return core_; }

 private:
  std::shared_ptr<NamedObject> named_;
  pthread_mutex_t* own_ = nullptr;
  std::atomic<std::uint32_t>* ownHolder_ = nullptr;
  MutexCore core_;
};

bool PrepareMutex(void* payload, void* initiallyOwned) {
  auto* mutex = static_cast<pthread_mutex_t*>(payload);
  if (!InitialiseMutex(mutex, true)) return false;
  if (*static_cast<bool*>(initiallyOwned)) {
    const int error = pthread_mutex_lock(mutex);
    if (error != 0) return FailWithErrno(error);
  }
  return true;
}

void UndoMutex(void* payload, void* initiallyOwned) {
  if (*static_cast<bool*>(initiallyOwned))
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(payload));
}

// --- semaphores ---

class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(std::int32_t initialCount, std::int32_t maximumCount)
      : count_(static_cast<std::uint32_t>(initialCount)), maximum_(maximumCount) {}

  WaitResult Wait(std::uint32_t timeoutMs) override {
    const Deadline deadline(timeoutMs);
    for (;;) {
      std::uint32_t count = Count().load(std::memory_order_acquire);
      if (count > 0) {
        if (Count().compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
          return WaitResult::Signalled;
        }
        continue;
      }
      if (timeoutMs == 0 || deadline.Passed()) return WaitResult::TimedOut;
      FutexWait(&count_, 0, deadline, FutexScope::Process);
    }
  }

  bool Release(std::int32_t count, std::int32_t* previousCount) {
    if (count <= 0) return Fail(Error::InvalidArgument);
    std::uint32_t current = Count().load(std::memory_order_relaxed);
    do {
      // Too many releases leave the count as it was, as the original system does.
      if (static_cast<std::int32_t>(current) > maximum_ - count)
        return Fail(Error::InvalidArgument);
    } while (!Count().compare_exchange_weak(current, current + static_cast<std::uint32_t>(count),
                                            std::memory_order_acq_rel));
    if (previousCount) *previousCount = static_cast<std::int32_t>(current);
    FutexWake(&count_, static_cast<std::uint32_t>(count), FutexScope::Process);
    return true;
  }

 private:
  std::atomic_ref<std::uint32_t> Count() { return std::atomic_ref<std::uint32_t>(count_); }
  std::uint32_t count_;
  std::int32_t maximum_;
};

// The test seam run once after the next mutex release (fault_injection.h).
std::atomic<void (*)(void*)> afterNextRelease{nullptr};
std::atomic<void*> afterNextReleaseArgument{nullptr};

}  // namespace
}  // namespace detail

using detail::EventObject;
using detail::MutexObject;
using detail::NamedObject;
using detail::ObjectKind;
using detail::ObjectRecipe;
using detail::SemaphoreObject;

Handle CreateEvent(const char* name, bool manualReset, bool initiallySet, bool* existed) {
  if (existed) *existed = false;
  return detail::NoThrow([&]() -> Handle {
    if (detail::IsUnnamed(name))
      return detail::Register(std::make_shared<EventObject>(manualReset, initiallySet));
    ObjectRecipe recipe;
    recipe.kind = ObjectKind::Event;
    recipe.flags = manualReset ? detail::kManualResetFlag : 0;
    recipe.payloadSize = sizeof(std::uint32_t);
    recipe.prepare = detail::PrepareEvent;
    recipe.context = &initiallySet;
    auto named = detail::CreateNamedObject(name, recipe, existed);
    if (!named || !detail::PayloadFits(*named, sizeof(std::uint32_t))) return kNoHandle;
    return detail::Register(std::make_shared<EventObject>(std::move(named)));
  });
}

Handle OpenEvent(const char* name) {
  return detail::NoThrow([&]() -> Handle {
    auto named = detail::OpenNamedObject(name, ObjectKind::Event);
    if (!named || !detail::PayloadFits(*named, sizeof(std::uint32_t))) return kNoHandle;
    return detail::Register(std::make_shared<EventObject>(std::move(named)));
  });
}

bool SetEvent(Handle event) {
  auto object = detail::LookupAs<EventObject>(event);
  if (!object) return false;
  object->Set();
  return true;
}

bool ResetEvent(Handle event) {
  auto object = detail::LookupAs<EventObject>(event);
  if (!object) return false;
  object->Reset();
  return true;
}

Handle CreateMutex(const char* name, bool initiallyOwned, bool* existed) {
  if (existed) *existed = false;
  return detail::NoThrow([&]() -> Handle {
    if (detail::IsUnnamed(name)) {
      auto object = MutexObject::MakeUnnamed();
      if (!object) return kNoHandle;
      if (initiallyOwned && object->Wait(kInfinite) != WaitResult::Signalled) return kNoHandle;
      return detail::Register(std::move(object));
    }
    ObjectRecipe recipe;
    recipe.kind = ObjectKind::Mutex;
    recipe.payloadSize = sizeof(pthread_mutex_t);
    recipe.prepare = detail::PrepareMutex;
    recipe.undo = detail::UndoMutex;
    recipe.context = &initiallyOwned;
    bool found = false;
    auto named = detail::CreateNamedObject(name, recipe, &found);
    if (!named || !detail::PayloadFits(*named, sizeof(pthread_mutex_t))) return kNoHandle;
    auto object = std::make_shared<MutexObject>(std::move(named));
    if (initiallyOwned && !found && !object->Core().NoteCreatedOwned()) return kNoHandle;
    if (existed) *existed = found;
    return detail::Register(std::move(object));
  });
}

Handle OpenMutex(const char* name) {
  return detail::NoThrow([&]() -> Handle {
    auto named = detail::OpenNamedObject(name, ObjectKind::Mutex);
    if (!named || !detail::PayloadFits(*named, sizeof(pthread_mutex_t))) return kNoHandle;
    return detail::Register(std::make_shared<MutexObject>(std::move(named)));
  });
}

bool ReleaseMutex(Handle mutex) {
  auto object = detail::LookupAs<MutexObject>(mutex);
  if (!object || !object->Core().Release()) return false;
  if (detail::afterNextRelease.load(std::memory_order_relaxed) != nullptr) {
    void* const argument = detail::afterNextReleaseArgument.load();
    if (auto* action = detail::afterNextRelease.exchange(nullptr)) action(argument);
  }
  return true;
}

bool ListHeldObjects(std::string_view prefix, std::vector<std::string>* names) {
  if (names == nullptr) return detail::Fail(Error::InvalidArgument);
  try {
    return detail::ListHeldObjects(prefix, names);
  } catch (const std::bad_alloc&) {
    names->clear();
    return detail::Fail(Error::NoMemory);
  }
}

std::string ObjectNamespaceProblem() {
  try {
    return detail::ObjectNamespaceProblem();
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return "out of memory";
  }
}

int RemoveStaleObjects() {
  try {
    return detail::RemoveStaleObjectFiles();
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return -1;
  }
}

namespace testing {

void RunAfterNextMutexRelease(void (*action)(void*), void* argument) {
  detail::afterNextReleaseArgument.store(argument);
  detail::afterNextRelease.store(action);
}

}  // namespace testing

Handle CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    detail::Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  return detail::NoThrow([&] {
    return detail::Register(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
  });
}

bool ReleaseSemaphore(Handle semaphore, std::int32_t count, std::int32_t* previousCount) {
  auto object = detail::LookupAs<SemaphoreObject>(semaphore);
  if (!object) return false;
  return object->Release(count, previousCount);
}

struct Lock::State {
  std::recursive_mutex mutex;
};

Lock::Lock() : state_(new State) {}
Lock::~Lock() { delete state_; }
void Lock::Enter() { state_->mutex.lock(); }
bool Lock::TryEnter() { return state_->mutex.try_lock(); }
void Lock::Leave() { state_->mutex.unlock(); }

}  // namespace plat
