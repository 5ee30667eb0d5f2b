// A job's output target: the file, device or FIFO a job is printed into, opened so that nothing
// that looks complete is left unless it is, and so that no write waits without a bound.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace plat {

// How long a write to a pipe, FIFO, socket or device may take nothing (and how long the open
// of a FIFO may wait for its reader) before it fails with TimedOut. 60 s unless the environment
// variable KVT_STALL_LIMIT_SECONDS gives another (fractions allowed, at least 1 ms); read once.
std::uint32_t OutputStallLimitMs();

// Opens `path` for writing only; nothing reads the target through this handle. A regular file
// (or a name that does not exist yet) is written under a hidden temporary name in the same
// folder, created 0600, and only CloseOutputTarget with `keep` puts it under `path`; an existing
// file of that name stays as it was until then. A device or a FIFO is written directly and
// without blocking: writes wait at most the stall limit for room, and the open of a FIFO waits
// at most the stall limit for a reader. kInvalidHandle on failure with LastError() set (a
// folder, or a FIFO without a reader: TimedOut).
Handle OpenOutputTarget(const char* path);

// Ends a target opened by OpenOutputTarget and closes the handle. With `keep` the temporary
// file is synced and renamed onto its path; without it, it is removed. False, with LastError()
// set, when keeping failed (the temporary file is removed then). A device or FIFO is just
// closed. A handle closed with CloseHandle instead counts as not kept.
bool CloseOutputTarget(Handle target, bool keep);

}  // namespace plat
