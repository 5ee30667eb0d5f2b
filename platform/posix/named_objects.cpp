// Named objects on files in a namespace folder.
//
// How it works. Each user has a namespace folder, /dev/shm/kvt-<uid> (mode 0700, created when
// missing; its owner and mode are checked on every use, and a symlink is refused). There is no
// namespace shared between users: a server serves the user it runs as, and printers are shared
// through a CUPS queue instead (KVT_OBJECT_GROUP, which once named a shared namespace, is
// refused). KVT_OBJECT_DIR=<absolute path> replaces the folder (tests give each process its
// own) and is checked the same way.
// Each name is one file: a header (magic, version, pointer width, kind, flags, payload size,
// the full name) and the payload after it. The file name escapes every byte outside
// [A-Za-z0-9_-] and hashes long names (the header's name is compared then), so that no name,
// whatever it holds, can reach outside the folder.
//
// Lifetime rests on open-file-description locks, which belong to one open of the file and are
// dropped by the kernel when the process holding them dies:
//   byte 0, the gate: write-locked around every join and every last close, waiting at most
//     kGateWaitMs (a gate is held for a few system calls; a holder stopped or gone astray
//     makes the open fail, never wait for ever, and an interrupt ends the wait at once);
//   byte 1, liveness: each process that holds the object keeps a read lock on it.
// The protocol:
//   - Create of an absent name builds the whole file under a temporary name, takes its gate
//     and liveness locks, and links it to the name, which fails when the name has appeared
//     meanwhile (the creator then joins that object). Nobody ever sees a half-made object.
//   - Join (create or open of an existing name): open the file, take its gate, and check that
//     the name still leads to that file (a last closer may have unlinked it: start again). If
//     the liveness byte can be write-locked, nobody holds the object: its last holder died.
//     Such a stale file is unlinked; open then fails with NotFound and create makes a new
//     object. Otherwise take a read lock and check the header.
//   - Whether another process holds an object: a write lock on the liveness byte would conflict
//     with its read lock (this process's own read lock, on the same description, does not).
//   - Last close in a process: take the gate and drop the liveness lock; if the liveness byte
//     can now be write-locked, no process holds the object any more: unlink the name when it
//     still leads to this file. Locks are dropped explicitly, because a mapping of the file
//     keeps its file description, and with it the locks, alive past close().
// Stale files are unlinked, never re-initialised in place, so memory that some process still
// maps (a view, or a mutex one of its live threads owns) is never changed under it.
//
// Not supported: a forked child shares its parent's file descriptions, and so its locks,
// until it execs; an object must not be closed in both. A view of shared memory keeps its
// bytes but not the name. The processes of one namespace must share one pointer width (the
// mutex layout differs); the header refuses a mismatch.
#include "named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "errno_map.h"
#include "platform/console.h"
#include "platform/fault_injection.h"
#include "platform/user.h"
#include "unique_fd.h"

