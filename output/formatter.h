// The formatter behind slot 6: the packed-argument form that the system's own code and the
// tests call directly. Internal to the channel library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvt/output_channel.h"

namespace kvt::output {

// OutPrintf over a packed argument sequence given as bytes: the fields in directive order,
// little-endian, 2 bytes for %d and %u, 4 bytes for %l, %ul, %T and %c, and a pointer's width
// for %s (4 bytes with 32-bit pointers). A directive whose field does not fit in the `size`
// bytes left ends the output, as the format's terminator would. Results as OutPrintf: 0 when
// the channel refuses writes at entry, 1 otherwise.
std::int32_t OutPrintfPacked(OutputChannel* channel, const char* format, const void* fields,
                             std::size_t size) noexcept;

}  // namespace kvt::output
