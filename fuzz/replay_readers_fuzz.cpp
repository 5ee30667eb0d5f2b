// Fuzz target for the replay server's readers of outside input: the announcement area, the piece
// channel with its piece names, the job record, the settings piece and the bounded text reader
// beneath them. The first byte picks the reader; the rest is its input. The shared blocks are
// read at their real size: the input is copied into a zeroed 65,535-byte block, and with the
// selector's top bit set the rest of the block is filled with the input's last byte instead,
// so that texts without a terminator run up to the block's last byte. The records are read at
// the input's size; with the top bit set, zeros make a short input up to the record's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replay/announcement_area.h"
#include "replay/job_record.h"
#include "replay/piece_channel.h"
#include "replay/settings_piece.h"
#include "replay/shared_block.h"

namespace kvt::fuzz {
namespace {

using namespace kvt::replay;
using Bytes = std::vector<unsigned char>;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

Bytes SharedBlock(std::span<const std::uint8_t> input, bool fillWithLastByte) {
  Bytes block(kSharedBlockSize, 0);
  const std::size_t copied = std::min(input.size(), block.size());
  std::memcpy(block.data(), input.data(), copied);
  if (fillWithLastByte && copied != 0) {
    const auto rest = block.begin() + static_cast<std::ptrdiff_t>(copied);
    std::fill(rest, block.end(), input[copied - 1]);
  }
  return block;
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Bytes outside [begin, end) are the same in both blocks.
bool SameOutside(const Bytes& before, const Bytes& after, std::size_t begin, std::size_t end) {
  begin = std::min(begin, before.size());
  end = std::clamp(end, begin, before.size());
  return std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(begin),
                    after.begin()) &&
         std::equal(before.begin() + static_cast<std::ptrdiff_t>(end), before.end(),
                    after.begin() + static_cast<std::ptrdiff_t>(end));
}

void FuzzAnnouncementArea(const Bytes& area) {
  const AnnouncementBatch batch = ReadAnnouncements(area);
  const int count = CountAt(area, 0);
  Check(batch.bytesTaken >= kAreaHeaderSize && batch.bytesTaken <= area.size());
  Check(batch.ids.size() + batch.refusedIds <= static_cast<std::size_t>(std::max(count, 0)));
  if (batch.bytesTaken > kAreaHeaderSize) Check(area[batch.bytesTaken - 1] == 0);
  std::size_t idBytes = 0;
  for (const std::string& id : batch.ids) {
    Check(id.size() <= kMaxJobIdLength && !HoldsNul(id));
    idBytes += id.size() + 1;
  }
  Check(kAreaHeaderSize + idBytes <= batch.bytesTaken);

  Bytes zeroed = area;
  ZeroTaken(zeroed, batch.bytesTaken);
  Check(SameOutside(area, zeroed, 0, batch.bytesTaken));
  const auto takenEnd = zeroed.begin() + static_cast<std::ptrdiff_t>(batch.bytesTaken);
  Check(std::all_of(zeroed.begin(), takenEnd, [](unsigned char byte) { return byte == 0; }));
}

void CheckPieceName(std::string_view name, std::string_view folder) {
  const PieceName piece = ParsePieceName(name, folder);
  if (piece.path.empty()) {
    Check(piece.tag == PieceTag::Unknown);
    return;
  }
  // An accepted name gives folder + base + ".TMP", the base a plain file name.
  Check(piece.path.size() <= kMaxPathLength && name.size() > 2);
  Check(piece.path.starts_with(folder) && piece.path.ends_with(".TMP"));
  const std::string_view base =
      std::string_view(piece.path).substr(folder.size(), piece.path.size() - folder.size() - 4);
  Check(base == name.substr(0, name.size() - 2));
  Check(base.find("..") == std::string_view::npos);
  for (const char c : base) {
    const auto byte = static_cast<unsigned char>(c);
    Check(c != '\\' && c != '/' && c != ':' && byte >= 0x20 && byte != 0x7F);
  }
}

void FuzzPieceChannel(const Bytes& channel) {
  const std::optional<std::string> path = ReadRecordPath(channel);
  if (!path) return;
  Check(path->size() <= kMaxPathLength && !HoldsNul(*path));
  const std::string folder = SpoolFolderOf(*path);
  Check(path->starts_with(folder));
  if (!folder.empty()) Check(folder.back() == '\\' || folder.back() == '/');

  const PieceBatch batch = ReadPieceBatch(channel, path->size());
  Check(batch.takenEnd <= channel.size());
  const int count = CountAt(channel, path->size() + 1);
  Check(batch.names.size() <= static_cast<std::size_t>(std::max(count, 0)));
  for (const std::string& name : batch.names) {
    Check(!HoldsNul(name) && name != kEndMark);
    CheckPieceName(name, folder);
  }

  Bytes zeroed = channel;
  ZeroPieceBatch(zeroed, path->size(), batch.takenEnd);
  Check(SameOutside(channel, zeroed, path->size() + 1, batch.takenEnd));
  Check(ReadRecordPath(zeroed) == path);

  // The let-go mark stays within the room of the record path and its terminator.
  Bytes marked = channel;
  WriteLetGoMark(marked, path->size() + 1);
  Check(SameOutside(channel, marked, 0, path->size() + 1));
  if (path->size() >= kLetGoMark.size()) Check(HoldsLetGoMark(marked));
}

// A file's bytes at their exact size, so that a read past the end is seen; with `pad`, zeros
// make up a short input to `size`.
Bytes FileBytes(std::span<const std::uint8_t> input, bool pad, std::size_t size) {
  Bytes bytes(input.begin(), input.end());
  if (pad && bytes.size() < size) bytes.resize(size, 0);
  return bytes;
}

void FuzzJobRecord(const Bytes& bytes) {
  const std::optional<JobRecord> record = ReadJobRecord(bytes);
  if (bytes.size() < kJobRecordSize) Check(!record);
  if (!record) return;
  for (const std::string* text : {&record->printerName, &record->documentName, &record->output}) {
    Check(text->size() < kJobRecordTextSize && !HoldsNul(*text));
  }
  Check(record->optionWord == (std::uint32_t{bytes[kOptionWordOffset]} |
                               std::uint32_t{bytes[kOptionWordOffset + 1]} << 8 |
                               std::uint32_t{bytes[kOptionWordOffset + 2]} << 16 |
                               std::uint32_t{bytes[kOptionWordOffset + 3]} << 24));
  IsFileOutput(record->output);
}

void FuzzSettingsPiece(const Bytes& bytes) {
  const std::optional<SettingsFields> fields = ReadSettingsFields(bytes);
  if (bytes.size() < kSettingsPieceMinSize) Check(!fields);
  if (!fields) return;
  Check(fields->iniPath.size() < kSettingsIniPathSize && !HoldsNul(fields->iniPath));
  Check(fields->modeWord ==
        (bytes[kSettingsModeWordOffset] | bytes[kSettingsModeWordOffset + 1] << 8));
}

// The text reader at an offset anywhere in or past the block: the offset is the input's first
// two bytes, times two so that it reaches past the block's end.
void FuzzTextAt(const Bytes& block, std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const std::size_t offset = (std::size_t{input[0]} | std::size_t{input[1]} << 8) * 2;
  std::size_t next = 0;
  const std::optional<std::string> text = TerminatedTextAt(block, offset, &next);
  if (!text) return;
  Check(offset < block.size() && !HoldsNul(*text));
  Check(next == offset + text->size() + 1 && next <= block.size() && block[next - 1] == 0);
  Check(std::memcmp(text->data(), block.data() + offset, text->size()) == 0);
}

void FuzzOne(std::uint8_t selector, std::span<const std::uint8_t> input) {
  const bool extend = (selector & 0x80) != 0;
  switch ((selector & 0x7F) % 5) {
    case 0: FuzzAnnouncementArea(SharedBlock(input, extend)); break;
    case 1: FuzzPieceChannel(SharedBlock(input, extend)); break;
    case 2: FuzzJobRecord(FileBytes(input, extend, kJobRecordSize)); break;
    case 3: FuzzSettingsPiece(FileBytes(input, extend, kSettingsPieceMinSize)); break;
    default: FuzzTextAt(SharedBlock(input, extend), input); break;
  }
}

}  // namespace
}  // namespace kvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != 0) kvt::fuzz::FuzzOne(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
