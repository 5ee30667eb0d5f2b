// Writing to pipes, FIFOs, sockets and devices with a stall limit, for files.cpp (handles of
// non-regular files) and the local spooler (copies to a device). Internal to platform/posix.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::detail {

// Writes to a pipe whose reader is gone must fail with EPIPE, not end the process: SIGPIPE is
// held back for this thread while it writes, and one it raised is taken away before it is let go.
class HoldBrokenPipeSignal {
 public:
  HoldBrokenPipeSignal();
  ~HoldBrokenPipeSignal();
  HoldBrokenPipeSignal(const HoldBrokenPipeSignal&) = delete;
  HoldBrokenPipeSignal& operator=(const HoldBrokenPipeSignal&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
};

// Waits until `fd` takes bytes again, at most the stall limit; false (errno ETIMEDOUT or the
// wait's own) when it does not.
bool WaitUntilWritable(int fd);

// Opens the device or FIFO `leaf` of `folder` (a descriptor) write-only and non-blocking, never
// through a link (ELOOP); a FIFO without a reader is waited for, at most the stall limit: on
// its open events (`hostPath` names it for the watch), and, since a reader blocked in its own
// open sends none, by trying again every few tens of milliseconds. -1 with errno set.
int OpenStreamForWriting(int folder, const std::string& leaf, const std::string& hostPath);
// The same for `hostPath`, whose last component must be no link.
int OpenStreamForWriting(const std::string& hostPath);

}  // namespace plat::detail
