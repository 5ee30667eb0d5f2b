// Threads with an exit code and best-effort priorities.
//
// How it works. Each thread is a detached pthread sharing a small state with its handle, so
// nothing leaks whether the handle is closed before or after the thread ends. The handle is
// signalled (a flag word, futex.h) once the entry has returned and its exit code is kept.
// Priorities are nice values of the thread relative to the process; the host may refuse to raise
// one, and then the call reports false and the thread runs on unchanged.
//
// Not supported: forcible termination, suspension, thread handles of threads not started here.
// Robust mutexes that a thread still owns are reported abandoned as the thread leaves, just
// after its handle is signalled.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "errno_map.h"
#include "futex.h"
#include "handle_table.h"
#include "thread_output.h"

namespace plat {
namespace detail {
namespace {

struct ThreadState {
  ThreadEntry entry = nullptr;
  void* argument = nullptr;
  std::mutex lock;  // guards the fields below against the thread's end
  pid_t threadId = 0;
  bool ended = false;
  std::uint32_t exitCode = 0;
  std::uint32_t startedWord = 0;
  std::uint32_t endedWord = 0;
};

class ThreadObject : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
  WaitResult Wait(std::uint32_t timeoutMs) override {
    return FlagWord(&state_->endedWord, FutexScope::Process).Wait(false, timeoutMs);
  }
  const std::shared_ptr<ThreadState>& State() const { return state_; }

 private:
  std::shared_ptr<ThreadState> state_;
};

void* RunThread(void* raw) {
  std::shared_ptr<ThreadState> state = std::move(*static_cast<std::shared_ptr<ThreadState>*>(raw));
  delete static_cast<std::shared_ptr<ThreadState>*>(raw);
  {
    std::lock_guard guard(state->lock);
    state->threadId = gettid();
  }
  FlagWord(&state->startedWord, FutexScope::Process).Set();
  const std::uint32_t exitCode = state->entry(state->argument);
  {
    std::lock_guard guard(state->lock);
    state->exitCode = exitCode;
    state->ended = true;
  }
  FlagWord(&state->endedWord, FutexScope::Process).Set();
  return nullptr;
}

int NiceOffset(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::Lowest:
      return 10;
    case ThreadPriority::BelowNormal:
      return 5;
    case ThreadPriority::Normal:
      return 0;
    case ThreadPriority::AboveNormal:
      return -5;
    case ThreadPriority::Highest:
      return -10;
    case ThreadPriority::TimeCritical:
      return -20;
  }
  return 0;
}

}  // namespace
}  // namespace detail

Handle StartThread(ThreadEntry entry, void* argument) {
  if (!entry) {
    detail::Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  std::shared_ptr<detail::ThreadState> state;
  std::shared_ptr<detail::ThreadState>* forThread = nullptr;
  Handle handle = kNoHandle;
  try {
    state = std::make_shared<detail::ThreadState>();
    state->entry = entry;
    state->argument = argument;
    // Entered first, so that a full table never leaves a thread running without a handle.
    handle = detail::Register(std::make_shared<detail::ThreadObject>(state));
    if (handle == kNoHandle) return kNoHandle;
    forThread = new std::shared_ptr<detail::ThreadState>(state);
  } catch (const std::bad_alloc&) {
    if (handle != kNoHandle) detail::Unregister(handle);
    detail::Fail(Error::NoMemory);
    return kNoHandle;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, detail::RunThread, forThread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete forThread;
    detail::Unregister(handle);
    detail::Fail(error == EAGAIN ? Error::TooManyOpen : detail::FromErrno(error));
    return kNoHandle;
  }
  // Its identity is known from here on, for SetThreadPriority.
  detail::FlagWord(&state->startedWord, detail::FutexScope::Process).Wait(false, kInfinite);
  return handle;
}

bool SetThreadPriority(Handle thread, ThreadPriority priority) {
  auto object = detail::LookupAs<detail::ThreadObject>(thread);
  if (!object) return false;
  auto& state = *object->State();
  std::lock_guard guard(state.lock);
  if (state.ended) return true;  // nothing is left to run
  errno = 0;
  const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (processNice == -1 && errno != 0) return detail::FailWithErrno(errno);
  const int nice = std::clamp(processNice + detail::NiceOffset(priority), -20, 19);
  // The thread cannot end while the lock is held, so its identity names it and no other.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(state.threadId), nice) != 0) {
    return detail::FailWithErrno(errno);
  }
  return true;
}

bool ThreadExitCode(Handle thread, std::uint32_t* exitCode) {
  auto object = detail::LookupAs<detail::ThreadObject>(thread);
  if (!object) return false;
  if (!exitCode) return detail::Fail(Error::InvalidArgument);
  auto& state = *object->State();
  std::lock_guard guard(state.lock);
  if (!state.ended) return detail::Fail(Error::InvalidArgument);
  *exitCode = state.exitCode;
  return true;
}

namespace {
// gettid is a system call; a mutex wait asks for the id each time, so each thread keeps it.
// A forked child's thread has a new id: the generation bumped in the child invalidates the copy.
std::atomic<std::uint32_t> forkGeneration{0};
[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });

struct CachedThreadId {
  std::uint32_t generation = ~0u;
  std::uint32_t id = 0;
};
thread_local CachedThreadId cachedThreadId;
}  // namespace

std::uint32_t CurrentThreadId() {
  const std::uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (cachedThreadId.generation != generation) {
    cachedThreadId = {generation, static_cast<std::uint32_t>(gettid())};
  }
  return cachedThreadId.id;
}

void SleepMs(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

namespace {
thread_local std::atomic<std::uint64_t>* threadWriteCounter = nullptr;
thread_local const std::uint32_t* threadCancelWord = nullptr;
}  // namespace

void CountThreadWrites(std::atomic<std::uint64_t>* counter) { threadWriteCounter = counter; }

void CancelThreadOutputWaitsWith(const std::uint32_t* word) { threadCancelWord = word; }

bool detail::ThreadHasCancelWord() noexcept { return threadCancelWord != nullptr; }

bool detail::ThreadWaitCancelled() noexcept {
  return threadCancelWord != nullptr &&
         std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(*threadCancelWord))
                 .load(std::memory_order_acquire) != 0;
}

void detail::NoteThreadWrite(std::uint64_t bytes) noexcept {
  if (threadWriteCounter != nullptr) threadWriteCounter->fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace plat
