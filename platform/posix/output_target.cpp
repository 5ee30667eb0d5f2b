// A job's output target (platform/output_target.h) and the stall-limited writes of pipes,
// FIFOs and devices (output_stream.h).
//
// How it works. A regular file is written through a hidden temporary file made with mkostemp
// in the target's own folder (so that the final rename is atomic and never crosses a file
// system); the handle's object remembers both names and removes the temporary file when it
// ends unkept. A device or FIFO is opened O_WRONLY | O_NONBLOCK: a write that meets a full pipe
// or a busy device waits in poll() for room, at most the stall limit. A FIFO without a reader
// makes the open fail with ENXIO; the open is tried again on every open event of the FIFO
// (inotify), at most the stall limit.
//
// What it does not support: a socket path (open() cannot open one); keeping the file mode or
// owner of a file that is replaced (the new file is 0600, as every file that holds a job).
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "errno_map.h"
#include "file_object.h"
#include "output_stream.h"
#include "thread_output.h"
#include "platform/output_target.h"
#include "platform/paths.h"

namespace plat {
namespace detail {
namespace {

constexpr std::uint32_t kDefaultStallLimitMs = 60000;

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, in whole milliseconds for poll().
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

// One poll of a wait towards `deadline`: a thread with a cancel word looks at it between slices.
constexpr int kCancelSliceMs = 100;
int SliceMs(Clock::time_point deadline) {
  const int left = RemainingMs(deadline);
  return ThreadHasCancelWord() ? std::min(left, kCancelSliceMs) : left;
}

Clock::time_point StallDeadline() {
  return Clock::now() + std::chrono::milliseconds(OutputStallLimitMs());
}

// A regular output file under its temporary name until it is kept.
class OutputFileObject final : public FileObject {
 public:
  OutputFileObject(int fd, std::string tempPath, std::string finalPath)
      : FileObject(fd, false, true, true),
        tempPath_(std::move(tempPath)),
        finalPath_(std::move(finalPath)) {}
  ~OutputFileObject() override {
    if (!kept_) ::unlink(tempPath_.c_str());
  }

  // Syncs the bytes and renames the file onto its name; errno on failure.
  int Keep() {
    if (::fsync(fd()) != 0) return errno;
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) return errno;
    kept_ = true;
    return 0;
  }

 private:
  std::string tempPath_;
  std::string finalPath_;
  bool kept_ = false;
};

// The hidden temporary file beside `finalPath` (".<leaf>.kvt-XXXXXX"); -1 with errno set.
int CreateTempBeside(const std::string& finalPath, std::string* tempPath) {
  const std::size_t slash = finalPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : finalPath.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  const std::string pattern = folder + "/." + leaf + ".kvt-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd >= 0) *tempPath = buffer.data();
  return fd;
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

bool WaitUntilWritable(int fd) {
  const Clock::time_point deadline = StallDeadline();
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

int OpenStreamForWriting(const std::string& hostPath) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(hostPath.c_str(), kFlags);
  if (fd >= 0 || errno != ENXIO) return fd;
  // A FIFO without a reader: wait for its open events; the open after adding the watch
  // catches a reader that came in between.
  const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events < 0) return -1;
  const Clock::time_point deadline = StallDeadline();
  int saved = ENXIO;
  if (::inotify_add_watch(events, hostPath.c_str(), IN_OPEN) < 0) {
    saved = errno;
  } else {
    for (;;) {
      fd = ::open(hostPath.c_str(), kFlags);
      if (fd >= 0 || errno != ENXIO) {
        saved = errno;
        break;
      }
      if (ThreadWaitCancelled()) {
        saved = ECANCELED;
        break;
      }
      pollfd entry{events, POLLIN, 0};
      const int ready = ::poll(&entry, 1, SliceMs(deadline));
      if (ready == 0 && Clock::now() >= deadline) {
        saved = ETIMEDOUT;
        break;
      }
      if (ready == 0) continue;
      if (ready < 0 && errno != EINTR) {
        saved = errno;
        break;
      }
      char drain[4096];
      while (::read(events, drain, sizeof drain) > 0) {
      }
    }
  }
  ::close(events);
  if (fd < 0) errno = saved;
  return fd;
}

}  // namespace detail

std::uint32_t OutputStallLimitMs() {
  static const std::uint32_t limit = [] {
    const char* text = std::getenv("KVT_STALL_LIMIT_SECONDS");
    if (text == nullptr || *text == '\0') return detail::kDefaultStallLimitMs;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
      return detail::kDefaultStallLimitMs;
    }
    const double ms = std::min(seconds * 1000.0, 24.0 * 3600 * 1000);
    return static_cast<std::uint32_t>(std::max(1.0, ms));
  }();
  return limit;
}

Handle OpenOutputTarget(const char* path) {
  try {
    std::string hostPath;
    if (path == nullptr || !ToHostPath(path, &hostPath) || hostPath.empty()) {
      detail::Fail(Error::InvalidArgument);
      return kInvalidHandle;
    }
    struct stat info;
    if (::stat(hostPath.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) {
        detail::Fail(Error::AccessDenied);
        return kInvalidHandle;
      }
      if (!S_ISREG(info.st_mode)) {
        const int fd = detail::OpenStreamForWriting(hostPath);
        if (fd < 0) {
          detail::FailWithErrno(errno);
          return kInvalidHandle;
        }
        return detail::Register(std::make_shared<detail::FileObject>(fd, false, true, false));
      }
      // A link to a file: the file it names is replaced, not the link.
      if (char* real = ::realpath(hostPath.c_str(), nullptr)) {
        hostPath = real;
        std::free(real);
      }
    } else if (errno != ENOENT) {
      detail::FailWithErrno(errno);
      return kInvalidHandle;
    }
    std::string tempPath;
    const int fd = detail::CreateTempBeside(hostPath, &tempPath);
    if (fd < 0) {
      detail::FailWithErrno(errno);
      return kInvalidHandle;
    }
    return detail::Register(
        std::make_shared<detail::OutputFileObject>(fd, std::move(tempPath), std::move(hostPath)));
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
}

bool CloseOutputTarget(Handle target, bool keep) {
  auto file = detail::LookupAs<detail::FileObject>(target);
  if (!file) return false;
  int error = 0;
  if (keep) {
    if (auto output = std::dynamic_pointer_cast<detail::OutputFileObject>(file)) {
      error = output->Keep();
    }
  }
  file.reset();
  detail::Unregister(target);
  return error == 0 || detail::FailWithErrno(error);
}

}  // namespace plat
