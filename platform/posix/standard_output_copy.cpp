// The copy from a FIFO to standard output (platform/standard_output_copy.h).
//
// How it works. The FIFO is opened for reading without blocking, so that a writer's open
// succeeds at once; a thread polls it and a stop pipe. Linux reports no hang-up on a FIFO that
// no writer has opened yet, so the thread sleeps in poll() until bytes come or the writers are
// gone. To end a copy that no writer ever joined, the finish opens and closes a writer of its
// own; a writer that does not let go within the limit is left, and the stop pipe ends the copy.
//
// What it does not support: more than one copy per FIFO; a standard output that never takes
// bytes (the thread's write then waits until the stop pipe's end is seen after the limit).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "errno_map.h"
#include "output_stream.h"
#include "platform/standard_output_copy.h"

namespace plat {

struct StandardOutputCopy {
  std::string path;
  int fifo = -1;
  int stopRead = -1;
  int stopWrite = -1;
  std::thread thread;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool writeFailed = false;
};

namespace {

// A reader of standard output that went away (a CUPS backend cancelled, `| head`) fails the
// copy with EPIPE instead of ending the process, which still has its job to wind down.
bool WriteAllToStandardOutput(const char* bytes, std::size_t count) {
  const detail::HoldBrokenPipeSignal held;
  while (count > 0) {
    const ssize_t put = ::write(STDOUT_FILENO, bytes, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

void Copy(StandardOutputCopy* copy) {
  char buffer[65536];
  bool failed = false;
  for (;;) {
    pollfd entries[2] = {{copy->fifo, POLLIN, 0}, {copy->stopRead, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (entries[1].revents != 0) break;
    const ssize_t got = ::read(copy->fifo, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      break;
    }
    if (got == 0) break;  // every writer has closed it
    // Bytes that standard output refuses are still read, so that the writer is not held up.
    if (!failed && !WriteAllToStandardOutput(buffer, static_cast<std::size_t>(got))) failed = true;
  }
  std::lock_guard guard(copy->lock);
  copy->writeFailed = failed;
  copy->done = true;
  copy->ended.notify_all();
}

void Release(StandardOutputCopy* copy) {
  for (const int fd : {copy->fifo, copy->stopRead, copy->stopWrite}) {
    if (fd >= 0) ::close(fd);
  }
  if (!copy->path.empty()) ::unlink(copy->path.c_str());
  delete copy;
}

}  // namespace

StandardOutputCopy* StartCopyToStandardOutput(const char* path) {
  auto* copy = new (std::nothrow) StandardOutputCopy;
  if (copy == nullptr) {
    detail::Fail(Error::NoMemory);
    return nullptr;
  }
  try {
    if (::mkfifo(path, 0600) != 0) {
      detail::FailWithErrno(errno);
      delete copy;
      return nullptr;
    }
    copy->path = path;
    int stop[2];
    copy->fifo = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (copy->fifo < 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      detail::FailWithErrno(errno);
      Release(copy);
      return nullptr;
    }
    copy->stopRead = stop[0];
    copy->stopWrite = stop[1];
    copy->thread = std::thread(Copy, copy);
    return copy;
  } catch (...) {
    detail::Fail(Error::NoMemory);
    Release(copy);
    return nullptr;
  }
}

bool FinishCopyToStandardOutput(StandardOutputCopy* copy, std::uint32_t limitMs) {
  if (copy == nullptr) return false;
  // A writer of its own, opened and closed: the copy sees the end even when no writer came.
  const int writer = ::open(copy->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  bool inTime = true;
  {
    std::unique_lock guard(copy->lock);
    inTime = copy->ended.wait_for(guard, std::chrono::milliseconds(limitMs),
                                  [copy] { return copy->done; });
  }
  if (!inTime) {
    const char stop = 1;
    while (::write(copy->stopWrite, &stop, 1) < 0 && errno == EINTR) {
    }
  }
  copy->thread.join();
  const bool ok = inTime && !copy->writeFailed;
  Release(copy);
  return ok;
}

}  // namespace plat
