// The "ERROR" mark at the start of a job's piece channel, with which the replay server lets the
// job go. The server writes the job's outcome record first (kvt/job_outcome.h), then the mark:
// the mark's first eight bytes are stored at once with release order and read with acquire
// order, so a front end that sees the mark sees the record the server wrote before it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kvt {

inline constexpr std::string_view kLetGoMark = "ERROR";

// Writes "ERROR" and its terminator at offset 0, cut to `room` bytes (so that it never reaches
// into the batch behind a short record path). The bytes past the mark within the first eight
// keep their values.
void WriteLetGoMark(std::span<unsigned char> channel, std::size_t room);

// Whether the channel's first text is "ERROR".
bool HoldsLetGoMark(std::span<const unsigned char> channel);

}  // namespace kvt
