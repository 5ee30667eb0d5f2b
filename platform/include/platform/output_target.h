// A job's output target: the file, device or FIFO a job is printed into, opened so that nothing
// that looks complete is left unless it is, so that no partial output stays behind, so that no
// write waits without a bound, and so that no link of another user in a folder that others may
// write to is followed.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace plat {

// How long a write to a pipe, FIFO, socket or device may take nothing (and how long the open
// of a FIFO may wait for its reader) before it fails with TimedOut. 60 s unless the environment
// variable KVT_STALL_LIMIT_SECONDS gives another (see ParseStallLimitMs); read once a process.
std::uint32_t OutputStallLimitMs();

// The stall limit that a KVT_STALL_LIMIT_SECONDS text gives, in milliseconds: seconds with an
// optional fraction, at least 1 ms and at most a day; 60 s for a missing, empty, non-positive or
// malformed text.
std::uint32_t ParseStallLimitMs(const char* text);

// Opens `path` for writing only; nothing reads the target through this handle. A regular file
// (or a name that does not exist yet) is written as an unnamed file in the same folder, created
// 0600, and only CloseOutputTarget with `keep` gives it the name `path`; an existing file of
// that name stays as it was until then. Where the file system has no unnamed files, the file is
// written under a hidden name (".NAME.kvt-XXXXXX") that a lock shows to be in use; hidden names
// of jobs that died are removed by the next open of a target in that folder. A device or a FIFO
// is written directly and without blocking: writes wait at most the stall limit for room, and
// the open of a FIFO waits at most the stall limit for a reader (also one that arrives blocked
// in its own open). A link at `path` or on the way to it is followed, except a link that
// another user made in a folder that is sticky or that others may write to (UntrustedLink).
// kInvalidHandle on failure with LastError() set (a folder: AccessDenied; a FIFO without a
// reader: TimedOut).
Handle OpenOutputTarget(const char* path);

// Ends a target opened by OpenOutputTarget and closes the handle. With `keep` the file is synced
// and put under its path (replacing what had the name); without it, it is dropped. False, with
// LastError() set, when keeping failed (nothing of the job's is left then). A device or FIFO is
// just closed. A handle closed with CloseHandle instead counts as not kept.
bool CloseOutputTarget(Handle target, bool keep);

// Waits until a write to `file` would take bytes without waiting, at most `timeoutMs`: a pipe,
// FIFO or device with room (or one that will report an error), at once for anything else. False
// with TimedOut when no room came in time. Lets a writer wait for an output without holding a
// lock that others need.
bool WaitForOutputRoom(Handle file, std::uint32_t timeoutMs);

// Writes what `file` takes at once, never waiting for room: *done gets the count, which is 0
// for a full pipe. A regular file takes every byte, as WriteFile does.
bool WriteOutputNow(Handle file, const void* bytes, std::uint32_t count, std::uint32_t* done);

}  // namespace plat