namespace plat::detail {

// The parts of a NamedObject, handed over once everything has been set up.
struct NamedObject::Parts {
  ObjectKind kind = ObjectKind::Event;
  std::uint32_t flags = 0;
  std::uint64_t payloadSize = 0;
  int file = -1;
  int folder = -1;
  std::string fileName;
  void* mapping = nullptr;
  std::size_t mappingLength = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

namespace {

// The object file's header; native byte order, since only processes of this machine read it.
//   0 u32 magic   4 u16 version   6 u16 pointer width in bits   8 u32 kind   12 u32 flags
//  16 u64 payload size   24 u32 name length   28 u32 reserved   32 name (no terminator)
constexpr std::uint32_t kMagic = 0x4F54564Bu;  // "KVTO"
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kNameOffset = 32;
constexpr std::size_t kHeaderSize = kNameOffset + kMaxObjectName;
// Events and mutexes follow the header; shared memory starts on a page boundary of its own
// (the largest page size in use), so that no view of it reaches the header.
constexpr std::uint64_t kSmallPayloadOffset = 320;
constexpr std::uint64_t kPagePayloadOffset = 65536;
static_assert(kHeaderSize <= kSmallPayloadOffset);

std::uint64_t PayloadOffsetOf(ObjectKind kind) {
  return kind == ObjectKind::SharedMemory ? kPagePayloadOffset : kSmallPayloadOffset;
}

constexpr off_t kGateByte = 0;
constexpr off_t kLivenessByte = 1;
// How long a gate is waited for (see TakeGate).
constexpr std::uint64_t kGateWaitMs = 5000;

constexpr std::size_t kMaxEscapedFileName = 200;
constexpr int kMaxAttempts = 100;

struct Header {
  ObjectKind kind;
  std::uint32_t flags;
  std::uint64_t payloadSize;
  std::string_view name;
};

bool LockByte(int fd, off_t byte, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool TryWriteLock(int fd, off_t byte) { return LockByte(fd, byte, F_WRLCK); }
bool TakeReadLock(int fd, off_t byte) { return LockByte(fd, byte, F_RDLCK); }
void Unlock(int fd, off_t byte) { LockByte(fd, byte, F_UNLCK); }

// Takes the gate within kGateWaitMs, trying again after pauses that grow from 50 us to 10 ms:
// the kernel can wait for a lock without a bound only, and one held by a process that was
// stopped (or by anyone who can open the file) must not hold this one for ever. With
// `interruptible`, an interrupt (Ctrl-C of a program that catches it) ends the wait at once.
// False with TimedOut or Cancelled then, or with the error of the lock call.
bool TakeGate(int fd, bool interruptible = true) {
  std::uint64_t waitedUs = 0;
  for (std::uint64_t pauseUs = 50;; pauseUs = std::min<std::uint64_t>(pauseUs * 2, 10000)) {
    if (TryWriteLock(fd, kGateByte)) return true;
    if (errno != EAGAIN && errno != EACCES) return FailWithErrno(errno);
    if (interruptible && InterruptRequested()) return Fail(Error::Cancelled);
    if (waitedUs >= kGateWaitMs * 1000) return Fail(Error::TimedOut);
    const struct timespec pause {0, static_cast<long>(pauseUs * 1000)};
    nanosleep(&pause, nullptr);
    waitedUs += pauseUs;
  }
}

// Holds the gate of one object file for a scope.
class GateHold {
 public:
  explicit GateHold(int fd) : fd_(fd), held_(TakeGate(fd)) {}
  ~GateHold() { Leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool Held() const { return held_; }
  void Leave() {
    if (held_) Unlock(fd_, kGateByte);
    held_ = false;
  }
  // The descriptor has a new owner, whose close leaves the gate if need be.
  void Dismiss() { held_ = false; }

 private:
  int fd_;
  bool held_;
};

// --- the namespace folder ---

struct Namespace {
  UniqueFd folder;
};

std::string DefaultFolderBase() {
  struct stat status {};
  if (stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode)) return "/dev/shm";
  return "/tmp";
}

bool FolderIsSafe(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Why the namespace folder is refused: one phrase for a person, with what to do.
void Explain(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

constexpr const char* kOwnFolder = "point KVT_OBJECT_DIR at a folder of your own";

// What has the name `path` when it is no folder of this user: whose it is and what to do.
// Something of another user cannot be removed by this one, so only the setting is offered.
std::string ExplainUnsafe(const std::string& path, const struct stat& status) {
  const std::string named = "the object folder " + path;
  const bool own = status.st_uid == geteuid();
  const std::string whose = own ? "" : " of user " + UserNameOf(status.st_uid);
  if (S_ISLNK(status.st_mode)) {
    return named + " is a symbolic link" + whose + ", which kvt never follows; " +
           (own ? "name the real folder instead, or " : "") + kOwnFolder;
  }
  if (!S_ISDIR(status.st_mode)) {
    return named + " is a file" + whose + ", not a folder; " +
           (own ? "remove it, or " : "") + kOwnFolder;
  }
  if (!own) return named + " belongs to user " + UserNameOf(status.st_uid) + "; " + kOwnFolder;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return named + " is open to others (mode " + mode + "); run chmod 700 " + path;
}

// Opens the namespace folder of the caller, creating it when missing, and checks that it is
// a folder that only its user can reach. On refusal *why (may be null) says why.
bool OpenNamespace(Namespace* space, std::string* why = nullptr) {
  const char* groupName = std::getenv("KVT_OBJECT_GROUP");
  if (groupName && *groupName) {
    Explain(why, "KVT_OBJECT_GROUP is no longer supported: each user's jobs run in a server of "
                 "their own; share a printer between users through a CUPS queue instead, and "
                 "unset KVT_OBJECT_GROUP");
    return Fail(Error::NotSupported);
  }
  std::string path;
  const char* configured = std::getenv("KVT_OBJECT_DIR");
  if (configured && *configured) {
    if (configured[0] != '/') {
      Explain(why, std::string("KVT_OBJECT_DIR=") + configured +
                       " is not an absolute path; give one that starts with /");
      return Fail(Error::InvalidArgument);
    }
    path = configured;
  } else {
    path = DefaultFolderBase() + "/kvt-" + std::to_string(geteuid());
  }

  const bool created = mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    const int saved = errno;
    Explain(why, saved == ENOENT
                     ? "the object folder " + path +
                           " cannot be made: its parent folder is missing; make that first"
                     : "the object folder " + path + " cannot be made (" +
                           std::strerror(saved) + "); choose another KVT_OBJECT_DIR");
    return Fail(saved == ENOENT ? Error::PathNotFound : FromErrno(saved));
  }
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int saved = errno;
    // What has the name says whose it is (another user's folder cannot even be opened).
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && !FolderIsSafe(named)) {
      Explain(why, ExplainUnsafe(path, named));
    } else {
      Explain(why, "the object folder " + path + " cannot be opened (" + std::strerror(saved) +
                       "); " + kOwnFolder);
    }
    return Fail(saved == ELOOP || saved == ENOTDIR ? Error::AccessDenied : FromErrno(saved));
  }
  struct stat status {};
  if (fstat(folder.Get(), &status) != 0) {
    const int saved = errno;
    Explain(why, "the object folder " + path + " cannot be examined (" + std::strerror(saved) +
                     ")");
    return FailWithErrno(saved);
  }
  if (!FolderIsSafe(status)) {
    Explain(why, ExplainUnsafe(path, status));
    return Fail(Error::AccessDenied);
  }
  space->folder = std::move(folder);
  return true;
}

// --- names ---

std::uint64_t Fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool ValidName(const char* name) {
  if (!name || !*name) return Fail(Error::InvalidArgument);
  if (std::strlen(name) > kMaxObjectName) return Fail(Error::InvalidArgument);
  return true;
}

std::string FileNameFor(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped = "e-";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  if (escaped.size() <= kMaxEscapedFileName) return escaped;
  std::string hashed = "h-";
  for (std::uint64_t part :
       {Fnv1a(name, 0xcbf29ce484222325ull), Fnv1a(name, 0x84222325cbf29ce4ull)}) {
    for (int shift = 60; shift >= 0; shift -= 4) hashed += kHex[(part >> shift) & 15];
  }
  return hashed;
}

// --- the header ---

void EncodeHeader(const ObjectRecipe& recipe, std::string_view name, unsigned char* out) {
  const std::uint16_t version = kVersion;
  const std::uint16_t pointerBits = sizeof(void*) * 8;
  const auto kind = static_cast<std::uint32_t>(recipe.kind);
  const auto nameLength = static_cast<std::uint32_t>(name.size());
  std::memcpy(out + 0, &kMagic, 4);
  std::memcpy(out + 4, &version, 2);
  std::memcpy(out + 6, &pointerBits, 2);
  std::memcpy(out + 8, &kind, 4);
  std::memcpy(out + 12, &recipe.flags, 4);
  std::memcpy(out + 16, &recipe.payloadSize, 8);
  std::memcpy(out + 24, &nameLength, 4);
  std::memcpy(out + kNameOffset, name.data(), name.size());
}

// Reads and checks the header of a file of `fileSize` bytes; the name view points into
// `buffer`.
bool DecodeHeader(int fd, std::uint64_t fileSize, unsigned char (&buffer)[kHeaderSize],
                  Header* header) {
  if (fileSize < kSmallPayloadOffset) return Fail(Error::Io);
  std::size_t done = 0;
  while (done < kHeaderSize) {
    const ssize_t got = pread(fd, buffer + done, kHeaderSize - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailWithErrno(errno);
    if (got == 0) return Fail(Error::Io);
    done += static_cast<std::size_t>(got);
  }
  std::uint32_t magic, kind, nameLength;
  std::uint16_t version, pointerBits;
  std::memcpy(&magic, buffer + 0, 4);
  std::memcpy(&version, buffer + 4, 2);
  std::memcpy(&pointerBits, buffer + 6, 2);
  std::memcpy(&kind, buffer + 8, 4);
  std::memcpy(&header->flags, buffer + 12, 4);
  std::memcpy(&header->payloadSize, buffer + 16, 8);
  std::memcpy(&nameLength, buffer + 24, 4);
  if (magic != kMagic || version != kVersion) return Fail(Error::Io);
  if (pointerBits != sizeof(void*) * 8) return Fail(Error::NotSupported);
  if (kind < 1 || kind > 3 || nameLength > kMaxObjectName) return Fail(Error::Io);
  header->kind = static_cast<ObjectKind>(kind);
  const std::uint64_t payloadOffset = PayloadOffsetOf(header->kind);
  if (fileSize < payloadOffset || header->payloadSize == 0 ||
      header->payloadSize > fileSize - payloadOffset) {
    return Fail(Error::Io);
  }
  header->name = std::string_view(reinterpret_cast<const char*>(buffer + kNameOffset), nameLength);
  return true;
}

bool MapsPayload(ObjectKind kind) { return kind != ObjectKind::SharedMemory; }

// Maps header and payload of an event or mutex file; MAP_FAILED on failure.
void* MapWholeFile(int fd, std::size_t length) {
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

// --- the process's objects, so that every handle of a process shares one mapping ---

struct Registry {
  std::mutex lock;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<NamedObject>> objects;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: handles may close during exit
  return *registry;
}

// The test seam run once after the next find (fault_injection.h).
std::atomic<void (*)(void*)> afterNextFind{nullptr};
std::atomic<void*> afterNextFindArgument{nullptr};

// The object, should this process hold it. The reference may be the last one by the time it is
// returned (another thread's close): drop it only where a close may take the object's gate.
std::shared_ptr<NamedObject> FindHere(std::uint64_t device, std::uint64_t inode) {
  std::shared_ptr<NamedObject> object;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    auto found = registry.objects.find({device, inode});
    if (found != registry.objects.end()) object = found->second.lock();
  }
  if (object && afterNextFind.load(std::memory_order_relaxed) != nullptr) {
    void* const argument = afterNextFindArgument.load();
    if (auto* action = afterNextFind.exchange(nullptr)) action(argument);
  }
  return object;
}

void EnterHere(const std::shared_ptr<NamedObject>& object, std::uint64_t device,
               std::uint64_t inode) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.objects[{device, inode}] = object;
}

void ForgetHereIfGone(std::uint64_t device, std::uint64_t inode) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.objects.find({device, inode});
  if (found != registry.objects.end() && found->second.expired()) registry.objects.erase(found);
}

bool StillNamed(int folder, const std::string& fileName, const struct stat& opened) {
  struct stat named {};
  return fstatat(folder, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool KindMatches(const NamedObject& object, ObjectKind kind) {
  return object.Kind() == kind || Fail(Error::InvalidHandle);
}

// --- create and join ---

enum class Outcome { Done, TryAgain, Stale, Failed };

struct Attempt {
  Outcome outcome;
  std::shared_ptr<NamedObject> object;
};

Attempt Failed() { return {Outcome::Failed, nullptr}; }

// Makes the object of a file whose gate this thread holds and enters it for this process; the
// object owns the file's and the folder's descriptors from here on.
Attempt Adopt(NamedObject::Parts&& parts, UniqueFd& file, Namespace& space, GateHold& gate) {
  const int fd = file.Get();
  const std::uint64_t device = parts.device;
  const std::uint64_t inode = parts.inode;
  parts.file = fd;
  parts.folder = space.folder.Get();
  void* mapping = parts.mapping;
  const std::size_t mappingLength = parts.mappingLength;
  std::shared_ptr<NamedObject> object;
  try {
    object = std::make_shared<NamedObject>(std::move(parts));
  } catch (...) {
    if (mapping) munmap(mapping, mappingLength);
    throw;
  }
  file.Release();
  space.folder.Release();
  gate.Dismiss();
  EnterHere(object, device, inode);
  Unlock(fd, kGateByte);
  return {Outcome::Done, std::move(object)};
}

// Builds a new object under a temporary name and links it to the name.
Attempt Publish(Namespace& space, const std::string& fileName, std::string_view name,
                const ObjectRecipe& recipe) {
  static std::atomic<std::uint32_t> counter{0};
  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < kMaxAttempts && !file; ++attempt) {
    temporary = ".t-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    file = UniqueFd(openat(space.folder.Get(), temporary.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) {
      FailWithErrno(errno);
      return Failed();
    }
  }
  if (!file) {
    Fail(Error::AlreadyExists);
    return Failed();
  }
  struct RemoveTemporary {
    int folder;
    const std::string& name;
    ~RemoveTemporary() { unlinkat(folder, name.c_str(), 0); }
  } removeTemporary{space.folder.Get(), temporary};

  const std::uint64_t payloadOffset = PayloadOffsetOf(recipe.kind);
  const std::uint64_t fileSize = payloadOffset + recipe.payloadSize;
  if (ftruncate(file.Get(), static_cast<off_t>(fileSize)) != 0) {
    FailWithErrno(errno);
    return Failed();
  }
  if (recipe.kind == ObjectKind::SharedMemory) {
    // Reserve the memory now, so that touching it later cannot fail with a bus error.
    const int error = posix_fallocate(file.Get(), static_cast<off_t>(payloadOffset),
                                      static_cast<off_t>(recipe.payloadSize));
    if (error != 0) {
      FailWithErrno(error);
      return Failed();
    }
  }
  unsigned char header[kHeaderSize] = {};
  EncodeHeader(recipe, name, header);
  if (pwrite(file.Get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    FailWithErrno(errno ? errno : EIO);
    return Failed();
  }

  struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
      if (base) munmap(base, length);
    }
  } mapping;
  void* payload = nullptr;
  if (MapsPayload(recipe.kind)) {
    void* base = MapWholeFile(file.Get(), static_cast<std::size_t>(fileSize));
    if (base == MAP_FAILED) {
      FailWithErrno(errno);
      return Failed();
    }
    mapping.base = base;
    mapping.length = static_cast<std::size_t>(fileSize);
    payload = static_cast<unsigned char*>(base) + payloadOffset;
    if (recipe.prepare && !recipe.prepare(payload, recipe.context)) return Failed();
  }
  auto undo = [&] {
    if (payload && recipe.undo) recipe.undo(payload, recipe.context);
  };

