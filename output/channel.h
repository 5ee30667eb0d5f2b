// The channel's operations as its table holds them, and the byte store that the formatter
// shares with OutWriteByte. Internal to the channel library.
#pragma once

#include <cstdint>

#include "kvt/output_channel.h"

namespace kvt::output {

inline constexpr std::uint32_t kBufferSize = OUTPUT_BUFFER_SIZE;
// A write call that reports success but takes no bytes this many times in a row is a failure.
inline constexpr int kMaxZeroProgressCalls = 3;

std::int32_t OutClose(OutputChannel* channel) noexcept;
std::int32_t OutCloseDup(OutputChannel* channel) noexcept;
std::int32_t OutWrite(OutputChannel* channel, const void* bytes, std::uint32_t count) noexcept;
std::int32_t OutWriteString(OutputChannel* channel, const char* text) noexcept;
std::int32_t OutWriteByte(OutputChannel* channel, std::uint32_t value) noexcept;
std::int32_t OutPrintf(OutputChannel* channel, const char* format, ...) noexcept;
std::int32_t OutFlush(OutputChannel* channel) noexcept;
std::int32_t OutUseFile(OutputChannel* channel) noexcept;
std::int32_t OutUseSpooler(OutputChannel* channel) noexcept;

// Open bit set and a buffer present: the guard every operation but close applies.
inline bool IsUsable(const OutputChannel* channel) noexcept {
  return channel != nullptr && (channel->mode & OUTPUT_MODE_OPEN) != 0 &&
         channel->buffer != nullptr;
}

// The rare half of a byte write: the buffer is full, so flush it first.
std::int32_t WriteByteAfterFlush(OutputChannel* channel, std::uint8_t byte) noexcept;

// OutWriteByte after its guard, inline so that the formatter and byte writers pay a store.
inline std::int32_t StoreByte(OutputChannel* channel, std::uint8_t byte) noexcept {
  if ((channel->mode & OUTPUT_MODE_OPEN) == 0 || channel->buffer == nullptr) return 0;
  if (channel->fill < kBufferSize) {
    channel->buffer[channel->fill++] = byte;
    return 1;
  }
  return WriteByteAfterFlush(channel, byte);
}

}  // namespace kvt::output
