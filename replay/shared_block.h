// Bounded reading of the two shared blocks that the front end fills (the announcement area
// and a job's piece channel): texts are taken only when their terminator lies inside the
// block, so nothing is ever read past its last byte, whatever a count or a text claims.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace kvt::replay {

// Both blocks are 65,535 bytes: offsets 0 to 65,534.
inline constexpr std::size_t kSharedBlockSize = 0xFFFF;

// The NUL-terminated text that starts at `offset`, when its terminator lies inside `block`;
// nullopt otherwise (also when `offset` is at or past the end). `*next` (may be null) gets the
// offset just after the terminator. Each byte is read once, so a block that another process
// changes meanwhile still yields a text within the block.
std::optional<std::string> TerminatedTextAt(std::span<const unsigned char> block,
                                            std::size_t offset, std::size_t* next = nullptr);

// The signed 8-bit count at `offset`, as the front end writes it: 128 to 255 are negative.
int CountAt(std::span<const unsigned char> block, std::size_t offset);

}  // namespace kvt::replay
