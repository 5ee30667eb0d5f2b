// Stall-limited writes of pipes, FIFOs and devices (output_stream.h), and the waits for room
// and the writes without waiting of platform/output_target.h.
//
// How it works. A device or FIFO is opened O_WRONLY | O_NONBLOCK: a write that meets a full
// pipe or a busy device waits in poll() for room, at most the stall limit. A FIFO without a
// reader makes the open fail with ENXIO; the open is tried again on every open event of the
// FIFO (inotify) and every 20 ms, at most the stall limit: a reader that opens without blocking
// sends an event, one blocked in its open() counts as a reader at once but sends its event only
// once a writer is there. A thread with a cancel word (platform/thread.h) looks at it at least
// every 100 ms of a wait, and a cancelled wait fails with ECANCELED.
//
// What it does not support: a socket path (open() cannot open one).
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "errno_map.h"
#include "file_object.h"
#include "output_stream.h"
#include "platform/files.h"
#include "platform/output_target.h"
#include "syscalls.h"
#include "thread_output.h"
#include "unique_fd.h"

namespace plat {
namespace detail {
namespace {

constexpr std::uint32_t kDefaultStallLimitMs = 60000;
constexpr double kLongestStallLimitMs = 24.0 * 3600 * 1000;
// How often the open of a FIFO looks again for a reader that sent no event.
constexpr int kReaderLookMs = 20;
// How often a wait of a thread with a cancel word looks at it.
constexpr int kCancelSliceMs = 100;

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, in whole milliseconds for poll().
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

// One poll of a wait towards `deadline`: a thread with a cancel word looks at it between slices.
int SliceMs(Clock::time_point deadline) {
  const int left = RemainingMs(deadline);
  return ThreadHasCancelWord() ? std::min(left, kCancelSliceMs) : left;
}

Clock::time_point DeadlineIn(std::uint32_t ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Waits until `fd` takes bytes again, at most until `deadline` (or the thread's cancel); false
// with errno set (ETIMEDOUT, ECANCELED or the wait's own) when not.
bool WaitForRoomUntil(int fd, Clock::time_point deadline) {
  for (;;) {
    if (ThreadWaitCancelled()) {
      errno = ECANCELED;
      return false;
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, SliceMs(deadline));
    if (ready > 0) return true;  // room, or an error that the next write reports
    if (ready == 0 && Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A pipe, FIFO or device of this layer: one whose writes may have to wait for room.
std::shared_ptr<FileObject> StreamOf(Handle file) {
  auto object = LookupAs<FileObject>(file);
  return object && !object->isRegular() ? object : nullptr;
}

}  // namespace

HoldBrokenPipeSignal::HoldBrokenPipeSignal() {
  sigemptyset(&pipeOnly_);
  sigaddset(&pipeOnly_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

HoldBrokenPipeSignal::~HoldBrokenPipeSignal() {
  sigset_t pending;
  if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec noWait{};
    while (sigtimedwait(&pipeOnly_, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool WaitUntilWritable(int fd) { return WaitForRoomUntil(fd, DeadlineIn(OutputStallLimitMs())); }

int OpenStreamForWriting(int folder, const std::string& leaf, const std::string& hostPath) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::openat(folder, leaf.c_str(), kFlags);
  if (fd >= 0 || errno != ENXIO) return fd;
  // A FIFO without a reader. The watch is only a quicker wake-up: without it the timer serves.
  const UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (events) ::inotify_add_watch(events.Get(), hostPath.c_str(), IN_OPEN | IN_DONT_FOLLOW);
  const Clock::time_point deadline = DeadlineIn(OutputStallLimitMs());
  for (;;) {
    // After the watch is added, so that a reader that came in between is found here.
    fd = ::openat(folder, leaf.c_str(), kFlags);
    if (fd >= 0 || errno != ENXIO) return fd;
    if (RemainingMs(deadline) == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (ThreadWaitCancelled()) {
      errno = ECANCELED;
      return -1;
    }
    pollfd entry{events.Get(), POLLIN, 0};
    if (::poll(&entry, events ? 1 : 0, std::min(SliceMs(deadline), kReaderLookMs)) < 0 &&
        errno != EINTR) {
      return -1;
    }
    char drain[4096];
    while (events && ::read(events.Get(), drain, sizeof drain) > 0) {
    }
  }
}

int OpenStreamForWriting(const std::string& hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : hostPath.substr(0, slash + 1);
  const UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return -1;
  return OpenStreamForWriting(folder.Get(), hostPath.substr(slash + 1), hostPath);
}

}  // namespace detail

std::uint32_t ParseStallLimitMs(const char* text) {
  if (text == nullptr || *text == '\0') return detail::kDefaultStallLimitMs;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
    return detail::kDefaultStallLimitMs;
  }
  const double ms = std::min(seconds * 1000.0, detail::kLongestStallLimitMs);
  return static_cast<std::uint32_t>(std::max(1.0, ms));
}

std::uint32_t OutputStallLimitMs() {
  static const std::uint32_t limit = ParseStallLimitMs(std::getenv("KVT_STALL_LIMIT_SECONDS"));
  return limit;
}

bool WaitForOutputRoom(Handle file, std::uint32_t timeoutMs) {
  const auto stream = detail::StreamOf(file);
  if (!stream) return true;  // a file or a printer takes bytes without a wait for room
  if (detail::WaitForRoomUntil(stream->fd(), detail::DeadlineIn(timeoutMs))) return true;
  return detail::FailWithErrno(errno);
}

bool WriteOutputNow(Handle file, const void* bytes, std::uint32_t count, std::uint32_t* done) {
  if (done) *done = 0;
  const auto object = detail::LookupAs<detail::FileObject>(file);
  if (!object) return false;
  return detail::WriteOpenFile(*object, bytes, count, done, detail::WhenFull::Return);
}

}  // namespace plat
