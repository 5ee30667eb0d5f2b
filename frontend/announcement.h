// The front end's writes into the replay server's announcement area, on the bytes alone.
//
// The area: a signed count byte, three reserved bytes, then count NUL-terminated job ids, one
// after the other. Ids that wait there already (written by other front ends) are kept; the
// walk over them never leaves the block, and an id without its terminator ends them (the new
// id is written in its place).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kvt::frontend {

// Appends `jobId` behind the ids that wait in `area`. False, with nothing changed, when the
// count is at its maximum (127) or the id does not fit.
bool AppendJobId(std::span<std::uint8_t> area, std::string_view jobId);

// Whether `jobId` waits among the ids of `area`.
bool HoldsJobId(std::span<const std::uint8_t> area, std::string_view jobId);

}  // namespace kvt::frontend
