// The thread's last error and the one place where errno values become the layer's errors.
#include <cerrno>

#include "errno_map.h"

namespace plat {
namespace {
// Each thread keeps its own last error, starting at None; nothing here clears it on success, so it
// holds until that thread's next SetLastError.
thread_local Error lastError = Error::None;
}

Error LastError() { return lastError; }
void SetLastError(Error error) { lastError = error; }

// Returns fixed static strings. Error::Unknown, and any value outside the listed cases, falls
// through to "unknown error".
const char* ErrorText(Error error) {
  switch (error) {
    case Error::None: return "no error";
    case Error::NotFound: return "not found";
    case Error::PathNotFound: return "path not found";
    case Error::AccessDenied: return "access denied";
    case Error::SharingViolation: return "in use under a share mode that excludes this access";
    case Error::AlreadyExists: return "already exists";
    case Error::InvalidArgument: return "invalid argument";
    case Error::InvalidHandle: return "invalid handle";
    case Error::NoMemory: return "out of memory";
    case Error::DiskFull: return "disk full";
    case Error::BufferTooSmall: return "buffer too small";
    case Error::TooManyOpen: return "too many open handles or files";
    case Error::Io: return "input/output error";
    case Error::TimedOut: return "timed out";
    case Error::NotSupported: return "not supported";
    case Error::InvalidData: return "invalid or damaged data";
    case Error::Cancelled: return "cancelled at the spooler";
    case Error::UntrustedLink:
      return "a link that another user made in a folder others may write to";
    case Error::Unknown: break;
  }
  return "unknown error";
}

namespace detail {

// Several errno values fold into one Error; for example ENOTDIR, ENAMETOOLONG and ELOOP all become
// PathNotFound. Any errno not listed becomes Unknown, and 0 becomes None.
Error FromErrno(int errnoValue) {
  switch (errnoValue) {
    case 0: return Error::None;
    case ENOENT: return Error::NotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Error::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return Error::AccessDenied;
    case EEXIST: return Error::AlreadyExists;
    case EINVAL:
    case EISDIR: return Error::InvalidArgument;
    case EBADF: return Error::InvalidHandle;
    case ENOMEM: return Error::NoMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Error::DiskFull;
    case EMFILE:
    case ENFILE: return Error::TooManyOpen;
    case EIO:
    case EPIPE: return Error::Io;  // a pipe's reader is gone
    case ETIMEDOUT: return Error::TimedOut;
    case ECANCELED: return Error::Cancelled;
    case ENOSYS:
    case EOPNOTSUPP: return Error::NotSupported;
    // EAGAIN is reported as SharingViolation, not as TimedOut or Io.
    case EAGAIN: return Error::SharingViolation;
    default: return Error::Unknown;
  }
}

// The argument must be the errno saved by the caller, because a call made in between, such as
// close, may overwrite errno. The result is always false.
bool FailWithErrno(int errnoValue) {
  SetLastError(FromErrno(errnoValue));
  return false;
}

// Used for failures that have no errno, such as the AccessDenied that CopyFileData sets when the
// source can't read or the target can't write.
bool Fail(Error error) {
  SetLastError(error);
  return false;
}

}  // namespace detail
}  // namespace plat
