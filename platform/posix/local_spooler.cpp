// The local spooler: the embedded print spooler that delivers each document whole to its
// printer's port.
//
// How it works. A printer's port comes from the printer file (see spooler.cpp): a folder, a
// file, a device or "FILE:"; system paths go through the drive table. The port's links are
// resolved when a document starts (output_path.h: another user's link in a folder that others
// may write to is refused), and the device is opened without following a link.
// A document is written into a hidden temporary file (".kvt-job<id>-<n>.tmp") beside its
// destination, or, mode 0600, in the user's state folder's spool/ for a device, and delivered
// when it ends: a file
// destination is replaced by renaming the temporary file over it; a folder receives it under
// "<job id>-<document name made safe>" without replacing anything; a device (anything that
// exists and is neither a file nor a folder, or a path under /dev/) gets its bytes copied at
// the end. A document that is abandoned, or whose write failed, has its temporary file removed.
// Job ids come from a counter file, jobid in the user's state folder (paths.h; 0700, the file
// 0600, opened without following links), taken under a file lock, so that every process of the
// user hands out distinct ids. Nothing of it is shared with other users.
//
// What it does not support: a queue (a device that blocks makes EndDocPrinter wait, at most
// the output stall limit for each write); page
// counting (the page total is always 0); job priorities (always 1); ports named like "LPT1:"
// (only "FILE:", whose documents need an output file); job information for jobs of other
// handles or processes. A process that dies with a document open leaves its hidden temporary
// file behind, never a half document under the destination's name. A copy to a device that
// fails part-way cannot be taken back.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errno_map.h"
#include "handle_table.h"
#include "output_path.h"
#include "output_stream.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "spooler_backend.h"

