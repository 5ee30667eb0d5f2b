// Fuzz target for the output channel's formatter: a format string and packed argument bytes
// from the input, formatted into a real channel whose system-call table is replaced by an
// output that counts bytes and takes, cuts or refuses writes as the input says. The channel's
// buffer is allocated at its exact size, so any write past it is seen.
//
// Input: a control byte, a fill byte, the format up to the first NUL, then the field bytes.
// Text fields (%s) are pointers; the target lays out the fields itself in directive order and
// puts a valid text pointer (or null) in each text field, chosen by one input byte, so that
// the formatter is never handed a wild pointer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/output_channel.h"
#include "output/channel.h"
#include "output/formatter.h"
#include "output/system_calls.h"

namespace kvt::fuzz {
namespace {

using namespace kvt::output;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

enum class Policy { TakeAll, TakeAtMost, FailCall, TakeNothing, ClaimMore };

struct Sink {
  Policy policy = Policy::TakeAll;
  std::uint32_t limit = 0;  // bytes per call (TakeAtMost) or failing call index (FailCall)
  std::uint32_t calls = 0;
  int liveBlocks = 0;
  std::string received;  // kept only while it stays small; `receivedCount` counts everything
  std::size_t receivedCount = 0;
};

Sink* sink = nullptr;
constexpr plat::Handle kMutex = 0x33;
constexpr std::size_t kKeptBytes = 1 << 16;

void* AllocateZeroed(std::size_t size) {
  ++sink->liveBlocks;
  return std::calloc(1, size);
}

void Release(void* block) {
  if (block == nullptr) return;
  --sink->liveBlocks;
  std::free(block);
}

plat::Handle OpenMutex(const char*) { return kMutex; }
plat::WaitResult Wait(plat::Handle, std::uint32_t) { return plat::WaitResult::Signalled; }
bool ReleaseMutex(plat::Handle handle) { return handle == kMutex; }
bool CloseHandle(plat::Handle handle) { return handle == kMutex; }

bool Write(plat::Handle, const void* bytes, std::uint32_t count, std::uint32_t* accepted) {
  const std::uint32_t call = sink->calls++;
  *accepted = count;
  switch (sink->policy) {
    case Policy::TakeAll: break;
    case Policy::TakeAtMost: *accepted = count < sink->limit ? count : sink->limit; break;
    case Policy::FailCall:
      if (call == sink->limit) {
        *accepted = 0;
        return false;
      }
      break;
    case Policy::TakeNothing: *accepted = 0; break;
    case Policy::ClaimMore: *accepted = count + 1; return true;
  }
  if (sink->received.size() + *accepted <= kKeptBytes) {
    sink->received.append(static_cast<const char*>(bytes), *accepted);
  }
  sink->receivedCount += *accepted;
  return true;
}

// An output without room stays without it: the wait gives up at once, as after the stall limit.
bool WaitForRoom(plat::Handle, std::uint32_t) { return sink->policy != Policy::TakeNothing; }
std::uint32_t StallLimitMs() { return 0; }

constexpr SystemCalls kCountingCalls{AllocateZeroed, Release,     OpenMutex, Wait,
                                     ReleaseMutex,   CloseHandle, Write,     Write,
                                     WaitForRoom,    StallLimitMs};

// Texts a %s field may point to: one longer than the channel's buffer, to reach its flushes.
const std::string kLongText(OUTPUT_BUFFER_SIZE + 100, 'L');

// Lays out the packed fields for `format`, in the formatter's directive order. Numbers take
// their bytes from `source`; a text field takes one byte that picks the pointer. When `source`
// runs short, what is left of it is appended as it is, so that the last field may be cut.
std::vector<std::uint8_t> PackFields(const char* format, std::string_view source) {
  std::vector<std::uint8_t> packed;
  const char* texts[] = {nullptr, "", format, kLongText.c_str()};
  auto take = [&](std::size_t width) {
    if (source.size() < width) return false;
    packed.insert(packed.end(), source.begin(), source.begin() + width);
    source.remove_prefix(width);
    return true;
  };
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') continue;
    bool fits = true;
    switch (at[1]) {
      case '\0': return packed;
      case 'd': fits = take(2); break;
      case 'u':
        if (at[2] == 'l') {
          fits = take(4);
          ++at;
        } else {
          fits = take(2);
        }
        break;
      case 'l':
      case 'T':
      case 'c': fits = take(4); break;
      case 's':
        if (source.empty()) {
          fits = false;
        } else {
          const char* text = texts[static_cast<unsigned char>(source[0]) % 4];
          source.remove_prefix(1);
          const std::size_t end = packed.size();
          packed.resize(end + sizeof text);
          std::memcpy(packed.data() + end, &text, sizeof text);
        }
        break;
      default: break;
    }
    if (!fits) break;
    ++at;  // past the directive's letter
  }
  // The walk stops only at a field that the rest cannot fill (a text field when nothing is
  // left), so the formatter must refuse what is appended; behind a complete layout it is unread.
  packed.insert(packed.end(), source.begin(), source.end());
  return packed;
}

}  // namespace
}  // namespace kvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvt::fuzz;
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  const std::uint8_t fillByte = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t formatEnd = rest.find('\0');
  const std::string format(rest.substr(0, formatEnd));
  const std::string_view fieldSource =
      formatEnd == std::string_view::npos ? std::string_view() : rest.substr(formatEnd + 1);
  const std::vector<std::uint8_t> fields = PackFields(format.c_str(), fieldSource);

  Sink state;
  state.policy = static_cast<Policy>((control & 0x07) % 5);
  state.limit = (control >> 3) + 1u;
  sink = &state;
  kvt::output::gSystem = kCountingCalls;

  OutputRequest request{};
  request.requestFlags = (control & 0x80) != 0 ? OUTPUT_REQUEST_FILE : OUTPUT_REQUEST_SPOOLER;
  request.targetHandle = 0x40;
  OutputChannel* channel = nullptr;
  Check(KVOUTStartPrinter(&request, &channel) == OUTPUT_START_OK && channel != nullptr);

  // Start part-way into the buffer; the channel record is shared with modules, so a fill past
  // the buffer's end must be refused rather than trusted.
  const std::uint32_t prefill = fillByte * 17u;
  if (prefill <= OUTPUT_BUFFER_SIZE) {
    std::memset(channel->buffer, 'P', prefill);
  }
  channel->fill = prefill;

  const auto* fieldBytes = fields.empty() ? nullptr : fields.data();
  Check(kvt::output::OutPrintfPacked(channel, format.c_str(), fieldBytes, fields.size()) == 1);
  const bool open = (channel->mode & OUTPUT_MODE_OPEN) != 0;
  if (open && prefill <= OUTPUT_BUFFER_SIZE) Check(channel->fill <= OUTPUT_BUFFER_SIZE);

  // Plain text, taken whole by the output, arrives unchanged behind the prefilled bytes.
  if (state.policy == Policy::TakeAll && prefill <= OUTPUT_BUFFER_SIZE &&
      format.find('%') == std::string::npos && state.receivedCount < kKeptBytes) {
    const std::string buffered(reinterpret_cast<const char*>(channel->buffer), channel->fill);
    Check(state.received + buffered == std::string(prefill, 'P') + format);
  }

  // A close whose flush fails leaves the channel for a second close to release.
  if (kvt::output::OutClose(channel) != 1 && open) kvt::output::OutClose(channel);
  Check(state.liveBlocks == 0);
  kvt::output::gSystem = kvt::output::PlatformSystemCalls();
  sink = nullptr;
  return 0;
}
