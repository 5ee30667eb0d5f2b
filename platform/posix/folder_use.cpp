// Folders held in use (see platform/folder_use.h).
//
// How it works: a folder is opened read-only as a directory, without following a symbolic link
// at its last component, and locked with flock(2): shared by every user, exclusive by a sweep.
// flock locks belong to the open file description, so two holds of one process (two threads'
// jobs) are two holders, and the lock lives on the folder's inode whatever path opened it.
//
// Not supported: a forked child shares its parent's holds until it execs (the descriptor is
// close-on-exec). A file system whose flock is emulated with byte-range locks (NFS) may refuse
// the lock on a folder; the calls then fail, and the folder is never taken alone.
#include "platform/folder_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "errno_map.h"
#include "handle_table.h"
#include "platform/paths.h"

namespace plat {
namespace {

class FolderHold : public detail::KernelObject {
 public:
  explicit FolderHold(int fd) : fd_(fd) {}
  ~FolderHold() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

int OpenFolder(const char* folder) {
  std::string hostPath;
  if (folder == nullptr) {
    detail::Fail(Error::InvalidArgument);
    return -1;
  }
  if (!ToHostPath(folder, &hostPath)) return -1;
  for (;;) {
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) {
      detail::FailWithErrno(errno);
      return -1;
    }
  }
}

// A sweep has a folder alone for a few deletions; one that holds it longer (stopped, say) must
// not hold up a job for ever: a shared hold is tried again for at most this long.
constexpr auto kSharedHoldBound = std::chrono::seconds(2);
constexpr auto kSharedHoldPause = std::chrono::milliseconds(2);

bool Lock(int fd, int operation) {
  const auto giveUp = std::chrono::steady_clock::now() + kSharedHoldBound;
  const bool shared = (operation & LOCK_SH) != 0;
  for (;;) {
    if (::flock(fd, shared ? LOCK_SH | LOCK_NB : operation) == 0) return true;
    const int saved = errno;
    if (saved == EINTR) continue;
    if (saved == EWOULDBLOCK && shared && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(kSharedHoldPause);  // flock has nothing to wait on
      continue;
    }
    if (saved == EWOULDBLOCK) return detail::Fail(shared ? Error::TimedOut : Error::SharingViolation);
    return detail::FailWithErrno(saved);
  }
}

Handle Hold(const char* folder, int operation) {
  const int fd = OpenFolder(folder);
  if (fd < 0) return kInvalidHandle;
  std::shared_ptr<FolderHold> hold;
  try {
    hold = std::make_shared<FolderHold>(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
  if (!Lock(fd, operation)) return kInvalidHandle;
  const Handle handle = detail::Register(std::move(hold));
  return handle == kNoHandle ? kInvalidHandle : handle;
}

}  // namespace

Handle UseFolder(const char* folder) { return Hold(folder, LOCK_SH); }

Handle TakeFolderAlone(const char* folder) { return Hold(folder, LOCK_EX | LOCK_NB); }

bool ShareFolder(Handle folder) {
  const auto hold = detail::LookupAs<FolderHold>(folder);
  return hold && Lock(hold->fd(), LOCK_SH);
}

}  // namespace plat