namespace plat {
namespace {

using detail::CopyText;
using detail::EqualsIgnoringCase;
using detail::Fail;
using detail::FailWithErrno;
using detail::IsPortName;
using detail::PrinterConfig;
// The document name's share of a delivered file's name, in bytes; the job id and a collision
// suffix come on top and stay well inside the host's 255-byte limit.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kTempNameAttempts = 100;
constexpr int kDeliveredNameAttempts = 100;
constexpr std::size_t kCopyChunk = 64 * 1024;


enum class DestinationKind { Folder, File, Device };

struct Destination {
  DestinationKind kind = DestinationKind::File;
  std::string path;        // host path of the folder, file or device
  std::string tempFolder;  // where the document is written until it ends
};

std::string JoinHost(const std::string& folder, std::string_view leaf) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += leaf;
  return path;
}

std::string ParentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// --- Destinations --------------------------------------------------------------------------

bool ResolvePath(std::string_view target, Destination* destination) {
  std::string host;
  if (!ToHostPath(target, &host)) return Fail(Error::PathNotFound);
  if (host.empty()) return Fail(Error::InvalidArgument);

  const bool namesFolder = host.back() == '/';
  // Links are resolved here and never again, so that what is delivered to is what was judged:
  // a link to a file replaces the file it names and keeps the link; another user's link in a
  // folder that others may write to is refused.
  detail::OutputPlace place;
  if (!detail::ResolveOutputPlace(host, &place)) return false;
  host = place.Path();
  struct stat status {};
  if (::stat(host.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      destination->kind = DestinationKind::Folder;
      destination->tempFolder = host;
    } else if (S_ISREG(status.st_mode)) {
      // Replacing goes by the folder's permissions; a file the caller may not write stays.
      if (::faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS) != 0) return FailWithErrno(errno);
      destination->kind = DestinationKind::File;
      destination->tempFolder = ParentFolder(host);
    } else {
      destination->kind = DestinationKind::Device;
    }
    destination->path = std::move(host);
    return true;
  }
  const int saved = errno;
  if (saved != ENOENT) return FailWithErrno(saved);
  if (namesFolder) return Fail(Error::PathNotFound);  // a folder that is not there
  if (host.starts_with("/dev/")) return Fail(Error::NotFound);
  // A new file, in a folder that must be there: a missing folder is no new file's name.
  struct stat parent {};
  if (::stat(ParentFolder(host).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    return Fail(Error::PathNotFound);
  }
  destination->kind = DestinationKind::File;
  destination->tempFolder = ParentFolder(host);
  destination->path = std::move(host);
  return true;
}

bool ResolveDestination(const PrinterConfig& printer, const char* outputFile,
                        Destination* destination) {
  const bool hasOutputFile = outputFile != nullptr && *outputFile != '\0';
  std::string_view target = hasOutputFile ? std::string_view(outputFile) : printer.port;
  if (IsPortName(target)) {
    if (EqualsIgnoringCase(target, "FILE:")) return Fail(Error::InvalidArgument);
    // A port name given as the output file means the printer's own port.
    if (!hasOutputFile) return Fail(Error::NotSupported);
    target = printer.port;
    if (IsPortName(target)) {
      return Fail(EqualsIgnoringCase(target, "FILE:") ? Error::InvalidArgument
                                                      : Error::NotSupported);
    }
  }
  return ResolvePath(target, destination);
}

// --- Spool folder and job ids --------------------------------------------------------------

// The folder for documents on their way to a device: spool/ in the user's state folder.
bool SpoolFolder(std::string* folder) {
  if (!MakeStateFolder().empty()) return Fail(Error::AccessDenied);
  std::string spool = JoinHost(StateFolder(), "spool");
  const PrivateFolder made = MakePrivateFolder(spool.c_str());
  if (made == PrivateFolder::Failed) return false;
  if (made != PrivateFolder::Ready) return Fail(Error::AccessDenied);
  *folder = std::move(spool);
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for callers that must see a failing close (written data lost).
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_;
};

bool NextJobId(std::uint32_t* jobId) {
  if (!MakeStateFolder().empty()) return Fail(Error::AccessDenied);
  const std::string path = JoinHost(StateFolder(), "jobid");
  FileDescriptor counter(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (counter.get() < 0) return FailWithErrno(errno == ELOOP ? EACCES : errno);
  struct stat status {};
  if (::fstat(counter.get(), &status) != 0) return FailWithErrno(errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return Fail(Error::AccessDenied);
  while (::flock(counter.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FailWithErrno(errno);
  }
  unsigned char bytes[4] = {};
  const ssize_t got = ::pread(counter.get(), bytes, sizeof bytes, 0);
  if (got < 0) return FailWithErrno(errno);
  std::uint32_t last = 0;
  if (got == sizeof bytes) {
    last = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
  std::uint32_t next = last + 1;
  if (next == 0) next = 1;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(next >> (8 * i));
  const ssize_t put = ::pwrite(counter.get(), bytes, sizeof bytes, 0);
  if (put < 0) return FailWithErrno(errno);
  if (put != sizeof bytes) return Fail(Error::DiskFull);
  *jobId = next;
  return true;  // the lock goes with the descriptor
}

// --- Documents -----------------------------------------------------------------------------

// The document's temporary file; removed unless it was delivered under its final name.
class SpoolTemp {
 public:
  SpoolTemp(std::string path, Handle file) : path_(std::move(path)), file_(file) {}
  SpoolTemp(SpoolTemp&& other) noexcept
      : path_(std::move(other.path_)),
        file_(std::exchange(other.file_, kInvalidHandle)),
        owned_(std::exchange(other.owned_, false)) {}
  SpoolTemp& operator=(SpoolTemp&&) = delete;
  ~SpoolTemp() {
    CloseFile();
    if (owned_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  Handle file() const { return file_; }
  void CloseFile() {
    if (file_ != kInvalidHandle) CloseHandle(std::exchange(file_, kInvalidHandle));
  }
  void Delivered() { owned_ = false; }

 private:
  std::string path_;
  Handle file_;
  bool owned_ = true;
};

// With `privateFile` (a document in the user's own spool folder) the file is made with mode 0600.
std::optional<SpoolTemp> CreateSpoolTemp(const std::string& folder, std::uint32_t jobId,
                                         bool privateFile) {
  const std::string stem = ".kvt-job" + std::to_string(jobId) + "-";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = JoinHost(folder, stem + std::to_string(attempt) + ".tmp");
    if (privateFile) {
      // The folder is this user's alone: a name already there is a leftover of a killed job.
      const Handle file = CreateOwnedFile(path.c_str(), kGenericWrite, kShareNone);
      if (file != kInvalidHandle) return SpoolTemp(std::move(path), file);
      return std::nullopt;
    }
    const Handle file = OpenFile(path.c_str(), kGenericWrite, kShareNone, Disposition::CreateNew,
                                 kAttributeTemporary);
    if (file != kInvalidHandle) return SpoolTemp(std::move(path), file);
    if (LastError() != Error::AlreadyExists) return std::nullopt;
  }
  Fail(Error::AlreadyExists);
  return std::nullopt;
}

struct OpenDocument {
  Destination destination;
  std::string name;
  SpoolTemp temp;
  Error failure = Error::None;  // set by a failed write: the document is spoiled
  JobInfo info{};
};

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The bytes that make up the character at `at`: a double-byte pair of the system code page, or
// a UTF-8 sequence, so that a name is never cut inside a character.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (IsLeadByte(byte)) {
    if (at + 1 < text.size()) {
      const auto trail = static_cast<unsigned char>(text[at + 1]);
      if (trail >= 0x40 && trail != 0x7F) return 2;
    }
    return 1;
  }
  if (byte < 0xC0) return 1;
  std::size_t length = 1;
  while (length < 4 && at + length < text.size() &&
         (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

bool IsUnsafeInName(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || std::strchr("/\\:*?\"<>|", byte) != nullptr;
}

// "<prefix>-<document name>" with every byte that could name another folder, or trouble a
// reader of the folder, replaced; the prefix starts with a digit, so the result is never "."
// or "..", and it holds no '/', so it stays in the folder.
std::string DeliveredName(const std::string& prefix, std::string_view documentName) {
  std::string leaf = prefix;
  if (documentName.empty()) return leaf;
  leaf += '-';
  const std::size_t limit = leaf.size() + kMaxNameBytes;
  for (std::size_t at = 0; at < documentName.size();) {
    const std::size_t length = CharacterLength(documentName, at);
    if (leaf.size() + length > limit) break;
    if (length == 1 && IsUnsafeInName(static_cast<unsigned char>(documentName[at]))) {
      leaf += '_';
    } else {
      leaf.append(documentName.substr(at, length));
    }
    at += length;
  }
  return leaf;
}

// --- Delivery (each step returns 0 or an errno value) ----------------------------------------

int SyncPath(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  if (::fsync(file.get()) != 0) return errno;
  return file.Close();
}

// Best effort: a rename is lasting once its folder is synced; failing that changes nothing now.
void SyncFolder(const std::string& folder) {
  FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() >= 0) ::fsync(handle.get());
}

int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int saved = errno;
  if (saved != EINVAL && saved != ENOSYS && saved != ENOTSUP) return saved;
  // A file system without the flag: a link fails the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int PlaceInFolder(const OpenDocument& document) {
  const std::string id = std::to_string(document.info.jobId);
  for (int attempt = 0; attempt < kDeliveredNameAttempts; ++attempt) {
    const std::string prefix = attempt == 0 ? id : id + "." + std::to_string(attempt);
    const std::string path = JoinHost(document.destination.path, DeliveredName(prefix, document.name));
    const int error = MoveWithoutReplacing(document.temp.path(), path);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

int CopyToDevice(const std::string& from, const std::string& device) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  // Without blocking: a device or FIFO that takes nothing fails after the stall limit.
  FileDescriptor out(detail::OpenStreamForWriting(device));
  if (out.get() < 0) return errno;
  detail::HoldBrokenPipeSignal holdSignal;
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    const ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t put = ::write(out.get(), chunk.data() + sent, static_cast<std::size_t>(got - sent));
      if (put < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && detail::WaitUntilWritable(out.get())) continue;
        return errno;
      }
      sent += put;
    }
  }
  return out.Close();
}

bool Deliver(OpenDocument& document) {
  if (document.failure != Error::None) return Fail(document.failure);
  document.temp.CloseFile();
  const Destination& destination = document.destination;
  const std::string& temp = document.temp.path();
  int error = 0;
  switch (destination.kind) {
    case DestinationKind::Device:
      error = CopyToDevice(temp, destination.path);
      break;
    case DestinationKind::File:
      error = SyncPath(temp);
      if (error == 0 && ::rename(temp.c_str(), destination.path.c_str()) != 0) error = errno;
      if (error == 0) document.temp.Delivered();
      break;
    case DestinationKind::Folder:
      error = SyncPath(temp);
      if (error == 0) error = PlaceInFolder(document);
      if (error == 0) document.temp.Delivered();
      break;
  }
  if (error != 0) return FailWithErrno(error);
  if (destination.kind != DestinationKind::Device) SyncFolder(destination.tempFolder);
  return true;
}

// --- Printer handles -----------------------------------------------------------------------

class LocalPrinter final : public detail::SpoolerPrinter {
 public:
  using SpoolerPrinter::SpoolerPrinter;

  std::uint32_t StartDoc(const DocumentInfo& document) override;
  bool Write(const void* bytes, std::uint32_t count, std::uint32_t* written) override;
  bool EndDoc() override;
  void Discard() override;
  bool Describe(PrinterInfo* info) override;
  bool DescribeJob(std::uint32_t jobId, JobInfo* info) override;

 private:
  std::mutex lock_;
  std::optional<OpenDocument> document_;
  std::optional<JobInfo> lastJob_;
};

std::uint32_t LocalPrinter::StartDoc(const DocumentInfo& document) {
  const Error before = LastError();
  std::lock_guard guard(lock_);
  if (document_) {
    Fail(Error::InvalidArgument);
    return 0;
  }
  Destination destination;
  if (!ResolveDestination(config, document.outputFile, &destination)) return 0;
  std::uint32_t jobId = 0;
  if (!NextJobId(&jobId)) return 0;
  if (destination.kind == DestinationKind::Device && !SpoolFolder(&destination.tempFolder)) {
    return 0;
  }
  std::optional<SpoolTemp> temp = CreateSpoolTemp(
      destination.tempFolder, jobId, destination.kind == DestinationKind::Device);
  if (!temp) return 0;

  OpenDocument& open = document_.emplace(OpenDocument{
      std::move(destination), document.documentName ? document.documentName : "",
      std::move(*temp)});
  JobInfo& info = open.info;
  info.jobId = jobId;
  CopyText(info.printerName, config.name);
  CopyText(info.userName, plat::CurrentUserName());
  CopyText(info.machineName, MachineName());
  CopyText(info.documentName, open.name);
  CopyText(info.driverName, config.driver);
  info.priority = 1;
  info.submitted = SystemTimeUtc();
  info.totalPages = 0;
  info.documentMode = document.mode;
  SetLastError(before);  // a temporary name that was taken is no failure of the call
  return jobId;
}

bool LocalPrinter::Write(const void* bytes, std::uint32_t count, std::uint32_t* written) {
  std::lock_guard guard(lock_);
  if (!document_) return Fail(Error::InvalidArgument);
  OpenDocument& document = *document_;
  if (document.failure != Error::None) return Fail(document.failure);
  if (count == 0) return true;
  const Error before = LastError();
  if (!WriteFile(document.temp.file(), bytes, count, written)) {
    // Bytes taken before the failure stand, and the document has no hole: report them, as
    // a short write, and let the caller's next offer meet the failure if it lasts.
    if (*written > 0) {
      SetLastError(before);
      return true;
    }
    document.failure = LastError() == Error::None ? Error::Io : LastError();
    return false;
  }
  return true;
}

bool LocalPrinter::EndDoc() {
  std::lock_guard guard(lock_);
  if (!document_) return Fail(Error::InvalidArgument);
  OpenDocument document = std::move(*document_);
  document_.reset();
  lastJob_ = document.info;
  return Deliver(document);  // a document not delivered goes with `document`
}

void LocalPrinter::Discard() {
  std::lock_guard guard(lock_);
  document_.reset();
}

bool LocalPrinter::Describe(PrinterInfo* info) {
  CopyText(info->portName, config.port);
  CopyText(info->driverName, config.driver);
  CopyText(info->comment, config.comment);
  return true;
}

bool LocalPrinter::DescribeJob(std::uint32_t jobId, JobInfo* info) {
  std::lock_guard guard(lock_);
  if (document_ && document_->info.jobId == jobId) {
    *info = document_->info;
  } else if (lastJob_ && lastJob_->jobId == jobId) {
    *info = *lastJob_;
  } else {
    return Fail(Error::NotFound);
  }
  return true;
}

}  // namespace

namespace detail {

std::shared_ptr<SpoolerPrinter> OpenLocalPrinter(PrinterConfig config) {
  return std::make_shared<LocalPrinter>(std::move(config));
}

}  // namespace detail
}  // namespace plat
