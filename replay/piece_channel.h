// A job's piece channel: the 65,535-byte shared block "ORVEL ReplayC" + job id through which
// the front end names the job record and lists the job's pieces. With L the length of the
// record path:
//
//   offset 0       L + 1 bytes  full path of the job record, NUL-terminated; "ERROR" once the
//                               server has let the job go
//   offset L + 1   1 byte       count of piece names that follow, signed: below 1 means none
//   offset L + 2   3 bytes      reserved
//   offset L + 5                the piece names, each NUL-terminated; "END" ends the job
//
// A piece name is a base name followed by a two-letter tag; its file is the base name with
// ".TMP" in the spool folder (the folder of the job record). The readers never look past the
// block, and a name that would lead out of the spool folder is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/let_go_mark.h"  // the "ERROR" mark at offset 0

namespace kvt::replay {

// The longest path, without its terminator, that the server keeps (a 260-byte buffer).
inline constexpr std::size_t kMaxPathLength = 259;
inline constexpr std::string_view kEndMark = "END";

// The record path at offset 0, possibly empty; nullopt when it is not terminated within 260
// bytes.
std::optional<std::string> ReadRecordPath(std::span<const unsigned char> channel);

// The spool folder of a record path: everything up to and including its last `\` or `/`;
// empty when the path holds neither (such a path gives no spool folder).
std::string SpoolFolderOf(std::string_view recordPath);

struct PieceBatch {
  std::vector<std::string> names;  // the names before "END", in channel order
  bool endSeen = false;
  // Offset just past the last name walked ("END" included); the count byte and everything up to
  // here is what the worker zeroes after taking the batch.
  std::size_t takenEnd = 0;
};

// Reads the batch behind a record path of `pathLength` characters: at most count names,
// stopping at "END" or at a name without its terminator inside the block.
PieceBatch ReadPieceBatch(std::span<const unsigned char> channel, std::size_t pathLength);

// Zeroes the count byte, the reserved bytes and the names up to `takenEnd`, never past the end.
void ZeroPieceBatch(std::span<unsigned char> channel, std::size_t pathLength,
                    std::size_t takenEnd);

enum class PieceTag { Settings, Replacement, Page, Abort, Unknown };

struct PieceName {
  PieceTag tag = PieceTag::Unknown;
  // The piece file: spool folder, base name, ".TMP". Empty when the name is refused: shorter
  // than three characters, a base name holding a separator, "..", a drive colon or a control
  // character, or a path that would not fit 260 bytes. A refused name is treated as a piece
  // with an unknown tag, and no file is ever touched on its account.
  std::string path;
};

// Splits a piece name into its tag and file path in `spoolFolder` (which ends in a separator).
PieceName ParsePieceName(std::string_view name, std::string_view spoolFolder);

}  // namespace kvt::replay
