// Bounded reading of the shared blocks (see shared_block.h).
#include "replay/shared_block.h"

#include <cstdint>

namespace kvt::replay {

// Bytes are copied one at a time up to the NUL: for a block holding "ab\0" and offset 0 the result
// is "ab" and *next becomes 3; running off the end gives nullopt.
std::optional<std::string> TerminatedTextAt(std::span<const unsigned char> block,
                                            std::size_t offset, std::size_t* next) {
  std::string text;
  for (std::size_t at = offset; at < block.size(); ++at) {
    const unsigned char byte = block[at];
    if (byte == 0) {
      if (next) *next = at + 1;
      return text;
    }
    text.push_back(static_cast<char>(byte));
  }
  return std::nullopt;
}

int CountAt(std::span<const unsigned char> block, std::size_t offset) {
  if (offset >= block.size()) return 0;
  // The byte is read as signed, so 0x05 gives 5, 0xFF gives -1 and 0x80 gives -128; an offset past
  // the end counts as 0.
  return static_cast<std::int8_t>(block[offset]);
}

}  // namespace kvt::replay
