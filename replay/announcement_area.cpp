// Reading and clearing a batch of the job announcement area (see announcement_area.h).
#include "replay/announcement_area.h"

#include <algorithm>
#include <cstring>

#include "replay/shared_block.h"

namespace kvt::replay {

AnnouncementBatch ReadAnnouncements(std::span<const unsigned char> area) {
  AnnouncementBatch batch;
  // The header counts as taken even when no id is read, clamped so an area shorter than 4 bytes is
  // never zeroed past its end.
  batch.bytesTaken = std::min(kAreaHeaderSize, area.size());
  const int count = CountAt(area, kAreaCountOffset);
  std::size_t offset = kAreaHeaderSize;
  for (int taken = 0; taken < count; ++taken) {
    std::size_t next = 0;
    std::optional<std::string> id = TerminatedTextAt(area, offset, &next);
    // An id whose terminator lies outside the area ends the batch; bytesTaken stays just past the
    // last whole id, so the cut id is left for the next read.
    if (!id) break;
    if (id->size() > kMaxJobIdLength) {
      ++batch.refusedIds;
    } else {
      batch.ids.push_back(std::move(*id));
    }
    offset = next;
    // Advanced for refused ids too, so their bytes are cleared with the accepted ones.
    batch.bytesTaken = next;
  }
  return batch;
}

void ZeroTaken(std::span<unsigned char> area, std::size_t bytesTaken) {
  const std::size_t length = std::min(bytesTaken, area.size());
  if (length != 0) std::memset(area.data(), 0, length);
}

}  // namespace kvt::replay
