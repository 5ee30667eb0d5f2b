// The front end's writes into the announcement area (see announcement.h).
#include "frontend/announcement.h"

#include <cstring>

namespace kvt::frontend {
namespace {
constexpr std::size_t kHeaderSize = 4;
constexpr int kMaxIds = 127;  // the count is a signed byte

// Walks over the ids that wait in `area` (area.size() >= kHeaderSize), calling
// `visit(id)` for each; stops early when it answers false. Returns how many it walked over
// and, in *end, the offset behind the last.
template <class Visit>
int WalkIds(std::span<const std::uint8_t> area, std::size_t* end, Visit visit) {
  int count = static_cast<std::int8_t>(area[0]);
  if (count < 0) count = 0;
  std::size_t offset = kHeaderSize;
  int walked = 0;
  while (walked < count && offset < area.size()) {
    const void* nul = std::memchr(area.data() + offset, 0, area.size() - offset);
    if (nul == nullptr) break;
    const std::size_t next =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - area.data()) + 1;
    ++walked;
    const bool goOn = visit(std::string_view(
        reinterpret_cast<const char*>(area.data() + offset), next - offset - 1));
    offset = next;
    if (!goOn) break;
  }
  *end = offset;
  return walked;
}

}  // namespace

bool HoldsJobId(std::span<const std::uint8_t> area, std::string_view jobId) {
  if (area.size() < kHeaderSize) return false;
  bool found = false;
  std::size_t end = 0;
  WalkIds(area, &end, [&](std::string_view id) { return !(found = id == jobId); });
  return found;
}

bool AppendJobId(std::span<std::uint8_t> area, std::string_view jobId) {
  if (area.size() < kHeaderSize || jobId.find('\0') != std::string_view::npos) return false;
  std::size_t offset = 0;
  const int kept = WalkIds(area, &offset, [](std::string_view) { return true; });
  if (kept >= kMaxIds || offset + jobId.size() + 1 > area.size()) return false;
  std::memcpy(area.data() + offset, jobId.data(), jobId.size());
  area[offset + jobId.size()] = 0;
  area[0] = static_cast<std::uint8_t>(kept + 1);
  return true;
}

}  // namespace kvt::frontend
