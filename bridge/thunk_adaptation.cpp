// The thunk-side conversions and the frame dispatcher.
#include "bridge/thunk_adaptation.h"

#include "bridge/bridge_operations.h"

namespace kvt::bridge {

const ThunkTarget* FindThunkTarget(std::uint32_t index) {
  // Looks the target up by position, since each table entry's index equals its place in the table.
  return index < kThunkTargets.size() ? &kThunkTargets[index] : nullptr;
}

std::uint32_t WidenHandle(std::uint16_t handle) { return handle; }
std::uint16_t CutHandle(std::uint32_t handle) { return static_cast<std::uint16_t>(handle); }
std::uint16_t TruthValue(std::uint32_t value) {
  // Folds the high half into the low half, so a result like 0x00010000 still reaches the 16-bit
  // side as true (1).
  return static_cast<std::uint16_t>((value & 0xFFFFu) | (value >> 16));
}

Result16 SplitResult(std::uint32_t value) {
  return {static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value >> 16)};
}

Result16 ConvertResult(ResultKind kind, std::uint32_t value) {
  switch (kind) {
    case ResultKind::Truth: return {TruthValue(value), 0};
    case ResultKind::Handle16: return {CutHandle(value), 0};
    case ResultKind::Whole32: return SplitResult(value);
  }
  return {0, 0};
}

Result16 ThunkCall(std::uint32_t index, const std::uint8_t* frame, std::size_t frameBytes,
                   SixteenBitMemory& memory) {
  const ThunkTarget* target = FindThunkTarget(index);
  // The frame size must match the table entry exactly, so a frame built for another operation runs
  // nothing.
  if (target == nullptr || frame == nullptr || frameBytes != target->frameBytes) return {0, 0};

  // Pushed in declaration order onto a downward stack: the last argument lies lowest.
  std::array<std::uint32_t, kMaxThunkArguments> raw{};
  std::size_t offset = 0;
  // Walks the arguments from last to first while the offset rises; for BridgeWait, bytes 0–3 hold
  // timeoutMs and bytes 4–5 hold the handle.
  for (std::size_t i = target->argumentCount; i-- > 0;) {
    std::uint8_t width = ArgumentWidth(target->arguments[i]);
    std::uint32_t value = 0;
    for (std::uint8_t b = 0; b < width; ++b) value |= std::uint32_t{frame[offset + b]} << (8 * b);
    raw[i] = value;
    offset += width;
  }
  auto text = [&](std::size_t i) -> const char* {
    // A zero segmented pointer becomes null without calling memory, as the FlatString contract
    // requires.
    return raw[i] == 0 ? nullptr : memory.FlatString(raw[i]);
  };
  auto handle = [&](std::size_t i) { return WidenHandle(static_cast<std::uint16_t>(raw[i])); };

  std::uint32_t result = 0;
  // The cases follow the table's indices, so a change to the table must be matched here.
  switch (index) {
    case 0: result = BridgeCloseHandle(handle(0)); break;
    case 1: result = BridgeReleaseMutex(handle(0)); break;
    case 2: result = BridgeWait(handle(0), raw[1]); break;
    case 3: result = BridgeCreateMutex(text(0)); break;
    case 4: result = BridgeOpenMapping(text(0)); break;
    case 5: result = BridgeCreateMapping(text(0)); break;
    case 6: result = BridgeSetEvent(handle(0)); break;
    case 7: result = BridgeCreateEvent(text(0)); break;
    // A zero flat address passes a null view, and BridgeUnmapView then only closes the mapping.
    case 8: result = BridgeUnmapView(raw[0] == 0 ? nullptr : memory.FromFlat32(raw[0]), handle(1)); break;
    case 9:
      result = BridgeRecordJob(text(0), text(1), text(2), text(3), text(4), raw[5], raw[6]);
      break;
    case 10: {
      void* view = BridgeMapView(handle(0));
      // The view's address goes back as a flat 32-bit value, which Whole32 splits into low and
      // high halves.
      result = view == nullptr ? 0 : memory.ToFlat32(view);
      break;
    }
    default: return {0, 0};
  }
  // Truth results are folded to one half, and handle results keep only their low 16 bits.
  return ConvertResult(target->result, result);
}

}  // namespace kvt::bridge
