// The system calls that tests must be able to make fail, behind one replaceable table (the
// model is the syscall table of embedded databases). File and mapping code calls these
// wrappers instead of the system; each keeps the system's convention (-1 or MAP_FAILED with
// errno set), so callers save errno right after the call as usual. Faults set through
// platform/fault_injection.h strike here. Internal to platform/posix.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>

namespace plat::detail {

struct SyscallTable {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*lock)(int fd, int command, struct flock* lock);  // fcntl with a lock record
  int (*openat)(int folder, const char* path, int flags, mode_t mode);
};

// The table in use; entries may be replaced (before threads start) to wrap the system.
SyscallTable& Syscalls();

namespace sys {
int Open(const char* path, int flags, mode_t mode = 0);
// Open relative to a folder's descriptor; counts as an Open call.
int OpenAt(int folder, const char* path, int flags, mode_t mode = 0);
ssize_t Read(int fd, void* buffer, size_t count);
ssize_t Write(int fd, const void* bytes, size_t count);
int Ftruncate(int fd, off_t length);
// Grows a file to `length` with its blocks reserved where the file system can reserve them,
// so that a later write through a mapping cannot meet a full disk; counts as a Truncate call.
int Grow(int fd, off_t length);
void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int Lock(int fd, int command, struct flock* lock);
}  // namespace sys

// The number set by plat::testing::SetNextTempNumber, once; false when none is set.
bool TakeNextTempNumber(std::uint16_t* number);

}  // namespace plat::detail