  // The gate keeps other threads of this process from joining before the object is entered.
  GateHold gate(file.Get());
  if (!gate.Held()) {
    undo();
    return Failed();
  }
  if (!TakeReadLock(file.Get(), kLivenessByte)) {
    const int saved = errno;
    undo();
    FailWithErrno(saved);
    return Failed();
  }
  if (linkat(space.folder.Get(), temporary.c_str(), space.folder.Get(), fileName.c_str(), 0) != 0) {
    const int saved = errno;
    undo();
    Unlock(file.Get(), kLivenessByte);
    if (saved == EEXIST) return {Outcome::TryAgain, nullptr};
    FailWithErrno(saved);
    return Failed();
  }
  struct stat status {};
  fstat(file.Get(), &status);

  NamedObject::Parts parts;
  parts.kind = recipe.kind;
  parts.flags = recipe.flags;
  parts.payloadSize = recipe.payloadSize;
  parts.fileName = fileName;
  parts.mapping = std::exchange(mapping.base, nullptr);
  parts.mappingLength = mapping.length;
  parts.device = status.st_dev;
  parts.inode = status.st_ino;
  return Adopt(std::move(parts), file, space, gate);
}

// Joins the object behind an opened file of the name, or finds it stale.
Attempt Join(Namespace& space, const std::string& fileName, std::string_view name, UniqueFd file,
             ObjectKind kind) {
  struct stat status {};
  if (fstat(file.Get(), &status) != 0) {
    FailWithErrno(errno);
    return Failed();
  }
  if (!S_ISREG(status.st_mode)) {
    Fail(Error::AccessDenied);
    return Failed();
  }
  // Declared before the gate so that, should it be the last reference, its close (which
  // takes the gate through another description) runs after the gate is left.
  std::shared_ptr<NamedObject> here;
  GateHold gate(file.Get());
  if (!gate.Held()) return Failed();  // with the gate's error
  if (!StillNamed(space.folder.Get(), fileName, status)) return {Outcome::TryAgain, nullptr};
  here = FindHere(status.st_dev, status.st_ino);
  if (here) {
    if (!KindMatches(*here, kind)) return Failed();
    return {Outcome::Done, std::move(here)};
  }
  if (TryWriteLock(file.Get(), kLivenessByte)) {
    // Nobody holds it: its last holder died. The write lock ends with the descriptor.
    unlinkat(space.folder.Get(), fileName.c_str(), 0);
    return {Outcome::Stale, nullptr};
  }
  if (!TakeReadLock(file.Get(), kLivenessByte)) {
    FailWithErrno(errno);
    return Failed();
  }
  struct DropLiveness {
    int fd;
    ~DropLiveness() {
      if (fd >= 0) Unlock(fd, kLivenessByte);
    }
  } dropLiveness{file.Get()};

  unsigned char buffer[kHeaderSize];
  Header header{};
  if (!DecodeHeader(file.Get(), static_cast<std::uint64_t>(status.st_size), buffer, &header)) {
    return Failed();
  }
  if (header.name != name) {  // two long names with one hash
    Fail(Error::AlreadyExists);
    return Failed();
  }
  if (header.kind != kind) {
    Fail(Error::InvalidHandle);
    return Failed();
  }
  NamedObject::Parts parts;
  if (MapsPayload(kind)) {
    const std::uint64_t length = PayloadOffsetOf(kind) + header.payloadSize;
    void* base = MapWholeFile(file.Get(), static_cast<std::size_t>(length));
    if (base == MAP_FAILED) {
      FailWithErrno(errno);
      return Failed();
    }
    parts.mapping = base;
    parts.mappingLength = static_cast<std::size_t>(length);
  }
  parts.kind = header.kind;
  parts.flags = header.flags;
  parts.payloadSize = header.payloadSize;
  parts.fileName = fileName;
  parts.device = status.st_dev;
  parts.inode = status.st_ino;
  dropLiveness.fd = -1;
  return Adopt(std::move(parts), file, space, gate);
}

bool RecipeIsSound(const ObjectRecipe& recipe) {
  const std::uint64_t payloadOffset = PayloadOffsetOf(recipe.kind);
  const std::uint64_t largest = static_cast<std::uint64_t>(INT64_MAX) - payloadOffset;
  if (recipe.payloadSize == 0 || recipe.payloadSize > largest ||
      recipe.payloadSize > SIZE_MAX - payloadOffset) {
    return Fail(Error::InvalidArgument);
  }
  return true;
}

}  // namespace

