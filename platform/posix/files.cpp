// Files: open with access, share mode and disposition; read, write, seek, size, delete;
// unique temporary names; directory search with the original system's wildcard rules.
//
// How share modes work between processes: every open of a regular file takes shared
// open-file-description locks (which the kernel drops when the last descriptor of the open is
// closed, or its process dies) on lock bytes far beyond any real file size. One byte says "an
// open here has read access", one "write access", one "delete access"; three more say "an open
// here refuses to share read", "write", "delete". An open first takes the bytes for its access
// and for the sharing it refuses, then asks whether an open other than itself holds a
// conflicting byte: a refusal of an access it wants, or an access that it refuses to share.
// On conflict it closes, which drops its bytes, and fails with SharingViolation. Taking before
// testing means that two opens racing for the same file may both fail, but never both get in.
// DeleteFile takes the "delete access" byte and tests for a refusal of delete sharing.
//
// Choices and limits:
// - Locks need a readable descriptor, so an open with write access is opened read-write (the
//   handle still refuses reads without read access). A file that its owner may write but not
//   read cannot be opened for writing here (AccessDenied).
// - An open with access 0 (asking for size or times) is opened read-only, takes no share bytes
//   and is never refused by a share mode, as in the original system.
// - Devices and pipes are opened with exactly the access asked for and take no share bytes.
// - Processes that do not go through this layer are not bound by share modes.
// - A deleted file that is still open elsewhere (with kShareDelete) stays readable by its
//   holders; its name is free at once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errno_map.h"
#include "file_object.h"
#include "output_stream.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "syscalls.h"
#include "thread_output.h"

