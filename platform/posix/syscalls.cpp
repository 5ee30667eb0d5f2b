// The syscall table and the faults that tests inject into it.
//
// How it works: each wrapper first asks whether a fault is set, which is one relaxed atomic
// load while none is; only then does it take the lock and count the call down. An injected
// failure sets errno to the value that the system would have set for that kind of error, so
// the caller's ordinary errno path handles it.
//
// Not supported: faults are process-wide, not per thread; one fault per kind of call at a time.
#include "syscalls.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/fault_injection.h"

namespace plat::detail {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealOpenAt(int folder, const char* path, int flags, mode_t mode) {
  return ::openat(folder, path, flags, mode);
}
int RealFallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}
int RealLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

constexpr int kCallKinds = static_cast<int>(testing::Call::Lock) + 1;

struct Fault {
  std::uint32_t skip = 0;       // calls to let through before it strikes
  std::uint32_t remaining = 0;  // calls still to fail
  int errnoValue = 0;
};

struct Faults {
  std::atomic<bool> armed{false};
  std::mutex lock;
  Fault byCall[kCallKinds];
  std::uint32_t shortWriteSkip = 0;
  std::uint32_t shortWriteBytes = 0;
  bool shortWriteSet = false;
  std::uint16_t nextTempNumber = 0;
  bool nextTempNumberSet = false;
};

Faults& TheFaults() {
  static Faults* faults = new Faults;  // never destroyed: calls may run during exit
  return *faults;
}

// Called with the lock held after any change.
void Rearm(Faults& faults) {
  bool any = faults.shortWriteSet || faults.nextTempNumberSet;
  for (const Fault& fault : faults.byCall) any = any || fault.remaining > 0;
  faults.armed.store(any, std::memory_order_relaxed);
}

// True when the call of this kind must fail now; *errnoValue gets the error.
bool Strikes(testing::Call call, int* errnoValue) {
  Faults& faults = TheFaults();
  if (!faults.armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard guard(faults.lock);
  Fault& fault = faults.byCall[static_cast<int>(call)];
  if (fault.remaining == 0) return false;
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  --fault.remaining;
  *errnoValue = fault.errnoValue;
  Rearm(faults);
  return true;
}

// The count that the next write may accept.
size_t WriteAllowance(size_t count) {
  Faults& faults = TheFaults();
  if (!faults.armed.load(std::memory_order_relaxed)) return count;
  std::lock_guard guard(faults.lock);
  if (!faults.shortWriteSet) return count;
  if (faults.shortWriteSkip > 0) {
    --faults.shortWriteSkip;
    return count;
  }
  faults.shortWriteSet = false;
  Rearm(faults);
  return std::min<size_t>(count, faults.shortWriteBytes);
}

// The errno value a system call sets for this kind of failure (injection only; the one
// translation the other way is errno_map.h's).
int ErrnoFor(Error error) {
  switch (error) {
    case Error::NotFound: return ENOENT;
    case Error::PathNotFound: return ENOTDIR;
    case Error::AccessDenied: return EACCES;
    case Error::SharingViolation: return EAGAIN;
    case Error::AlreadyExists: return EEXIST;
    case Error::InvalidArgument: return EINVAL;
    case Error::InvalidHandle: return EBADF;
    case Error::NoMemory: return ENOMEM;
    case Error::DiskFull: return ENOSPC;
    case Error::TooManyOpen: return EMFILE;
    case Error::TimedOut: return ETIMEDOUT;
    case Error::NotSupported: return EOPNOTSUPP;
    case Error::None:
    case Error::BufferTooSmall:
    case Error::Io:
    case Error::InvalidData:
    case Error::Cancelled:
    case Error::UntrustedLink:
    case Error::Unknown: break;
  }
  return EIO;
}

void SetFault(testing::Call call, int errnoValue, std::uint32_t nthCall, std::uint32_t count) {
  Faults& faults = TheFaults();
  std::lock_guard guard(faults.lock);
  Fault& fault = faults.byCall[static_cast<int>(call)];
  fault.skip = nthCall > 0 ? nthCall - 1 : 0;
  fault.remaining = count;
  fault.errnoValue = errnoValue;
  Rearm(faults);
}

}  // namespace

