// The platform layer's one error type and the calling thread's last error.
//
// Every call of the layer that fails sets the thread's last error; calls that succeed leave it
// as it was, as the system's conventions expect. Callers read it with LastError().
#pragma once

#include <cstdint>

namespace plat {

enum class Error : std::uint32_t {
  None = 0,
  NotFound,          // no such file, object, entry or resource
  PathNotFound,      // a folder on the way is missing, or the drive is not mapped
  AccessDenied,
  SharingViolation,  // the file is open elsewhere under a share mode that excludes this open
  AlreadyExists,
  InvalidArgument,
  InvalidHandle,
  NoMemory,
  DiskFull,
  BufferTooSmall,
  TooManyOpen,
  Io,
  TimedOut,
  NotSupported,
  InvalidData,       // stored data of the wrong type or size, or a damaged store
  Cancelled,         // the spooler's job was cancelled or aborted (by a user or the spooler)
  UntrustedLink,     // a symbolic link of another user in a folder that others may write to
  Unknown,
};

Error LastError();
void SetLastError(Error error);
// A short English text for logs and error lines.
const char* ErrorText(Error error);

}  // namespace plat
