// The adaptation between the 16-bit front end's calls and the bridge's 32-bit operations,
// as testable functions: the target table (index, argument widths, frame size, kind of
// result), the conversions of handles and results, and a dispatcher that runs an operation
// from a 16-bit argument frame.
//
// No 16-bit side exists on this platform: nothing calls the dispatcher but the tests, and the
// library entry connects to nothing. The conversions keep the original's rules, including
// their cost here: a handle cut to 16 bits loses every handle value above 0xFFFF (the platform
// hands out multiples of 4 from 4 up, so a process that holds more than 16383 handles at once
// would give the 16-bit side wrong handles). Callers of the plain operations keep 32 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvt::bridge {

// An argument in the 16-bit frame: a 16-bit handle (2 bytes), a 32-bit word (4), a segmented
// pointer to a NUL-terminated string (4), or a 32-bit flat address (4).
enum class ArgumentKind : std::uint8_t { Handle16, Word32, String, FlatAddress };
// How a 32-bit result reaches the 16-bit side: a truth value (the OR of its halves), a handle
// (its low 16 bits), or the whole value as two halves.
enum class ResultKind : std::uint8_t { Truth, Handle16, Whole32 };

inline constexpr std::size_t kMaxThunkArguments = 7;

struct ThunkTarget {
  std::uint8_t index;
  const char* operation;
  std::uint8_t argumentCount;
  std::array<ArgumentKind, kMaxThunkArguments> arguments;  // in declaration order
  std::uint8_t frameBytes;                                 // what the 16-bit caller removes
  ResultKind result;
};

inline constexpr std::size_t kThunkTargetCount = 11;

constexpr std::uint8_t ArgumentWidth(ArgumentKind kind) {
  return kind == ArgumentKind::Handle16 ? 2 : 4;
}

namespace thunk_arguments {
inline constexpr ArgumentKind kHandle = ArgumentKind::Handle16;
inline constexpr ArgumentKind kWord = ArgumentKind::Word32;
inline constexpr ArgumentKind kText = ArgumentKind::String;
inline constexpr ArgumentKind kAddress = ArgumentKind::FlatAddress;
}  // namespace thunk_arguments

inline constexpr std::array<ThunkTarget, kThunkTargetCount> kThunkTargets = [] {
  using namespace thunk_arguments;
  return std::array<ThunkTarget, kThunkTargetCount>{{
      {0, "BridgeCloseHandle", 1, {kHandle}, 2, ResultKind::Truth},
      {1, "BridgeReleaseMutex", 1, {kHandle}, 2, ResultKind::Truth},
      {2, "BridgeWait", 2, {kHandle, kWord}, 6, ResultKind::Truth},
      {3, "BridgeCreateMutex", 1, {kText}, 4, ResultKind::Handle16},
      {4, "BridgeOpenMapping", 1, {kText}, 4, ResultKind::Handle16},
      {5, "BridgeCreateMapping", 1, {kText}, 4, ResultKind::Handle16},
      {6, "BridgeSetEvent", 1, {kHandle}, 2, ResultKind::Truth},
      {7, "BridgeCreateEvent", 1, {kText}, 4, ResultKind::Handle16},
      {8, "BridgeUnmapView", 2, {kAddress, kHandle}, 6, ResultKind::Truth},
      {9, "BridgeRecordJob", 7, {kText, kText, kText, kText, kText, kWord, kWord}, 28,
       ResultKind::Truth},
      {10, "BridgeMapView", 1, {kHandle}, 2, ResultKind::Whole32},
  }};
}();

constexpr bool FrameSizesMatchArguments() {
  for (const ThunkTarget& target : kThunkTargets) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < target.argumentCount; ++i) sum += ArgumentWidth(target.arguments[i]);
    if (sum != target.frameBytes) return false;
  }
  return true;
}
static_assert(FrameSizesMatchArguments());

// A checksum of the table, carried by the exported thunk data block; both sides of a thunk
// connection must have been built from the same table.
constexpr std::uint32_t ThunkTableChecksum() {
  std::uint32_t hash = 2166136261u;  // FNV-1a over what both sides must agree on
  auto mix = [&hash](std::uint32_t byte) { hash = (hash ^ byte) * 16777619u; };
  for (const ThunkTarget& target : kThunkTargets) {
    mix(target.index);
    mix(target.frameBytes);
    mix(static_cast<std::uint32_t>(target.result));
    for (std::size_t i = 0; i < target.argumentCount; ++i) {
      mix(static_cast<std::uint32_t>(target.arguments[i]));
    }
  }
  return hash;
}

// The target at `index`, or null.
const ThunkTarget* FindThunkTarget(std::uint32_t index);

std::uint32_t WidenHandle(std::uint16_t handle);
std::uint16_t CutHandle(std::uint32_t handle);
// The OR of the two halves: any nonzero value stays nonzero.
std::uint16_t TruthValue(std::uint32_t value);

// A result as the 16-bit side receives it: low half and high half.
struct Result16 {
  std::uint16_t low;
  std::uint16_t high;
  friend bool operator==(const Result16&, const Result16&) = default;
};
Result16 SplitResult(std::uint32_t value);
Result16 ConvertResult(ResultKind kind, std::uint32_t value);

// The 16-bit side's memory as the dispatcher sees it: segmented string pointers made flat for
// one call, and 32-bit flat view addresses. The original platform does both itself.
class SixteenBitMemory {
 public:
  virtual ~SixteenBitMemory() = default;
  // The string at a segmented pointer (never called for 0, which stands for null).
  virtual const char* FlatString(std::uint32_t segmented) = 0;
  // A view address as the 16-bit side holds it, and back.
  virtual std::uint32_t ToFlat32(void* view) = 0;
  virtual void* FromFlat32(std::uint32_t flat) = 0;
};

// Runs the operation at `index` with the arguments of `frame`, laid out as the 16-bit caller
// pushed them (declaration order, so the last argument at the lowest address; little-endian),
// and converts its result. An unknown index or a frame of the wrong size runs nothing and
// gives {0, 0}.
Result16 ThunkCall(std::uint32_t index, const std::uint8_t* frame, std::size_t frameBytes,
                   SixteenBitMemory& memory);

// The block that the bridge exports as kvpthunk_ThunkData32.
struct ThunkDataBlock {
  char signature[4];  // "KVTH"
  std::uint32_t checksum;
  std::uint32_t targetCount;
  const ThunkTarget* targets;
};

}  // namespace kvt::bridge