NamedObject::NamedObject(Parts&& parts)
    : kind_(parts.kind),
      flags_(parts.flags),
      payloadSize_(parts.payloadSize),
      file_(parts.file),
      folder_(parts.folder),
      fileName_(std::move(parts.fileName)),
      mapping_(parts.mapping),
      mappingLength_(parts.mappingLength),
      payload_(parts.mapping
                   ? static_cast<unsigned char*>(parts.mapping) + PayloadOffsetOf(parts.kind)
                   : nullptr),
      device_(parts.device),
      inode_(parts.inode) {}

NamedObject::~NamedObject() {
  if (folder_ >= 0) ForgetHereIfGone(device_, inode_);
  if (mapping_) {
    ReleaseWhenUnowned(
        ownerHere_.load(), [](void* memory, std::size_t length) { munmap(memory, length); },
        mapping_, mappingLength_);
  }
  if (folder_ >= 0) {
    // A gate not had within its bound leaves the name to the next join or sweep, which finds
    // the object stale once no process holds it.
    if (TakeGate(file_, false)) {
      Unlock(file_, kLivenessByte);
      if (TryWriteLock(file_, kLivenessByte)) {
        struct stat status {};
        if (fstat(file_, &status) == 0 && StillNamed(folder_, fileName_, status)) {
          unlinkat(folder_, fileName_.c_str(), 0);
        }
        Unlock(file_, kLivenessByte);
      }
      Unlock(file_, kGateByte);
    } else {
      Unlock(file_, kLivenessByte);
    }
    close(folder_);
  }
  close(file_);
}