SyscallTable& Syscalls() {
  static SyscallTable table{RealOpen,      ::read, ::write,  ::ftruncate,
                            RealFallocate, ::mmap, RealLock, RealOpenAt};
  return table;
}

namespace sys {

int Open(const char* path, int flags, mode_t mode) {
  int injected;
  if (Strikes(testing::Call::Open, &injected)) {
    errno = injected;
    return -1;
  }
  return Syscalls().open(path, flags, mode);
}

int OpenAt(int folder, const char* path, int flags, mode_t mode) {
  int injected;
  if (Strikes(testing::Call::Open, &injected)) {
    errno = injected;
    return -1;
  }
  return Syscalls().openat(folder, path, flags, mode);
}

ssize_t Read(int fd, void* buffer, size_t count) {
  int injected;
  if (Strikes(testing::Call::Read, &injected)) {
    errno = injected;
    return -1;
  }
  return Syscalls().read(fd, buffer, count);
}

ssize_t Write(int fd, const void* bytes, size_t count) {
  int injected;
  if (Strikes(testing::Call::Write, &injected)) {
    errno = injected;
    return -1;
  }
  return Syscalls().write(fd, bytes, WriteAllowance(count));
}

int Ftruncate(int fd, off_t length) {
  int injected;
  if (Strikes(testing::Call::Truncate, &injected)) {
    errno = injected;
    return -1;
  }
  return Syscalls().ftruncate(fd, length);
}

int Grow(int fd, off_t length) {
  int injected;
  if (Strikes(testing::Call::Truncate, &injected)) {
    errno = injected;
    return -1;
  }
  if (Syscalls().fallocate(fd, 0, 0, length) == 0) return 0;
  // File systems that cannot reserve blocks still grow the file, sparsely.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  return Syscalls().ftruncate(fd, length);
}

void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  int injected;
  if (Strikes(testing::Call::Map, &injected)) {
    errno = injected;
    return MAP_FAILED;
  }
  return Syscalls().mmap(address, length, protection, flags, fd, offset);
}

int Lock(int fd, int command, struct flock* lock) {
  int injected;
  if (Strikes(testing::Call::Lock, &injected)) {
    errno = injected;
    return -1;
  }
  return Syscalls().lock(fd, command, lock);
}

}  // namespace sys

bool TakeNextTempNumber(std::uint16_t* number) {
  Faults& faults = TheFaults();
  if (!faults.armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard guard(faults.lock);
  if (!faults.nextTempNumberSet) return false;
  *number = faults.nextTempNumber;
  faults.nextTempNumberSet = false;
  Rearm(faults);
  return true;
}

}  // namespace plat::detail

namespace plat::testing {

void FailNextCall(Call call, Error error, std::uint32_t nthCall, std::uint32_t count) {
  detail::SetFault(call, detail::ErrnoFor(error), nthCall, count);
}

void InterruptNextCall(Call call, std::uint32_t nthCall) { detail::SetFault(call, EINTR, nthCall, 1); }

void ShortenNextWrite(std::uint32_t bytes, std::uint32_t nthCall) {
  auto& faults = detail::TheFaults();
  std::lock_guard guard(faults.lock);
  faults.shortWriteSkip = nthCall > 0 ? nthCall - 1 : 0;
  faults.shortWriteBytes = bytes;
  faults.shortWriteSet = true;
  detail::Rearm(faults);
}

void SetNextTempNumber(std::uint16_t number) {
  auto& faults = detail::TheFaults();
  std::lock_guard guard(faults.lock);
  faults.nextTempNumber = number;
  faults.nextTempNumberSet = true;
  detail::Rearm(faults);
}

void ClearFaults() {
  auto& faults = detail::TheFaults();
  std::lock_guard guard(faults.lock);
  for (detail::Fault& fault : faults.byCall) fault = detail::Fault{};
  faults.shortWriteSet = false;
  faults.nextTempNumberSet = false;
  detail::Rearm(faults);
}

}  // namespace plat::testing
