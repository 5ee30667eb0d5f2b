// Carrying bytes that another process writes into a FIFO to this process's standard output: how
// a client whose server runs detached (standard streams on /dev/null) still prints to its own
// standard output.
#pragma once

#include <cstdint>

namespace plat {

struct StandardOutputCopy;

// Makes a FIFO at `path` (0600; the name must be free) and copies what writers put into it to
// standard output, on a thread of its own, until the last writer closes it. Null, with
// LastError() set, on failure.
StandardOutputCopy* StartCopyToStandardOutput(const char* path);

// Ends the copy: waits until the writers have closed the FIFO (at once when none ever opened
// it), at most `limitMs` after that for a writer that does not let go, removes the FIFO and
// frees `copy`. False when standard output did not take every byte or the limit was reached.
bool FinishCopyToStandardOutput(StandardOutputCopy* copy, std::uint32_t limitMs);

}  // namespace plat
