// Copying files without passing their bytes through the caller.
//
// How it works: a copy runs copy_file_range(2) from both descriptors' positions, which the
// kernel serves with a reflink or a copy inside the page cache; where it cannot (another file
// system type, a pipe, an old kernel) it falls back to read(2) and write(2) through a buffer,
// from where the kernel stopped.
//
// What it does not support: share modes — a copy does not ask whether another open of the file
// excludes it.
#include "platform/file_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "errno_map.h"
#include "file_object.h"
#include "syscalls.h"

namespace plat {
namespace {

constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferedCopyChunk = 256 * 1024;

// Copies through a buffer from both positions to the end of `from`.
bool CopyBuffered(int from, int to, std::uint64_t* copied) {
  std::vector<unsigned char> buffer(kBufferedCopyChunk);
  for (;;) {
    const ssize_t got = detail::sys::Read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return detail::FailWithErrno(errno);
    }
    if (got == 0) return true;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = detail::sys::Write(to, buffer.data() + put, static_cast<std::size_t>(got - put));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return detail::FailWithErrno(errno);
      }
      put += wrote;
      *copied += static_cast<std::uint64_t>(wrote);
    }
  }
}

}  // namespace

bool CopyFileData(Handle from, Handle to, std::uint64_t* copied) {
  std::uint64_t ignored = 0;
  if (copied == nullptr) copied = &ignored;
  *copied = 0;
  auto source = detail::LookupAs<detail::FileObject>(from);
  auto target = detail::LookupAs<detail::FileObject>(to);
  if (!source || !target) return false;
  if (!source->canRead() || !target->canWrite()) return detail::Fail(Error::AccessDenied);
  for (;;) {
    const ssize_t moved =
        copy_file_range(source->fd(), nullptr, target->fd(), nullptr, kKernelCopyChunk, 0);
    if (moved > 0) {
      *copied += static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved == 0) return true;
    const int saved = errno;
    if (saved == EINTR) continue;
    if (saved == EXDEV || saved == EINVAL || saved == ENOSYS || saved == EOPNOTSUPP ||
        saved == EBADF) {
      return CopyBuffered(source->fd(), target->fd(), copied);
    }
    return detail::FailWithErrno(saved);
  }
}

}  // namespace plat
