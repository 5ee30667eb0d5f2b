// Fuzz target for the front end's walk over the announcement area when it appends a job id:
// over any area of the real 65,535 bytes, the append either changes nothing or adds the id
// behind the ids already there, and the server's reader then takes exactly those ids with the
// new one last.
//
// Input: a byte whose low six bits give the id's length and whose top bit fills the area's
// rest with the input's last byte (instead of zeros, so that an id can run to the block's end);
// the id; then the area's first bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "frontend/announcement.h"
#include "replay/announcement_area.h"
#include "replay/shared_block.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t idLength = std::min<std::size_t>(data[0] & 0x3F, size - 1);
  const bool fill = (data[0] & 0x80) != 0;
  const std::string_view id(reinterpret_cast<const char*>(data + 1), idLength);
  const std::span<const std::uint8_t> content(data + 1 + idLength, size - 1 - idLength);

  std::vector<std::uint8_t> area(kvt::replay::kSharedBlockSize, 0);
  const std::size_t copied = std::min(content.size(), area.size());
  std::memcpy(area.data(), content.data(), copied);
  if (fill && copied != 0) {
    std::fill(area.begin() + static_cast<std::ptrdiff_t>(copied), area.end(), content.back());
  }
  const std::vector<std::uint8_t> before = area;

  if (!kvt::frontend::AppendJobId(area, id)) {
    Check(area == before);
    return 0;
  }

  const kvt::replay::AnnouncementBatch batch = kvt::replay::ReadAnnouncements(area);
  const int count = kvt::replay::CountAt(area, 0);
  Check(count >= 1 && batch.ids.size() + batch.refusedIds == static_cast<std::size_t>(count));
  if (id.size() <= kvt::replay::kMaxJobIdLength) {
    Check(!batch.ids.empty() && batch.ids.back() == id);
  }

  // The id and its terminator end the batch; nothing but them and the count changed.
  Check(batch.bytesTaken >= kvt::replay::kAreaHeaderSize + id.size() + 1);
  const std::size_t idAt = batch.bytesTaken - id.size() - 1;
  Check(std::memcmp(id.data(), area.data() + idAt, id.size()) == 0);
  Check(area[batch.bytesTaken - 1] == 0);
  Check(std::equal(before.begin() + 1, before.begin() + static_cast<std::ptrdiff_t>(idAt),
                   area.begin() + 1));
  Check(std::equal(before.begin() + static_cast<std::ptrdiff_t>(batch.bytesTaken), before.end(),
                   area.begin() + static_cast<std::ptrdiff_t>(batch.bytesTaken)));
  return 0;
}