std::uint64_t NamedObject::PayloadOffset() const { return PayloadOffsetOf(kind_); }

bool NamedObject::HeldByAnotherProcess(bool* held) const {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kLivenessByte;
  probe.l_len = 1;
  if (fcntl(file_, F_OFD_GETLK, &probe) != 0) return FailWithErrno(errno);
  *held = probe.l_type != F_UNLCK;
  return true;
}

bool IsHeldElsewhere(const std::shared_ptr<NamedObject>& object, bool* elsewhere) {
  if (!object || !object->HasName()) return Fail(Error::InvalidHandle);
  if (object.use_count() > 1) {
    *elsewhere = true;
    return true;
  }
  return object->HeldByAnotherProcess(elsewhere);
}

std::shared_ptr<NamedObject> CreateNamedObject(const char* name, const ObjectRecipe& recipe,
                                               bool* existed) {
  if (!ValidName(name) || !RecipeIsSound(recipe)) return nullptr;
  const std::string fileName = FileNameFor(name);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Namespace space;
    if (!OpenNamespace(&space)) return nullptr;
    UniqueFd file(openat(space.folder.Get(), fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    Attempt result;
    bool created = false;
    if (file) {
      result = Join(space, fileName, name, std::move(file), recipe.kind);
    } else if (errno == ENOENT) {
      result = Publish(space, fileName, name, recipe);
      created = true;
    } else {
      FailWithErrno(errno);
      return nullptr;
    }
    if (result.outcome == Outcome::Failed) return nullptr;
    if (result.outcome == Outcome::Done) {
      if (existed) *existed = !created;
      return std::move(result.object);
    }
  }
  Fail(Error::Unknown);  // the name kept changing under us
  return nullptr;
}

std::shared_ptr<NamedObject> OpenNamedObject(const char* name, ObjectKind kind) {
  if (!ValidName(name)) return nullptr;
  const std::string fileName = FileNameFor(name);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Namespace space;
    if (!OpenNamespace(&space)) return nullptr;
    UniqueFd file(openat(space.folder.Get(), fileName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
      FailWithErrno(errno);
      return nullptr;
    }
    Attempt result = Join(space, fileName, name, std::move(file), kind);
    if (result.outcome == Outcome::Failed) return nullptr;
    if (result.outcome == Outcome::Stale) {
      Fail(Error::NotFound);
      return nullptr;
    }
    if (result.outcome == Outcome::Done) return std::move(result.object);
  }
  Fail(Error::Unknown);
  return nullptr;
}

std::shared_ptr<NamedObject> CreateUnnamedObject(const ObjectRecipe& recipe) {
  if (!RecipeIsSound(recipe)) return nullptr;
  UniqueFd file(memfd_create("kvt-object", MFD_CLOEXEC));
  if (!file) {
    FailWithErrno(errno);
    return nullptr;
  }
  const std::uint64_t payloadOffset = PayloadOffsetOf(recipe.kind);
  const std::uint64_t fileSize = payloadOffset + recipe.payloadSize;
  if (ftruncate(file.Get(), static_cast<off_t>(fileSize)) != 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  const int error = posix_fallocate(file.Get(), static_cast<off_t>(payloadOffset),
                                    static_cast<off_t>(recipe.payloadSize));
  if (error != 0) {
    FailWithErrno(error);
    return nullptr;
  }
  NamedObject::Parts parts;
  parts.kind = recipe.kind;
  parts.flags = recipe.flags;
  parts.payloadSize = recipe.payloadSize;
  if (MapsPayload(recipe.kind)) {
    void* base = MapWholeFile(file.Get(), static_cast<std::size_t>(fileSize));
    if (base == MAP_FAILED) {
      FailWithErrno(errno);
      return nullptr;
    }
    parts.mapping = base;
    parts.mappingLength = static_cast<std::size_t>(fileSize);
    if (recipe.prepare &&
        !recipe.prepare(static_cast<unsigned char*>(base) + payloadOffset, recipe.context)) {
      munmap(base, parts.mappingLength);
      return nullptr;
    }
  }
  parts.file = file.Release();
  return std::make_shared<NamedObject>(std::move(parts));
}

bool IsLiveThreadHere(std::uint32_t threadId) {
  return threadId != 0 && tgkill(getpid(), static_cast<pid_t>(threadId), 0) == 0;
}

namespace {

struct KeptMemory {
  std::uint32_t owner;
  void (*release)(void*, std::size_t);
  void* memory;
  std::size_t length;
};

struct KeptList {
  std::mutex lock;
  std::vector<KeptMemory> kept;
};

KeptList& TheKeptList() {
  static KeptList* list = new KeptList;  // never destroyed: handles may close during exit
  return *list;
}

}  // namespace

void ReleaseWhenUnowned(std::uint32_t owner, void (*release)(void*, std::size_t), void* memory,
                        std::size_t length) {
  KeptList& list = TheKeptList();
  std::lock_guard guard(list.lock);
  // The kernel walks a thread's robust list before the thread is gone, so memory kept for an
  // ended thread is referenced no more.
  auto stillOwned = [](const KeptMemory& kept) { return IsLiveThreadHere(kept.owner); };
  auto firstUnowned = std::partition(list.kept.begin(), list.kept.end(), stillOwned);
  for (auto kept = firstUnowned; kept != list.kept.end(); ++kept)
    kept->release(kept->memory, kept->length);
  list.kept.erase(firstUnowned, list.kept.end());
  if (!IsLiveThreadHere(owner)) {
    release(memory, length);
    return;
  }
  try {
    list.kept.push_back({owner, release, memory, length});
  } catch (const std::bad_alloc&) {
    // Then it is kept for good: freeing memory that a live thread's list points into is worse.
  }
}

// --- the namespace folder's files, object by object ---

namespace {

// A temporary file of a creator that died before it could link it (".t-<pid>-<n>").
bool OrphanedTemporary(const std::string& fileName) {
  if (fileName.rfind(".t-", 0) != 0) return false;
  const long pid = std::strtol(fileName.c_str() + 3, nullptr, 10);
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Calls `visit(fileName, file, header or null, live)` for every object file of the caller's
// namespace, its gate held; temporary files of live creators are passed over. False when the
// folder cannot be read.
template <typename Visit>
bool ForEachObjectFile(Visit visit) {
  Namespace space;
  if (!OpenNamespace(&space)) return false;
  const int listing = fcntl(space.folder.Get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return FailWithErrno(errno);
  DIR* folder = fdopendir(listing);
  if (folder == nullptr) {
    const int saved = errno;
    close(listing);
    return FailWithErrno(saved);
  }
  std::vector<std::string> fileNames;
  while (const dirent* entry = readdir(folder)) {
    const std::string fileName = entry->d_name;
    if (fileName != "." && fileName != "..") fileNames.push_back(fileName);
  }
  closedir(folder);
  for (const std::string& fileName : fileNames) {
    const bool temporary = fileName.rfind(".t-", 0) == 0;
    if (temporary && !OrphanedTemporary(fileName)) continue;
    UniqueFd file(openat(space.folder.Get(), fileName.c_str(),
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Declared before the gate: should another thread close its handle meanwhile, this is the
    // last reference, and its close (which takes the gate through another description) must
    // come after the gate is left, or the thread waits for itself.
    std::shared_ptr<NamedObject> here;
    GateHold gate(file.Get());
    if (!gate.Held() || !StillNamed(space.folder.Get(), fileName, status)) continue;
    if (!temporary) here = FindHere(status.st_dev, status.st_ino);
    // Held here, or by a live process elsewhere (its read lock refuses the write lock).
    const bool live = !temporary && (here || !TryWriteLock(file.Get(), kLivenessByte));
    unsigned char buffer[kHeaderSize];
    Header header{};
    const bool decoded = !temporary && DecodeHeader(file.Get(),
                                                    static_cast<std::uint64_t>(status.st_size),
                                                    buffer, &header);
    visit(space.folder.Get(), fileName, decoded ? &header : nullptr, live);
    if (!live) Unlock(file.Get(), kLivenessByte);
  }
  return true;
}

}  // namespace

bool ListHeldObjects(std::string_view prefix, std::vector<std::string>* names) {
  names->clear();
  return ForEachObjectFile([&](int, const std::string&, const Header* header, bool live) {
    if (live && header != nullptr && header->name.substr(0, prefix.size()) == prefix) {
      names->emplace_back(header->name);
    }
  });
}

std::string ObjectNamespaceProblem() {
  Namespace space;
  std::string why;
  if (OpenNamespace(&space, &why)) return {};
  return why.empty() ? std::string("the object folder cannot be used: ") + ErrorText(LastError())
                     : why;
}

}  // namespace plat::detail

namespace plat::testing {

void RunAfterNextObjectFind(void (*action)(void*), void* argument) {
  detail::afterNextFindArgument.store(argument);
  detail::afterNextFind.store(action);
}

}  // namespace plat::testing

namespace plat::detail {

int RemoveStaleObjectFiles() {
  int removed = 0;
  const bool read = ForEachObjectFile([&](int folder, const std::string& fileName, const Header*,
                                          bool live) {
    // The same step as a join that finds the file stale, for every such file at once.
    if (!live && unlinkat(folder, fileName.c_str(), 0) == 0) ++removed;
  });
  return read ? removed : -1;
}

}  // namespace plat::detail
