// The capture index: the entry boundaries of a capture file, which has no length fields of its
// own. The despooler writes it beside the capture file while it captures a job (its path is the
// capture file's path and ".index"); kvtsubmit reads the pair to rebuild the job's pieces.
//
// Text, one line per entry after a header line, decimal byte counts, "\n" line ends:
//   kvt capture index 1
//   settings 17 1204     a settings piece of type 17: its 4-byte type entry and its bytes from 16
//   page 3469            a page piece's bytes from 372 (the page data)
//   write 12             the bytes of one raw write
// Each length counts the entry's bytes in the capture file; in order, they add up to its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

inline constexpr char kCaptureIndexSuffix[] = ".index";
inline constexpr char kCaptureIndexHeader[] = "kvt capture index 1\n";
// The 4-byte type entry before a captured settings piece.
inline constexpr std::size_t kCaptureTypeEntrySize = 4;
// An entry's length: at most a type entry and a piece shorter than 4 GiB.
inline constexpr std::uint64_t kMaxCaptureEntryLength = kCaptureTypeEntrySize + 0xFFFFFFFFull;
// Room for the longest entry line.
inline constexpr std::size_t kCaptureEntryLineSize = 48;

struct CaptureEntry {
  enum class Kind { Settings, Page, Write };
  Kind kind = Kind::Page;
  std::uint8_t settingsType = 0;  // the piece type's low byte, for a settings entry
  std::uint64_t length = 0;
};

// Writes the entry's line, with its "\n" and without a NUL, into `out` (at least
// kCaptureEntryLineSize bytes); returns the line's length.
std::size_t FormatCaptureEntry(const CaptureEntry& entry, char* out);

// Reads a whole index. False, with `error` naming the line and why, for a missing header, an
// unknown kind, a number that is not plain decimal (no sign, blank or leading zero), a length
// of 0 or beyond kMaxCaptureEntryLength, a settings entry shorter than its type entry, or a last line without its "\n".
bool ParseCaptureIndex(std::string_view text, std::vector<CaptureEntry>* entries,
                       std::string* error);

}  // namespace kvt
