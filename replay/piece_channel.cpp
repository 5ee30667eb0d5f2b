// Reading and clearing a job's piece channel, and the piece names it lists (see
// piece_channel.h; the let-go mark is common/let_go_mark.h).
#include "replay/piece_channel.h"

#include <algorithm>
#include <cstring>

#include "common/spool_name.h"
#include "replay/shared_block.h"

namespace kvt::replay {
namespace {

// Offsets count from the path length L: its NUL sits at L, the count at L + 1, then 3 reserved
// bytes, the names at L + 5; for L = 20 the count is at 21 and the names start at 26.
constexpr std::size_t kCountOffsetAfterPath = 1;
constexpr std::size_t kNamesOffsetAfterPath = 5;
constexpr std::size_t kTagLength = 2;
constexpr std::string_view kPieceExtension = ".TMP";

// Tags match case-sensitively; any other two characters give Unknown.
PieceTag TagOf(std::string_view tag) {
  if (tag == "SD") return PieceTag::Settings;
  if (tag == "RD") return PieceTag::Replacement;
  if (tag == "EP") return PieceTag::Page;
  if (tag == "AD") return PieceTag::Abort;
  return PieceTag::Unknown;
}

}  // namespace

std::optional<std::string> ReadRecordPath(std::span<const unsigned char> channel) {
  // The search stops at 260 bytes, so a path longer than 259 characters gives nullopt; a shorter
  // block is searched whole.
  return TerminatedTextAt(channel.first(std::min(channel.size(), kMaxPathLength + 1)), 0);
}

std::string SpoolFolderOf(std::string_view recordPath) {
  // Either separator counts: "C:\spool\job.rec" gives "C:\spool\", "/var/spool/job" gives
  // "/var/spool/".
  const std::size_t end = recordPath.find_last_of("\\/");
  if (end == std::string_view::npos) return {};
  return std::string(recordPath.substr(0, end + 1));
}

PieceBatch ReadPieceBatch(std::span<const unsigned char> channel, std::size_t pathLength) {
  PieceBatch batch;
  const std::size_t countOffset = pathLength + kCountOffsetAfterPath;
  std::size_t offset = pathLength + kNamesOffsetAfterPath;
  // Starts at the names offset, clamped to the block, so the count and reserved bytes are zeroed
  // even when no name is taken.
  batch.takenEnd = std::min(offset, channel.size());
  const int count = CountAt(channel, countOffset);
  for (int taken = 0; taken < count; ++taken) {
    std::size_t next = 0;
    std::optional<std::string> name = TerminatedTextAt(channel, offset, &next);
    if (!name) break;
    offset = next;
    batch.takenEnd = next;
    // "END" is consumed (takenEnd lies past it) but not listed, and nothing after it is read even
    // if the count says more.
    if (*name == kEndMark) {
      batch.endSeen = true;
      break;
    }
    batch.names.push_back(std::move(*name));
  }
  return batch;
}

void ZeroPieceBatch(std::span<unsigned char> channel, std::size_t pathLength,
                    std::size_t takenEnd) {
  // Zeroing starts at the count byte, so the record path at offset 0 survives; a takenEnd at or
  // before it zeroes nothing.
  const std::size_t begin = pathLength + kCountOffsetAfterPath;
  const std::size_t end = std::min(takenEnd, channel.size());
  if (begin < end) std::memset(channel.data() + begin, 0, end - begin);
}

PieceName ParsePieceName(std::string_view name, std::string_view spoolFolder) {
  PieceName piece;
  // At least one base character must precede the tag, so "SD" alone is refused.
  if (name.size() <= kTagLength) return piece;
  // "ABC123EP" gives base "ABC123" and tag "EP": a Page piece at spool folder + "ABC123.TMP".
  const std::string_view base = name.substr(0, name.size() - kTagLength);
  if (!IsSafeSpoolName(base)) return piece;
  // Checked before the tag is set, so a refused name keeps tag Unknown and an empty path.
  if (spoolFolder.size() + base.size() + kPieceExtension.size() > kMaxPathLength) return piece;
  piece.tag = TagOf(name.substr(name.size() - kTagLength));
  piece.path.reserve(spoolFolder.size() + base.size() + kPieceExtension.size());
  piece.path.append(spoolFolder).append(base).append(kPieceExtension);
  return piece;
}

}  // namespace kvt::replay
