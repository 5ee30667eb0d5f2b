// A job's output target (platform/output_target.h): where its name lies, and the file that a
// regular output is written into until it is kept.
//
// How it works. The target's folder is found by output_path.h (no other user's link in a folder
// that others may write to is followed) and held open, so that every later step names the file
// relative to that folder. A regular file is written as an unnamed file of that folder
// (O_TMPFILE): a job that dies or is dropped leaves nothing, and a kept one is linked in under
// its name (through a hidden name and a rename when the name is taken, so that the old file
// is replaced at once). Where the file system has no unnamed files, the file gets a hidden
// name, ".<name>.kvt-XXXXXX", renamed onto the name when kept. Either way the job holds a lock
// on the file while it lives; each open of a target first removes the hidden names in its
// folder whose lock nobody holds (older than a grace that covers the moment between creation
// and lock): those of jobs whose server was killed.
//
// What it does not support: keeping the file mode or owner of a file that is replaced (the new
// file is 0600, as every file that holds a job); hidden names of jobs that died in a folder
// that no target is opened in again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "errno_map.h"
#include "file_object.h"
#include "output_path.h"
#include "output_stream.h"
#include "platform/output_target.h"
#include "platform/paths.h"
#include "syscalls.h"
#include "unique_fd.h"

namespace plat {
namespace detail {
namespace {

constexpr std::string_view kHiddenMark = ".kvt-";
constexpr std::size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;
// A hidden name younger than this may belong to a job that has not taken its lock yet.
constexpr std::chrono::seconds kSweepGrace{10};
// The byte a live job holds locked in its file (unnamed files take no share-mode locks).
constexpr off_t kLiveByte = 0;

// ".<leaf>.kvt-" followed by six letters or digits.
std::string HiddenName(const std::string& leaf) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t noise = 0;
  if (::getrandom(&noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
    // Early in boot: the clock and the process still make names that rarely meet (and a name
    // that is taken is only tried again).
    noise = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                0x9E3779B97F4A7C15ull ^
            static_cast<std::uint64_t>(::getpid());
  }
  std::string name = "." + leaf + std::string(kHiddenMark);
  for (std::size_t i = 0; i < kSuffixLength; ++i, noise /= sizeof kAlphabet - 1) {
    name += kAlphabet[noise % (sizeof kAlphabet - 1)];
  }
  return name;
}

bool IsHiddenName(std::string_view name) {
  if (name.size() < 1 + kHiddenMark.size() + kSuffixLength + 1 || name.front() != '.') {
    return false;
  }
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  return name.substr(0, name.size() - kSuffixLength).ends_with(kHiddenMark) &&
         std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The live byte, as a lock record of `type`.
struct flock LiveByte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLiveByte;
  lock.l_len = 1;
  return lock;
}

bool TakeLiveLock(int fd) {
  struct flock lock = LiveByte(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True when no open anywhere holds the live lock of the file behind `fd`.
bool NobodyHolds(int fd) {
  struct flock lock = LiveByte(F_WRLCK);
  while (::fcntl(fd, F_OFD_GETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return lock.l_type == F_UNLCK;
}

// Removes the hidden names in `folder` of this user's jobs that died. Best effort: a folder
// that cannot be read is left as it is.
void SweepDeadPartialOutputs(int folder) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(entries)) {
    if (!IsHiddenName(entry->d_name)) continue;
    const UniqueFd file(::openat(folder, entry->d_name,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (now - written < kSweepGrace || !NobodyHolds(file.Get())) continue;
    struct stat named {};
    // Only the file judged: the name may have been given to another meanwhile.
    if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
      ::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

// Gives the unnamed file `fd` the name `name` in `folder`; errno on failure (EEXIST: taken).
int LinkUnnamed(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // No /proc: linking by descriptor needs a privilege that the process may have.
  return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// A regular output file: unnamed (or under its hidden name) until it is kept.
class OutputFileObject final : public FileObject {
 public:
  OutputFileObject(int fd, OutputPlace place, std::string hiddenName)
      : FileObject(fd, false, true, true),
        place_(std::move(place)),
        hiddenName_(std::move(hiddenName)) {}
  ~OutputFileObject() override {
    if (!kept_ && !hiddenName_.empty()) ::unlinkat(place_.folder.Get(), hiddenName_.c_str(), 0);
  }

  // Syncs the bytes and puts the file under its name; errno on failure.
  int Keep() {
    if (::fsync(fd()) != 0) return errno;
    const int folder = place_.folder.Get();
    if (hiddenName_.empty()) {
      const int error = LinkUnnamed(fd(), folder, place_.leaf);
      if (error != EEXIST) {
        kept_ = error == 0;
        return error;
      }
      // The name is taken: a hidden name first, then a rename replaces what has the name.
      for (int attempt = 0; hiddenName_.empty(); ++attempt) {
        std::string name = HiddenName(place_.leaf);
        const int linked = LinkUnnamed(fd(), folder, name);
        if (linked == 0) {
          hiddenName_ = std::move(name);
        } else if (linked != EEXIST || attempt + 1 == kNameAttempts) {
          return linked;
        }
      }
    }
    if (::renameat(folder, hiddenName_.c_str(), folder, place_.leaf.c_str()) != 0) return errno;
    kept_ = true;
    return 0;
  }

 private:
  OutputPlace place_;
  std::string hiddenName_;  // empty while the file has no name
  bool kept_ = false;
};

// O_TMPFILE's answers where the file system (or an old kernel) has no unnamed files.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

Handle CreateOutputFile(OutputPlace place) {
  const int folder = place.folder.Get();
  SweepDeadPartialOutputs(folder);
  std::string hiddenName;
  int fd = -1;
  // Without /proc an unnamed file may never get its name: a hidden name is used from the start.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd = sys::OpenAt(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && !NoUnnamedFiles(errno)) {
      FailWithErrno(errno);
      return kInvalidHandle;
    }
  }
  for (int attempt = 0; fd < 0; ++attempt) {
    hiddenName = HiddenName(place.leaf);
    fd = sys::OpenAt(folder, hiddenName.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 == kNameAttempts)) {
      FailWithErrno(errno);
      return kInvalidHandle;
    }
  }
  if (!TakeLiveLock(fd)) {
    const int saved = errno;
    if (!hiddenName.empty()) ::unlinkat(folder, hiddenName.c_str(), 0);
    ::close(fd);
    FailWithErrno(saved);
    return kInvalidHandle;
  }
  return Register(std::make_shared<OutputFileObject>(fd, std::move(place), std::move(hiddenName)));
}

}  // namespace
}  // namespace detail

Handle OpenOutputTarget(const char* path) {
  try {
    std::string hostPath;
    if (path == nullptr || !ToHostPath(path, &hostPath) || hostPath.empty()) {
      detail::Fail(Error::InvalidArgument);
      return kInvalidHandle;
    }
    detail::OutputPlace place;
    if (!detail::ResolveOutputPlace(hostPath, &place)) return kInvalidHandle;
    if (place.leaf.empty()) {  // the path names a folder
      detail::Fail(Error::AccessDenied);
      return kInvalidHandle;
    }
    struct stat info {};
    if (::fstatat(place.folder.Get(), place.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(info.st_mode)) {
        detail::Fail(Error::AccessDenied);
        return kInvalidHandle;
      }
      // A link put there since the path was resolved is never followed.
      if (S_ISLNK(info.st_mode)) {
        detail::Fail(Error::UntrustedLink);
        return kInvalidHandle;
      }
      if (!S_ISREG(info.st_mode)) {
        const int fd = detail::OpenStreamForWriting(place.folder.Get(), place.leaf, place.Path());
        if (fd < 0) {
          detail::FailWithErrno(errno);
          return kInvalidHandle;
        }
        return detail::Register(std::make_shared<detail::FileObject>(fd, false, true, false));
      }
    } else if (errno != ENOENT) {
      detail::FailWithErrno(errno);
      return kInvalidHandle;
    }
    return detail::CreateOutputFile(std::move(place));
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
