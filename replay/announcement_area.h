// The job announcement area: the 65,535-byte shared block "KVmapSSSJobMem" into which front ends
// write the ids of new jobs.
//
//   offset 0   1 byte   count of ids that follow, signed: below 1 means none
//   offset 1   3 bytes  reserved
//   offset 4            the ids, each NUL-terminated, one directly after the other
//
// The reader never looks past the block: an id without its terminator inside the block ends
// the batch. An id longer than 11 characters cannot name a job's objects; it is refused (no
// worker) and the ids after it are still taken.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kvt::replay {

inline constexpr std::size_t kAreaCountOffset = 0;
inline constexpr std::size_t kAreaHeaderSize = 4;
inline constexpr std::size_t kMaxJobIdLength = 11;

struct AnnouncementBatch {
  std::vector<std::string> ids;  // the ids accepted, in area order
  std::size_t refusedIds = 0;    // ids refused for their length
  // Bytes from offset 0 that the batch used up: the header and every id walked over, refused
  // ones included. The intake zeroes exactly these.
  std::size_t bytesTaken = 0;
};

AnnouncementBatch ReadAnnouncements(std::span<const unsigned char> area);

// Zeroes the first `bytesTaken` bytes, never past the end of `area`.
void ZeroTaken(std::span<unsigned char> area, std::size_t bytesTaken);

}  // namespace kvt::replay