namespace plat {

namespace {

using detail::FileObject;

// Access bits beyond the three the header names, as callers of the original system pass them.
constexpr std::uint32_t kGenericAll = 0x10000000u;
constexpr std::uint32_t kReadData = 0x1;
constexpr std::uint32_t kWriteData = 0x2;
constexpr std::uint32_t kAppendData = 0x4;

struct Access {
  bool read = false;
  bool write = false;
  bool remove = false;
  bool Any() const { return read || write || remove; }
};

Access AccessOf(std::uint32_t access) {
  Access result;
  result.read = (access & (kGenericRead | kGenericAll | kReadData)) != 0;
  result.write = (access & (kGenericWrite | kGenericAll | kWriteData | kAppendData)) != 0;
  result.remove = (access & (kDeleteAccess | kGenericAll)) != 0;
  return result;
}

// ---- Share-mode locks ----

constexpr off_t kLockBase = off_t{1} << 62;
enum ShareByte : off_t {
  kHasRead = 0,
  kHasWrite,
  kHasDelete,
  kRefusesRead,
  kRefusesWrite,
  kRefusesDelete,
};

bool LockByte(int fd, int command, short type, ShareByte byte, struct flock* lock) {
  *lock = {};
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = kLockBase + byte;
  lock->l_len = 1;
  for (;;) {
    if (detail::sys::Lock(fd, command, lock) == 0) return true;
    int saved = errno;
    if (saved != EINTR) return detail::FailWithErrno(saved);
  }
}

bool TakeByte(int fd, ShareByte byte) {
  struct flock lock;
  return LockByte(fd, F_OFD_SETLK, F_RDLCK, byte, &lock);
}

// False, with SharingViolation, when an open other than the one behind `fd` holds `byte`.
bool FreeElsewhere(int fd, ShareByte byte) {
  struct flock lock;
  if (!LockByte(fd, F_OFD_GETLK, F_WRLCK, byte, &lock)) return false;
  return lock.l_type == F_UNLCK || detail::Fail(Error::SharingViolation);
}

// Enters this open's access and refusals, then checks them against every other open.
// False with SharingViolation on a conflict, or with the error of a failed lock call.
bool ClaimShare(int fd, Access access, std::uint32_t share) {
  struct Pair {
    bool wanted;
    bool refused;
    ShareByte has;
    ShareByte refuses;
  };
  const Pair pairs[] = {
      {access.read, (share & kShareRead) == 0, kHasRead, kRefusesRead},
      {access.write, (share & kShareWrite) == 0, kHasWrite, kRefusesWrite},
      {access.remove, (share & kShareDelete) == 0, kHasDelete, kRefusesDelete},
  };
  for (const Pair& pair : pairs) {
    if (pair.wanted && !TakeByte(fd, pair.has)) return false;
    if (pair.refused && !TakeByte(fd, pair.refuses)) return false;
  }
  for (const Pair& pair : pairs) {
    if (pair.wanted && !FreeElsewhere(fd, pair.refuses)) return false;
    if (pair.refused && !FreeElsewhere(fd, pair.has)) return false;
  }
  return true;
}

void ReleaseShare(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase;
  lock.l_len = kRefusesDelete + 1;
  // Not through the replaceable calls: injected lock failures are for claiming, not this.
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace detail {
FileObject::~FileObject() {
  if (isRegular_) ReleaseShare(fd_);
  ::close(fd_);
}
}  // namespace detail

namespace {

// ---- Errors ----

// ENOENT means a missing file when its folder exists, else a missing folder on the way.
// Allocates nothing, so that it serves on the way out of a failure for want of memory too.
bool FailMissing(const std::string& hostPath, int savedErrno) {
  if (savedErrno != ENOENT) return detail::FailWithErrno(savedErrno);
  char folder[PATH_MAX] = ".";
  const std::size_t slash = hostPath.find_last_of('/');
  if (slash != std::string::npos) {
    if (slash + 1 >= sizeof folder) return detail::Fail(Error::PathNotFound);
    std::memcpy(folder, hostPath.data(), slash + 1);
    folder[slash + 1] = '\0';
  }
  struct stat info;
  bool folderThere = ::stat(folder, &info) == 0 && S_ISDIR(info.st_mode);
  return detail::Fail(folderThere ? Error::NotFound : Error::PathNotFound);
}

bool FailOpen(const std::string& hostPath, int savedErrno) {
  if (savedErrno == EISDIR) return detail::Fail(Error::AccessDenied);
  if (savedErrno == ENOENT) return FailMissing(hostPath, savedErrno);
  return detail::FailWithErrno(savedErrno);
}

struct ScopedFd {
  explicit ScopedFd(int descriptor) : fd(descriptor) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Files that hold or describe a job are made with this mode, set again once made, since the
// umask may have taken the user's own rights as well.
constexpr mode_t kPrivateFileMode = 0600;

bool MakePrivate(int fd) {
  return ::fchmod(fd, kPrivateFileMode) == 0 || detail::FailWithErrno(errno);
}

int OpenRetrying(const std::string& hostPath, int flags, mode_t mode = 0666) {
  for (;;) {
    int fd = detail::sys::Open(hostPath.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool HostPathOf(const char* path, std::string* hostPath) {
  if (!path) return detail::Fail(Error::InvalidArgument);
  return ToHostPath(path, hostPath);
}

// ---- Opening ----

// Opens or creates as the disposition says; *created tells whether this call made the file.
int OpenForDisposition(const std::string& hostPath, int flags, Disposition disposition,
                       bool* created) {
  *created = false;
  switch (disposition) {
    case Disposition::CreateNew: {
      int fd = OpenRetrying(hostPath, flags | O_CREAT | O_EXCL);
      *created = fd >= 0;
      return fd;
    }
    case Disposition::OpenExisting:
    case Disposition::TruncateExisting:
      return OpenRetrying(hostPath, flags);
    case Disposition::CreateAlways:
    case Disposition::OpenAlways:
      // Exclusive creation first, so that a failure later removes only a file made here.
      // The loop ends unless the file keeps appearing and vanishing between the two opens.
      for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = OpenRetrying(hostPath, flags | O_CREAT | O_EXCL);
        if (fd >= 0) {
          *created = true;
          return fd;
        }
        if (errno != EEXIST) return -1;
        fd = OpenRetrying(hostPath, flags);
        if (fd >= 0 || errno != ENOENT) return fd;
      }
      errno = EBUSY;
      return -1;
  }
  errno = EINVAL;
  return -1;
}

bool TruncateToZero(int fd) {
  for (;;) {
    if (detail::sys::Ftruncate(fd, 0) == 0) return true;
    int saved = errno;
    if (saved != EINTR) return detail::FailWithErrno(saved);
  }
}

// ---- Characters of the system code page ----

// The byte length of the character at text[i]: a Shift-JIS pair, a UTF-8 sequence, or one byte.
std::size_t CharLength(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  if (SystemCodePage() != 65001) return IsLeadByte(byte) && i + 1 < text.size() ? 2 : 1;
  std::size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
  if (byte >= 0xF5 || i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

bool IsSeparator(std::string_view character) {
  return character.size() == 1 && (character[0] == '\\' || character[0] == '/');
}

// Where the folder part of a path ends: after its last separator, or after a bare drive.
std::size_t FolderEnd(std::string_view path) {
  std::size_t end = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t length = CharLength(path, i);
    if (IsSeparator(path.substr(i, length))) end = i + 1;
    i += length;
  }
  return end;
}

// ---- Wildcards ----
//
// The original system's rules: '?' matches one character, or none at a dot or at the end of
// the name; '*' matches any run; a '*' right before a dot never swallows the name's last dot;
// a dot before '*', '?' or the end of the pattern also matches the end of a name without one.
// So "*.*" matches every name and "*." the names without extension. Letters match regardless
// of case; characters beyond ASCII match only themselves.

enum class TokenKind { Literal, AnyRun, RunBeforeLastDot, OneOrNone, DotOrEnd };

struct Token {
  TokenKind kind;
  char bytes[4];
  std::uint8_t length;
};

std::vector<Token> CompilePattern(std::string_view pattern) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t length = CharLength(pattern, i);
    std::size_t next = i + length;
    char following = next < pattern.size() ? pattern[next] : '\0';
    Token token{TokenKind::Literal, {}, static_cast<std::uint8_t>(length)};
    std::memcpy(token.bytes, pattern.data() + i, length);
    if (length == 1 && pattern[i] == '?') {
      token.kind = TokenKind::OneOrNone;
    } else if (length == 1 && pattern[i] == '*') {
      token.kind = following == '.' ? TokenKind::RunBeforeLastDot : TokenKind::AnyRun;
    } else if (length == 1 && pattern[i] == '.' &&
               (following == '?' || following == '*' || following == '\0')) {
      token.kind = TokenKind::DotOrEnd;
    }
    tokens.push_back(token);
    i = next;
  }
  return tokens;
}

char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameCharacter(const Token& token, std::string_view character) {
  if (character.size() != token.length) return false;
  if (token.length == 1) return FoldCase(token.bytes[0]) == FoldCase(character[0]);
  return std::memcmp(token.bytes, character.data(), token.length) == 0;
}

// Runs the pattern as a set of states over the name's characters; both are at most a few
// hundred bytes, so the walk stays small.
bool MatchesPattern(const std::vector<Token>& pattern, std::string_view name) {
  std::vector<std::string_view> characters;
  std::size_t lastDot = std::string_view::npos;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t length = CharLength(name, i);
    if (length == 1 && name[i] == '.') lastDot = characters.size();
    characters.push_back(name.substr(i, length));
    i += length;
  }
  const std::size_t patternLength = pattern.size();
  std::vector<char> states(patternLength + 1, 0);
  std::vector<char> next(patternLength + 1, 0);
  auto followEmpty = [&](std::vector<char>& set, std::size_t at) {
    bool atEnd = at == characters.size();
    bool atDot = !atEnd && characters[at] == ".";
    for (std::size_t p = 0; p < patternLength; ++p) {
      if (!set[p]) continue;
      switch (pattern[p].kind) {
        case TokenKind::AnyRun:
        case TokenKind::RunBeforeLastDot: set[p + 1] = 1; break;
        case TokenKind::OneOrNone: if (atEnd || atDot) set[p + 1] = 1; break;
        case TokenKind::DotOrEnd: if (atEnd) set[p + 1] = 1; break;
        case TokenKind::Literal: break;
      }
    }
  };
  states[0] = 1;
  followEmpty(states, 0);
  for (std::size_t at = 0; at < characters.size(); ++at) {
    std::fill(next.begin(), next.end(), 0);
    std::string_view character = characters[at];
    bool isDot = character == ".";
    bool any = false;
    for (std::size_t p = 0; p < patternLength; ++p) {
      if (!states[p]) continue;
      const Token& token = pattern[p];
      switch (token.kind) {
        case TokenKind::Literal: if (SameCharacter(token, character)) next[p + 1] = 1; break;
        case TokenKind::AnyRun: next[p] = 1; break;
        case TokenKind::RunBeforeLastDot: if (at != lastDot) next[p] = 1; break;
        case TokenKind::OneOrNone: if (!isDot) next[p + 1] = 1; break;
        case TokenKind::DotOrEnd: if (isDot) next[p + 1] = 1; break;
      }
    }
    for (char state : next) any = any || state;
    if (!any) return false;
    states.swap(next);
    followEmpty(states, at + 1);
  }
  return states[patternLength] != 0;
}

// ---- Directory search ----

class SearchObject : public detail::KernelObject {
 public:
  SearchObject(DIR* folder, std::vector<Token> pattern)
      : folder_(folder), pattern_(std::move(pattern)) {}
  ~SearchObject() override { ::closedir(folder_); }

  // The next matching entry; false with NotFound at the end.
  bool Next(FindData* data) {
    std::lock_guard guard(lock_);
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(folder_);
      if (!entry) {
        int saved = errno;
        return saved != 0 ? detail::FailWithErrno(saved) : detail::Fail(Error::NotFound);
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || !MatchesPattern(pattern_, name)) continue;
      struct stat info;
      if (::fstatat(::dirfd(folder_), entry->d_name, &info, 0) != 0 &&
          ::fstatat(::dirfd(folder_), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone since it was listed
      }
      if (name.size() >= sizeof data->name) continue;  // cannot be reported whole
      std::memcpy(data->name, name.data(), name.size());
      data->name[name.size()] = '\0';
      data->size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
      data->lastWrite = info.st_mtim.tv_sec;
      data->isFolder = S_ISDIR(info.st_mode);
      return true;
    }
  }

 private:
  std::mutex lock_;
  DIR* folder_;
  std::vector<Token> pattern_;
};

// ---- Temporary names ----

constexpr std::uint32_t kTempNumbers = 0xFFFF;  // 1 to 0xFFFF

std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A start that differs between processes and between calls, so that walks rarely meet.
std::uint16_t StartNumber() {
  std::uint16_t forced;
  if (detail::TakeNextTempNumber(&forced)) return forced == 0 ? 1 : forced;
  static std::atomic<std::uint64_t> sequence{
      Mix(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(::getpid()) << 32))};
  std::uint64_t value = Mix(sequence.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
  return static_cast<std::uint16_t>(value % kTempNumbers + 1);
}

void PutHex4(std::uint32_t number, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 3; i >= 0; --i) {
    out[i] = kDigits[number & 0xF];
    number >>= 4;
  }
}

// A folder in the system's style (a drive or a `\` in it) is joined with `\`, a host folder
// with `/`; either way the result opens through OpenFile.
char JoinSeparator(std::string_view folder) {
  if (folder.size() >= 2 && folder[1] == ':') return '\\';
  for (std::size_t i = 0; i < folder.size();) {
    std::size_t length = CharLength(folder, i);
    if (length == 1 && folder[i] == '\\') return '\\';
    i += length;
  }
  return '/';
}

bool EndsWithSeparator(std::string_view folder) {
  bool ends = false;
  for (std::size_t i = 0; i < folder.size();) {
    std::size_t length = CharLength(folder, i);
    ends = IsSeparator(folder.substr(i, length));
    i += length;
  }
  return ends;
}

// ---- Opening and using files ----

// Takes back the non-blocking mode that an open used so as not to wait on a pipe or device.
bool Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return detail::FailWithErrno(errno);
  }
  return true;
}

// Makes the descriptor in `holder` a file handle: claims its share mode and, with `truncates`,
// cuts an existing regular file to zero only once the claim holds. A failure closes the file
// and removes it when the open made it (`created`), unless another open came in for it
// meanwhile.
Handle AdoptOpenFile(ScopedFd& holder, bool regular, const std::string& hostPath, bool created,
                     Access wanted, std::uint32_t share, bool truncates) {
  auto file = std::make_shared<FileObject>(holder.fd, wanted.read, wanted.write, regular);
  const int fd = std::exchange(holder.fd, -1);  // the file object owns it now
  auto fail = [&]() {
    Error error = LastError();
    file.reset();
    if (created && error != Error::SharingViolation) ::unlink(hostPath.c_str());
    SetLastError(error);
    return kInvalidHandle;
  };
  if (regular && wanted.Any()) {
    if (!ClaimShare(fd, wanted, share)) return fail();
  }
  if (truncates && regular && !created && !TruncateToZero(fd)) return fail();
  Handle handle = detail::Register(file);
  if (handle == kNoHandle) return fail();
  return handle;
}

// OpenFile without its guard against a failed allocation; `hostPath` and `created` tell the
// guard what to remove when an allocation fails after the file was made.
Handle OpenHostFile(const char* path, std::uint32_t access, std::uint32_t share,
                    Disposition disposition, std::string& hostPath, bool& created) {
  if (!HostPathOf(path, &hostPath)) return kInvalidHandle;
  auto dispositionValue = static_cast<std::uint32_t>(disposition);
  if (dispositionValue < 1 || dispositionValue > 5) {
    detail::Fail(Error::InvalidArgument);
    return kInvalidHandle;
  }
  const Access wanted = AccessOf(access);
  const bool truncates =
      disposition == Disposition::CreateAlways || disposition == Disposition::TruncateExisting;
  if (disposition == Disposition::TruncateExisting && !wanted.write) {
    detail::Fail(Error::AccessDenied);
    return kInvalidHandle;
  }

  struct stat info;
  bool special = ::stat(hostPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
                 !S_ISDIR(info.st_mode);
  int mode = O_RDONLY;
  if (special) {
    mode = wanted.write ? (wanted.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  } else if (wanted.write || truncates) {
    mode = O_RDWR;
  }

  ScopedFd holder{
      OpenForDisposition(hostPath, mode | O_CLOEXEC | O_NOCTTY, disposition, &created)};
  if (holder.fd < 0) {
    FailOpen(hostPath, errno);
    return kInvalidHandle;
  }
  if (::fstat(holder.fd, &info) != 0) {
    detail::FailWithErrno(errno);
    return kInvalidHandle;
  }
  if (S_ISDIR(info.st_mode)) {
    detail::Fail(Error::AccessDenied);
    if (created) ::unlink(hostPath.c_str());
    return kInvalidHandle;
  }
  return AdoptOpenFile(holder, S_ISREG(info.st_mode), hostPath, created, wanted, share, truncates);
}

// CreateOwnedFile without its guard against a failed allocation (see OpenHostFile).
Handle CreateOwnedHostFile(const char* path, std::uint32_t access, std::uint32_t share,
                           std::string& hostPath, bool& created) {
  if (!HostPathOf(path, &hostPath)) return kInvalidHandle;
  const Access wanted = AccessOf(access);
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  // The loop ends unless the name keeps appearing and vanishing between the two opens.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ScopedFd holder{OpenRetrying(hostPath, kFlags | O_CREAT | O_EXCL, kPrivateFileMode)};
    if (holder.fd >= 0) {
      created = true;
      if (!MakePrivate(holder.fd)) {
        ::unlink(hostPath.c_str());
        return kInvalidHandle;
      }
      return AdoptOpenFile(holder, true, hostPath, created, wanted, share, false);
    }
    if (errno != EEXIST) {
      FailOpen(hostPath, errno);
      return kInvalidHandle;
    }
    // Looked at before it is opened, so that a device or a pipe is never opened at all.
    struct stat link;
    if (::lstat(hostPath.c_str(), &link) != 0) {
      if (errno == ENOENT) continue;
      detail::FailWithErrno(errno);
      return kInvalidHandle;
    }
    if (!S_ISREG(link.st_mode) || link.st_uid != ::geteuid()) {
      detail::Fail(Error::AccessDenied);
      return kInvalidHandle;
    }
    // Non-blocking, so that a pipe put in its place meanwhile cannot hold the open.
    holder.fd = OpenRetrying(hostPath, kFlags | O_NONBLOCK);
    if (holder.fd < 0) {
      if (errno == ENOENT) continue;
      // A symbolic link put in its place meanwhile.
      if (errno == ELOOP) errno = EACCES;
      FailOpen(hostPath, errno);
      return kInvalidHandle;
    }
    struct stat info;
    if (::fstat(holder.fd, &info) != 0) {
      detail::FailWithErrno(errno);
      return kInvalidHandle;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_dev != link.st_dev ||
        info.st_ino != link.st_ino) {
      detail::Fail(Error::AccessDenied);
      return kInvalidHandle;
    }
    if (!Blocking(holder.fd) || !MakePrivate(holder.fd)) return kInvalidHandle;
    return AdoptOpenFile(holder, true, hostPath, false, wanted, share, true);
  }
  detail::Fail(Error::AccessDenied);
  return kInvalidHandle;
}

// OpenOwnedFile without its guard against a failed allocation.
Handle OpenOwnedHostFile(const char* path, std::uint32_t access, std::uint32_t share,
                         std::string& hostPath) {
  if (!HostPathOf(path, &hostPath)) return kInvalidHandle;
  const Access wanted = AccessOf(access);
  // Read-write for the share locks whenever it writes (see the notes at the top).
  const int mode = wanted.write ? O_RDWR : O_RDONLY;
  ScopedFd holder{OpenRetrying(hostPath, mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (holder.fd < 0) {
    if (errno == ELOOP) errno = EACCES;  // a symbolic link
    FailOpen(hostPath, errno);
    return kInvalidHandle;
  }
  struct stat info;
  if (::fstat(holder.fd, &info) != 0) {
    detail::FailWithErrno(errno);
    return kInvalidHandle;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    detail::Fail(Error::AccessDenied);
    return kInvalidHandle;
  }
  if (!Blocking(holder.fd)) return kInvalidHandle;
  return AdoptOpenFile(holder, true, hostPath, false, wanted, share, false);
}

// The status of the open file behind `handle`, for a call whose result goes to `result`:
// false, with the last error, for a handle that is no file, a null result or a failed fstat.
bool StatOpenFile(Handle handle, const void* result, struct stat* info) {
  auto file = detail::LookupAs<FileObject>(handle);
  if (!file) return false;
  if (result == nullptr) return detail::Fail(Error::InvalidArgument);
  if (::fstat(file->fd(), info) != 0) return detail::FailWithErrno(errno);
  return true;
}

}  // namespace

Handle OpenFile(const char* path, std::uint32_t access, std::uint32_t share,
                Disposition disposition, std::uint32_t /*attributes: no host equivalent*/) {
  std::string hostPath;
  bool created = false;
  try {
    return OpenHostFile(path, access, share, disposition, hostPath, created);
  } catch (const std::bad_alloc&) {
    // What was opened has been closed on the way out; a file made here goes too.
    if (created) ::unlink(hostPath.c_str());
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
}

Handle CreateOwnedFile(const char* path, std::uint32_t access, std::uint32_t share) {
  std::string hostPath;
  bool created = false;
  try {
    return CreateOwnedHostFile(path, access, share, hostPath, created);
  } catch (const std::bad_alloc&) {
    if (created) ::unlink(hostPath.c_str());
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
}

Handle OpenOwnedFile(const char* path, std::uint32_t access, std::uint32_t share) {
  std::string hostPath;
  try {
    return OpenOwnedHostFile(path, access, share, hostPath);
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
}

Handle OpenStandardInput() {
  try {
    ScopedFd holder(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    if (holder.fd < 0) {
      detail::FailWithErrno(errno == EBADF ? ENOENT : errno);
      return kInvalidHandle;
    }
    // Not claimed for share modes: the caller was handed this input, it did not open a file.
    auto file = std::make_shared<FileObject>(holder.fd, true, false, false);
    holder.fd = -1;
    const Handle handle = detail::Register(file);
    return handle == kNoHandle ? kInvalidHandle : handle;
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
}

bool ReadFile(Handle handle, void* buffer, std::uint32_t count, std::uint32_t* done) {
  if (done) *done = 0;
  auto file = detail::LookupAs<FileObject>(handle);
  if (!file) return false;
  if (!file->canRead()) return detail::Fail(Error::AccessDenied);
  if (!buffer && count > 0) return detail::Fail(Error::InvalidArgument);
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < count) {
    ssize_t got = detail::sys::Read(file->fd(), bytes + total, count - total);
    if (got < 0) {
      int saved = errno;
      if (saved == EINTR) continue;
      if (done) *done = total;
      return detail::FailWithErrno(saved);
    }
    if (got == 0) break;
    total += static_cast<std::uint32_t>(got);
    if (!file->isRegular()) break;  // a pipe or device gives what it has
  }
  if (done) *done = total;
  return true;
}

bool WriteFile(Handle handle, const void* bytes, std::uint32_t count, std::uint32_t* done) {
  if (done) *done = 0;
  auto file = detail::LookupAs<FileObject>(handle);
  if (!file) return false;
  return detail::WriteOpenFile(*file, bytes, count, done, detail::WhenFull::WaitForRoom);
}

bool detail::WriteOpenFile(const FileObject& file, const void* bytes, std::uint32_t count,
                           std::uint32_t* done, WhenFull whenFull) {
  if (done) *done = 0;
  if (!file.canWrite()) return detail::Fail(Error::AccessDenied);
  if (!bytes && count > 0) return detail::Fail(Error::InvalidArgument);
  const auto* source = static_cast<const unsigned char*>(bytes);
  std::uint32_t total = 0;
  // A pipe whose reader went away fails the write instead of ending the process.
  std::optional<detail::HoldBrokenPipeSignal> holdSignal;
  if (!file.isRegular()) holdSignal.emplace();
  while (total < count) {
    ssize_t put = detail::sys::Write(file.fd(), source + total, count - total);
    if (put < 0 && errno == EINTR) continue;
    // A stream opened without blocking (an output target) is full: it waits for room, within
    // the limit, or the write ends with what it took.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !file.isRegular()) {
      if (whenFull == WhenFull::Return) break;
      if (detail::WaitUntilWritable(file.fd())) continue;
    }
    if (put <= 0) {
      // A write that takes nothing without an error would loop for ever; call it a full disk.
      int saved = put < 0 ? errno : ENOSPC;
      if (done) *done = total;
      return detail::FailWithErrno(saved);
    }
    total += static_cast<std::uint32_t>(put);
    detail::NoteThreadWrite(static_cast<std::uint64_t>(put));
  }
  if (done) *done = total;
  return true;
}

bool SeekFile(Handle handle, std::int64_t offset, SeekFrom from, std::uint64_t* position) {
  auto file = detail::LookupAs<FileObject>(handle);
  if (!file) return false;
  int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t result = ::lseek(file->fd(), offset, whence);
  if (result < 0) return detail::FailWithErrno(errno);
  if (position) *position = static_cast<std::uint64_t>(result);
  return true;
}

bool FileSize(Handle handle, std::uint64_t* size) {
  struct stat info;
  if (!StatOpenFile(handle, size, &info)) return false;
  *size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool SetEndOfFile(Handle handle) {
  auto file = detail::LookupAs<FileObject>(handle);
  if (!file) return false;
  if (!file->canWrite()) return detail::Fail(Error::AccessDenied);
  off_t position = ::lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0) return detail::FailWithErrno(errno);
  for (;;) {
    if (detail::sys::Ftruncate(file->fd(), position) == 0) return true;
    int saved = errno;
    if (saved != EINTR) return detail::FailWithErrno(saved);
  }
}

// ---- Names in folders ----

bool IsOnNetworkFileSystem(const char* path) {
  // File system types (statfs f_type) of the network file systems the kernel mounts.
  constexpr std::uint32_t kNetworkTypes[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x564C,      // NCP
      0x01021997,  // 9P
      0x00C36400,  // Ceph
  };
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  struct statfs info;
  if (::statfs(hostPath.c_str(), &info) != 0) {
    const int saved = errno;
    FailMissing(hostPath, saved);
    return false;
  }
  const auto type = static_cast<std::uint32_t>(info.f_type);
  for (std::uint32_t network : kNetworkTypes) {
    if (type == network) return true;
  }
  return false;
}

bool DeleteFile(const char* path) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  // The delete is an open with delete access that shares everything, held across the unlink,
  // so that an open refusing delete sharing cannot slip in between test and removal.
  int fd = OpenRetrying(hostPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ScopedFd holder{fd};
  if (fd < 0) {
    int saved = errno;
    // A symbolic link, or a file this user may not read (so no open here can hold it either),
    // is removed without the share test.
    if (saved != ELOOP && saved != EACCES) return FailOpen(hostPath, saved);
  } else {
    struct stat info;
    if (::fstat(fd, &info) != 0) return detail::FailWithErrno(errno);
    if (S_ISDIR(info.st_mode)) return detail::Fail(Error::AccessDenied);
    if (S_ISREG(info.st_mode)) {
      Access removal;
      removal.remove = true;
      if (!ClaimShare(fd, removal, kShareRead | kShareWrite | kShareDelete)) return false;
    }
  }
  if (::unlink(hostPath.c_str()) != 0) {
    int saved = errno;
    return saved == EISDIR ? detail::Fail(Error::AccessDenied) : FailMissing(hostPath, saved);
  }
  return true;
}

bool FileLastWriteTime(const char* path, std::int64_t* seconds) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  if (!seconds) return detail::Fail(Error::InvalidArgument);
  struct stat info;
  if (::stat(hostPath.c_str(), &info) != 0) return FailMissing(hostPath, errno);
  *seconds = info.st_mtim.tv_sec;
  return true;
}

bool OpenFileLastWriteTime(Handle handle, std::int64_t* seconds) {
  struct stat info;
  if (!StatOpenFile(handle, seconds, &info)) return false;
  *seconds = info.st_mtim.tv_sec;
  return true;
}

bool FileExists(const char* path) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  struct stat info;
  if (::stat(hostPath.c_str(), &info) != 0) return FailMissing(hostPath, errno);
  if (S_ISDIR(info.st_mode)) return detail::Fail(Error::NotFound);
  return true;
}

bool RegularFileExists(const char* path) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  struct stat info;
  if (::stat(hostPath.c_str(), &info) != 0) return FailMissing(hostPath, errno);
  if (!S_ISREG(info.st_mode)) return detail::Fail(Error::NotFound);
  return true;
}

bool FolderExists(const char* path) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  struct stat info;
  if (::stat(hostPath.c_str(), &info) != 0) return FailMissing(hostPath, errno);
  if (!S_ISDIR(info.st_mode)) return detail::Fail(Error::PathNotFound);
  return true;
}

bool CreateFolder(const char* path) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return false;
  if (::mkdir(hostPath.c_str(), 0777) != 0) {
    int saved = errno;
    return saved == ENOENT ? detail::Fail(Error::PathNotFound) : detail::FailWithErrno(saved);
  }
  return true;
}

PrivateFolder MakePrivateFolder(const char* path, std::uint32_t* owner) {
  std::string hostPath;
  if (!HostPathOf(path, &hostPath)) return PrivateFolder::Failed;
  // A trailing slash would make the open below follow a symbolic link.
  while (hostPath.size() > 1 && hostPath.back() == '/') hostPath.pop_back();
  const bool created = ::mkdir(hostPath.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    const int saved = errno;
    if (saved == ENOENT) {
      detail::Fail(Error::PathNotFound);
    } else {
      detail::FailWithErrno(saved);
    }
    return PrivateFolder::Failed;
  }
  ScopedFd folder{::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) {
    const int saved = errno;
    struct stat link;
    if (::lstat(hostPath.c_str(), &link) == 0) {
      if (owner) *owner = link.st_uid;
      if (S_ISLNK(link.st_mode)) return PrivateFolder::SymbolicLink;
      if (!S_ISDIR(link.st_mode)) return PrivateFolder::NotAFolder;
      // Another user's folder that this one may not even open.
      if (link.st_uid != ::geteuid()) return PrivateFolder::OtherOwner;
    }
    detail::FailWithErrno(saved);
    return PrivateFolder::Failed;
  }
  struct stat info;
  if (::fstat(folder.fd, &info) != 0) {
    detail::FailWithErrno(errno);
    return PrivateFolder::Failed;
  }
  if (owner) *owner = info.st_uid;
  if (info.st_uid != ::geteuid()) return PrivateFolder::OtherOwner;
  // The umask may have taken more than group and other rights from a new folder.
  if (created && ::fchmod(folder.fd, 0700) != 0) {
    detail::FailWithErrno(errno);
    return PrivateFolder::Failed;
  }
  if (!created && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PrivateFolder::OpenToOthers;
  return PrivateFolder::Ready;
}

std::string MakeStateFolder() {
  const std::string folder = StateFolder();
  const std::string named = "the state folder " + folder;
  const std::string own = "set XDG_STATE_HOME to a folder of your own";
  if (folder.empty()) return "no home folder is known for your state; " + own;
  // The folders above, as the base directory rules want them made: 0700, left as they are when
  // there (the last one is checked below, and a link above it is the user's own doing).
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    if (::mkdir(folder.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot make " + named + " (" + std::strerror(errno) + "); " + own;
    }
  }
  std::uint32_t owner = 0;
  switch (MakePrivateFolder(folder.c_str(), &owner)) {
    case PrivateFolder::Ready: break;
    case PrivateFolder::NotAFolder: return named + " is not a folder; " + own;
    case PrivateFolder::SymbolicLink:
      return named + " is a symbolic link" +
             (owner == ::geteuid() ? std::string() : " of user " + UserNameOf(owner)) +
             ", which kvt never follows; " + own;
    case PrivateFolder::OtherOwner:
      return named + " belongs to user " + UserNameOf(owner) + "; " + own;
    case PrivateFolder::OpenToOthers: break;
    case PrivateFolder::Failed:
      return "cannot make " + named + " (" + ErrorText(LastError()) + "); " + own;
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return "cannot examine " + named + " (" + std::strerror(errno) + "); " + own;
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return named + " is open to others (mode " + mode + "); run chmod 700 " + folder;
  }
  return {};
}

namespace {

// How a temporary name is made: a new empty file, one of mode 0600, or a further name of the
// file `linked` (a host path) whose identity `source` holds.
struct TempFileKind {
  bool privateFile = false;
  const std::string* linked = nullptr;
  struct stat source {};
};

// Gives the file of `kind.linked` the name `hostPath`. False with errno EEXIST when the name is
// taken; with NotSupported set (errno 0) when the file cannot have it.
bool LinkTempName(const TempFileKind& kind, const std::string& hostPath) {
  if (::link(kind.linked->c_str(), hostPath.c_str()) != 0) {
    const int saved = errno;
    if (saved == EXDEV || saved == EPERM || saved == EMLINK) {
      detail::Fail(Error::NotSupported);
      errno = 0;
    }
    return false;
  }
  // The name may have been given to another file between the look and the link.
  struct stat made;
  if (::lstat(hostPath.c_str(), &made) != 0 || made.st_dev != kind.source.st_dev ||
      made.st_ino != kind.source.st_ino || made.st_nlink != 2) {
    ::unlink(hostPath.c_str());
    detail::Fail(Error::NotSupported);
    errno = 0;
    return false;
  }
  return true;
}

// GetTempFileName without its guard against a failed allocation; every allocation comes
// before the file is made.
std::uint32_t MakeTempFileName(const char* folder, const char* prefix, std::uint32_t unique,
                               char* out, std::uint32_t outSize, const TempFileKind& kind) {
  const bool privateFile = kind.privateFile;
  if (!folder || !out) {
    detail::Fail(Error::InvalidArgument);
    return 0;
  }
  std::string_view folderText = folder;
  std::string_view prefixText = prefix ? prefix : "";
  std::size_t prefixEnd = 0;
  for (int characters = 0; characters < 3 && prefixEnd < prefixText.size(); ++characters) {
    std::size_t length = CharLength(prefixText, prefixEnd);
    if (IsSeparator(prefixText.substr(prefixEnd, length))) {
      detail::Fail(Error::InvalidArgument);  // the name must stay inside the folder
      return 0;
    }
    prefixEnd += length;
  }
  prefixText = prefixText.substr(0, prefixEnd);

  // "<folder><separator><prefix>XXXX.TMP", with the four digits patched in per try.
  std::string systemPath(folderText);
  if (!folderText.empty() && !EndsWithSeparator(folderText)) {
    systemPath.push_back(JoinSeparator(folderText));
  }
  systemPath.append(prefixText);
  const std::size_t digitsAt = systemPath.size();
  systemPath.append("0000.TMP");
  if (systemPath.size() + 1 > outSize) {
    detail::Fail(Error::BufferTooSmall);
    return 0;
  }
  auto deliver = [&](std::uint32_t number, std::uint32_t result) {
    PutHex4(number, &systemPath[digitsAt]);
    std::memcpy(out, systemPath.c_str(), systemPath.size() + 1);
    return result;
  };
  if (unique != 0) return deliver(unique & 0xFFFF, unique);

  std::string hostPath;
  if (!ToHostPath(systemPath, &hostPath)) return 0;
  std::string hostFolder = hostPath.substr(0, hostPath.size() - prefixText.size() - 8);
  struct stat info;
  if (::stat(hostFolder.empty() ? "." : hostFolder.c_str(), &info) != 0) {
    int saved = errno;
    if (saved == ENOENT || saved == ENOTDIR) {
      detail::Fail(Error::PathNotFound);
    } else {
      detail::FailWithErrno(saved);
    }
    return 0;
  }
  if (!S_ISDIR(info.st_mode)) {
    detail::Fail(Error::PathNotFound);
    return 0;
  }
  const std::size_t hostDigitsAt = hostPath.size() - 8;
  std::uint32_t number = StartNumber();
  for (std::uint32_t tries = 0; tries < kTempNumbers; ++tries) {
    PutHex4(number, &hostPath[hostDigitsAt]);
    if (kind.linked != nullptr) {
      if (LinkTempName(kind, hostPath)) return deliver(number, number);
      const int saved = errno;
      if (saved == 0) return 0;
      if (saved != EEXIST) {
        FailOpen(hostPath, saved);
        return 0;
      }
      number = number == kTempNumbers ? 1 : number + 1;
      continue;
    }
    int fd = OpenRetrying(hostPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          privateFile ? kPrivateFileMode : 0666);
    if (fd >= 0) {
      const bool made = !privateFile || MakePrivate(fd);
      ::close(fd);
      if (!made) {
        const Error error = LastError();
        ::unlink(hostPath.c_str());
        detail::Fail(error);
        return 0;
      }
      return deliver(number, number);
    }
    int saved = errno;
    if (saved != EEXIST) {
      FailOpen(hostPath, saved);
      return 0;
    }
    number = number == kTempNumbers ? 1 : number + 1;
  }
  detail::Fail(Error::AlreadyExists);
  return 0;
}

struct FolderCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// FindFirstFile without its guard against a failed allocation.
Handle FindFirst(const char* pattern, FindData* data) {
  if (!pattern || !data) {
    detail::Fail(Error::InvalidArgument);
    return kInvalidHandle;
  }
  std::string_view text = pattern;
  std::size_t folderEnd = FolderEnd(text);
  std::string_view namePattern = text.substr(folderEnd);
  if (namePattern.empty()) {
    detail::Fail(Error::NotFound);
    return kInvalidHandle;
  }
  std::vector<Token> compiled = CompilePattern(namePattern);
  std::string hostFolder = ".";
  if (folderEnd > 0 && !ToHostPath(text.substr(0, folderEnd), &hostFolder)) return kInvalidHandle;
  int fd = OpenRetrying(hostFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    detail::Fail(saved == ENOENT || saved == ENOTDIR ? Error::PathNotFound
                                                     : detail::FromErrno(saved));
    return kInvalidHandle;
  }
  std::unique_ptr<DIR, FolderCloser> folderStream(::fdopendir(fd));
  if (!folderStream) {
    int saved = errno;
    ::close(fd);
    detail::FailWithErrno(saved);
    return kInvalidHandle;
  }
  auto search = std::make_shared<SearchObject>(folderStream.get(), std::move(compiled));
  folderStream.release();  // the search object closes it now
  if (!search->Next(data)) return kInvalidHandle;
  Handle handle = detail::Register(std::move(search));
  return handle == kNoHandle ? kInvalidHandle : handle;
}

}  // namespace

// A failed allocation fails these calls with NoMemory; the unwinding has released what they
// held (descriptors through their owners), and a temporary name is taken only after the last
// allocation.
std::uint32_t GetTempFileName(const char* folder, const char* prefix, std::uint32_t unique,
                              char* out, std::uint32_t outSize) {
  try {
    return MakeTempFileName(folder, prefix, unique, out, outSize, TempFileKind{});
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return 0;
  }
}

std::uint32_t GetPrivateTempFileName(const char* folder, const char* prefix, char* out,
                                     std::uint32_t outSize) {
  try {
    return MakeTempFileName(folder, prefix, 0, out, outSize, TempFileKind{.privateFile = true});
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return 0;
  }
}

std::uint32_t LinkTempFileName(const char* from, const char* folder, const char* prefix,
                               char* out, std::uint32_t outSize) {
  try {
    std::string source;
    if (!HostPathOf(from, &source)) return 0;
    TempFileKind kind{.linked = &source};
    if (::lstat(source.c_str(), &kind.source) != 0) {
      FailMissing(source, errno);
      return 0;
    }
    if (!S_ISREG(kind.source.st_mode) || kind.source.st_uid != ::geteuid() ||
        kind.source.st_nlink != 1) {
      detail::Fail(Error::NotSupported);
      return 0;
    }
    return MakeTempFileName(folder, prefix, 0, out, outSize, kind);
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return 0;
  }
}

Handle FindFirstFile(const char* pattern, FindData* data) {
  try {
    return FindFirst(pattern, data);
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return kInvalidHandle;
  }
}

bool FindNextFile(Handle handle, FindData* data) {
  auto search = detail::LookupAs<SearchObject>(handle);
  if (!search) return false;
  if (!data) return detail::Fail(Error::InvalidArgument);
  try {
    return search->Next(data);
  } catch (const std::bad_alloc&) {
    return detail::Fail(Error::NoMemory);
  }
}

}  // namespace plat
