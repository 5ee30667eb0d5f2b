// Placing a file's bytes somewhere else without passing them through the caller: moving a file
// of one's own on the same file system, and copying a file's contents inside the kernel.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace plat {

// Moves `from` to `to`, replacing `to`, when `from` is a plain file (not a link) of this
// process's user with no other name, on the same file system as `to`. NotSupported when it is
// none of these (a file that can only be copied); NotFound, AccessDenied, … as the move failed.
bool MoveOwnFile(const char* from, const char* to);

// Copies what is left of `from` (from its position to its end) to `to` at its position, in the
// kernel (a reflink where the file system shares blocks), else through a buffer. *copied is the
// count copied, also on failure.
bool CopyFileData(Handle from, Handle to, std::uint64_t* copied);

}  // namespace plat
