// Placing a file's bytes somewhere else without passing them through the caller: copying a
// file's contents inside the kernel. (A second name for a file of one's own instead of a copy:
// LinkTempFileName in files.h.)
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace plat {

// Copies what is left of `from` (from its position to its end) to `to` at its position, in the
// kernel (a reflink where the file system shares blocks), else through a buffer. *copied is the
// count copied, also on failure.
bool CopyFileData(Handle from, Handle to, std::uint64_t* copied);

}  // namespace plat
