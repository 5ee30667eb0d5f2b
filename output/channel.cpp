// The output channel: gathers small writes in a 4096-byte buffer and hands each full buffer,
// and every block of 4096 bytes or more, to the spooler's or the file-write call, one call at a
// time under the system-wide spool mutex. The first failed write closes the channel for good.
// No wait for an output happens under the mutex, which other jobs need: a file write first waits
// for room outside it, then writes under it only what the output takes at once.
#include "channel.h"

#include <cstring>

#include "platform/module_exports.h"
#include "system_calls.h"

namespace kvt::output {
namespace {

void MarkFailed(OutputChannel* channel) noexcept { channel->mode &= ~OUTPUT_MODE_OPEN; }

bool Obtained(plat::WaitResult result) {
  return result == plat::WaitResult::Signalled || result == plat::WaitResult::Abandoned;
}

// Offers `count` bytes to the output until all are taken. Each single write call runs under
// the spool mutex, so other writers may come between the calls of one flush. *written gets
// the count taken; false (open bit cleared) when a call failed or stopped making progress, or
// a file had no room within the stall limit.
bool LockedWrite(OutputChannel* channel, const std::uint8_t* bytes, std::uint32_t count,
                 std::uint32_t* written) noexcept {
  *written = 0;
  int zeroProgressCalls = 0;
  const std::uint32_t stallLimitMs = gSystem.stallLimitMs();
  while (count > 0) {
    const bool toFile = (channel->mode & OUTPUT_MODE_FILE) != 0;
    // Room first, outside the mutex: an output that takes nothing holds up its own job alone.
    if (toFile && !gSystem.waitForRoom(channel->targetHandle, stallLimitMs)) {
      MarkFailed(channel);
      return false;
    }
    std::uint32_t accepted = 0;
    // A wait that does not obtain the mutex, in time or at all, does not stop the write; only
    // an obtained mutex is released, so that a level the caller may hold itself is never
    // given away.
    const bool locked = Obtained(gSystem.wait(channel->spoolMutex, stallLimitMs));
    const bool ok = toFile
                        ? gSystem.writeFile(channel->targetHandle, bytes, count, &accepted)
                        : gSystem.writePrinter(channel->targetHandle, bytes, count, &accepted);
    if (locked) gSystem.releaseMutex(channel->spoolMutex);

    // An output that claims more than it was offered cannot be trusted with the rest.
    if (!ok || accepted > count) {
      MarkFailed(channel);
      return false;
    }
    if (accepted == 0) {
      if (++zeroProgressCalls >= kMaxZeroProgressCalls) {
        MarkFailed(channel);
        return false;
      }
      continue;
    }
    zeroProgressCalls = 0;
    bytes += accepted;
    count -= accepted;
    *written += accepted;
  }
  return true;
}

// Writes the buffered bytes; the caller has applied the guard.
bool FlushBuffer(OutputChannel* channel) noexcept {
  if (channel->fill == 0) return true;
  if (channel->fill > kBufferSize) {  // the record is shared with modules: never trust it blindly
    MarkFailed(channel);
    return false;
  }
  std::uint32_t written = 0;
  const bool ok = LockedWrite(channel, channel->buffer, channel->fill, &written);
  channel->fill -= written;
  if (!ok && channel->fill > 0 && written > 0) {
    // Keep what is left at the start, so that `fill` still describes the buffer.
    std::memmove(channel->buffer, channel->buffer + written, channel->fill);
  }
  return ok;
}

// The rare half of OutWrite: the bytes do not fit behind what is buffered.
[[gnu::noinline]] std::int32_t WriteAfterFlush(OutputChannel* channel, const std::uint8_t* bytes,
                                               std::uint32_t count) noexcept {
  if (!FlushBuffer(channel)) return 0;
  if (count < kBufferSize) {
    std::memcpy(channel->buffer, bytes, count);
    channel->fill = count;
    return 1;
  }
  std::uint32_t written = 0;
  return LockedWrite(channel, bytes, count, &written) ? 1 : 0;
}

void Release(OutputChannel* channel) noexcept {
  gSystem.release(channel->buffer);
  gSystem.closeHandle(channel->spoolMutex);
  gSystem.release(channel);
}

std::int32_t SwitchOutput(OutputChannel* channel, bool toFile) noexcept {
  if (!IsUsable(channel) || !FlushBuffer(channel)) return 0;
  channel->modeCounter = 0;
  if (toFile) {
    channel->mode |= OUTPUT_MODE_FILE;
  } else {
    channel->mode &= ~OUTPUT_MODE_FILE;
  }
  return 1;
}

}  // namespace

[[gnu::noinline]] std::int32_t WriteByteAfterFlush(OutputChannel* channel,
                                                   std::uint8_t byte) noexcept {
  if (!FlushBuffer(channel)) return 0;
  channel->buffer[channel->fill++] = byte;
  return 1;
}

std::int32_t OutFlush(OutputChannel* channel) noexcept {
  if (!IsUsable(channel)) return 0;
  return FlushBuffer(channel) ? 1 : 0;
}

std::int32_t OutWrite(OutputChannel* channel, const void* bytes, std::uint32_t count) noexcept {
  if (!IsUsable(channel)) return 0;
  if (count == 0) return 1;
  if (bytes == nullptr) return 0;
  const auto* source = static_cast<const std::uint8_t*>(bytes);
  // 64-bit sum: a `fill` overwritten by a module must not wrap into a small value.
  if (std::uint64_t{channel->fill} + count < kBufferSize) {
    std::memcpy(channel->buffer + channel->fill, source, count);
    channel->fill += count;
    return 1;
  }
  return WriteAfterFlush(channel, source, count);
}

std::int32_t OutWriteString(OutputChannel* channel, const char* text) noexcept {
  if (!IsUsable(channel) || text == nullptr) return 0;
  std::size_t length = std::strlen(text);
  if (length == 0) return 1;
  // A count is 32 bits wide; a longer text goes in pieces.
  constexpr std::size_t kLargestPiece = 0x80000000u;
  while (length > kLargestPiece) {
    if (OutWrite(channel, text, kLargestPiece) == 0) return 0;
    text += kLargestPiece;
    length -= kLargestPiece;
  }
  return OutWrite(channel, text, static_cast<std::uint32_t>(length));
}

std::int32_t OutWriteByte(OutputChannel* channel, std::uint32_t value) noexcept {
  if (channel == nullptr) return 0;
  return StoreByte(channel, static_cast<std::uint8_t>(value));
}

std::int32_t OutUseFile(OutputChannel* channel) noexcept { return SwitchOutput(channel, true); }

std::int32_t OutUseSpooler(OutputChannel* channel) noexcept {
  return SwitchOutput(channel, false);
}

std::int32_t OutClose(OutputChannel* channel) noexcept {
  if (channel == nullptr) return -1;
  if ((channel->mode & OUTPUT_MODE_OPEN) != 0) {
    if (OutFlush(channel) != 1) {
      // The next close must release it, also when the flush was refused by the guard.
      MarkFailed(channel);
      return -1;
    }
    Release(channel);
    return 1;
  }
  Release(channel);
  return -1;
}

std::int32_t OutCloseDup(OutputChannel* channel) noexcept { return OutClose(channel); }

namespace {

std::int32_t StartChannel(const OutputRequest* request, OutputChannel** channelOut) noexcept {
  if (request == nullptr || channelOut == nullptr || request->targetHandle == 0) {
    return OUTPUT_START_NO_TARGET;
  }
  auto* channel = static_cast<OutputChannel*>(gSystem.allocateZeroed(sizeof(OutputChannel)));
  if (channel == nullptr) return OUTPUT_START_NO_MEMORY;
  channel->buffer = static_cast<std::uint8_t*>(gSystem.allocateZeroed(kBufferSize));
  if (channel->buffer == nullptr) {
    gSystem.release(channel);
    return OUTPUT_START_NO_MEMORY;
  }
  channel->spoolMutex = gSystem.openMutex(OUTPUT_SPOOL_MUTEX_NAME);
  if (channel->spoolMutex == plat::kNoHandle) {
    gSystem.release(channel->buffer);
    gSystem.release(channel);
    return OUTPUT_START_NO_MUTEX;
  }

  channel->targetHandle = request->targetHandle;
  channel->mode = OUTPUT_MODE_OPEN | OUTPUT_MODE_STARTED;
  if ((request->requestFlags & OUTPUT_REQUEST_SPOOLER) != 0) channel->mode |= OUTPUT_MODE_SPOOLER;
  if ((request->requestFlags & OUTPUT_REQUEST_FILE) != 0) channel->mode |= OUTPUT_MODE_FILE;
  channel->fill = 0;
  channel->bufferSize = kBufferSize;

  OutputChannelTable& table = channel->table;
  table.startPrinter = KVOUTStartPrinter;
  table.outClose = OutClose;
  table.outCloseDup = OutCloseDup;
  table.outWrite = OutWrite;
  table.outWriteString = OutWriteString;
  table.outWriteByte = OutWriteByte;
  table.outPrintf = OutPrintf;
  table.outFlush = OutFlush;
  table.outUseFile = OutUseFile;
  table.outUseSpooler = OutUseSpooler;

  *channelOut = channel;
  return OUTPUT_START_OK;
}

}  // namespace
}  // namespace kvt::output

// Nothing escapes the entry: StartChannel is noexcept.
extern "C" KVT_MODULE_EXPORT std::int32_t KVOUTStartPrinter(const OutputRequest* request,
                                                           OutputChannel** channelOut) {
  return kvt::output::StartChannel(request, channelOut);
}
