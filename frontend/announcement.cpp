// The front end's writes into the announcement area (see announcement.h).
#include "frontend/announcement.h"

#include <cstring>

namespace kvt::frontend {
namespace {
constexpr std::size_t kHeaderSize = 4;
constexpr int kMaxIds = 127;  // the count is a signed byte
}  // namespace

bool AppendJobId(std::span<std::uint8_t> area, std::string_view jobId) {
  if (area.size() < kHeaderSize || jobId.find('\0') != std::string_view::npos) return false;
  int count = static_cast<std::int8_t>(area[0]);
  if (count < 0) count = 0;
  std::size_t offset = kHeaderSize;
  int kept = 0;
  while (kept < count && offset < area.size()) {
    const void* end = std::memchr(area.data() + offset, 0, area.size() - offset);
    if (end == nullptr) break;
    offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - area.data()) + 1;
    ++kept;
  }
  if (kept >= kMaxIds || offset + jobId.size() + 1 > area.size()) return false;
  std::memcpy(area.data() + offset, jobId.data(), jobId.size());
  area[offset + jobId.size()] = 0;
  area[0] = static_cast<std::uint8_t>(kept + 1);
  return true;
}

}  // namespace kvt::frontend
