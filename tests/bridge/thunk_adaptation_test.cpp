// The thunk-side adaptation: the target table, the conversions and the frame dispatcher.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge/bridge_operations.h"
#include "bridge/scratch_space.h"
#include "bridge/thunk_adaptation.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace {

using kvt::bridge::Result16;
using kvt::bridge::ResultKind;

// Indices run 0 to 10 in this order. Frame sizes fit 2 bytes per handle and 4 per pointer or
// 32-bit value: BridgeWait is 2+4=6, and BridgeRecordJob has five pointers plus two words,
// 20+8=28.
TEST(ThunkTable, IndicesOperationsAndFrames) {
  const std::vector<std::pair<const char*, int>> expected = {
      {"BridgeCloseHandle", 2}, {"BridgeReleaseMutex", 2}, {"BridgeWait", 6},
      {"BridgeCreateMutex", 4}, {"BridgeOpenMapping", 4},  {"BridgeCreateMapping", 4},
      {"BridgeSetEvent", 2},    {"BridgeCreateEvent", 4},  {"BridgeUnmapView", 6},
      {"BridgeRecordJob", 28},  {"BridgeMapView", 2},
  };
  ASSERT_EQ(kvt::bridge::kThunkTargets.size(), expected.size());
  for (std::uint32_t index = 0; index < expected.size(); ++index) {
    const kvt::bridge::ThunkTarget* target = kvt::bridge::FindThunkTarget(index);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->index, index);
    EXPECT_STREQ(target->operation, expected[index].first);
    EXPECT_EQ(target->frameBytes, expected[index].second) << target->operation;
  }
  // Index 11 lies past the last entry, so the lookup finds nothing.
  EXPECT_EQ(kvt::bridge::FindThunkTarget(11), nullptr);
}

// The Truth cases fit the two halves ORed into the low word: 0x0001|0x8000 gives 0x8001, and
// 0x0000|0x0001 gives 1. Handle16 keeps only the low half, and Whole32 splits the value into low
// and high.
TEST(ThunkConversions, HandlesTruthValuesAndHalves) {
  struct Case {
    ResultKind kind;
    std::uint32_t value;
    Result16 expected;
  } cases[] = {
      {ResultKind::Truth, 0, {0, 0}},
      {ResultKind::Truth, 1, {1, 0}},
      {ResultKind::Truth, 0x00010000, {1, 0}},  // only the high half set: still true
      {ResultKind::Truth, 0x80000001, {0x8001, 0}},
      {ResultKind::Handle16, 0x0000FFFC, {0xFFFC, 0}},
      {ResultKind::Handle16, 0x00010004, {0x0004, 0}},  // a handle above 0xFFFF does not survive
      {ResultKind::Whole32, 0x12345678, {0x5678, 0x1234}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvt::bridge::ConvertResult(c.kind, c.value), c.expected) << std::hex << c.value;
  }
  EXPECT_EQ(kvt::bridge::WidenHandle(0xFFFC), 0x0000FFFCu);
}

// Segmented pointers and flat view addresses as a fake 16-bit side hands them over.
class FakeSixteenBitSide : public kvt::bridge::SixteenBitMemory {
 public:
  std::uint32_t Put(const std::string& text) {
    // Hands out pointers 0x00170000, 0x00170010 and so on, 0x10 apart by the count of strings
    // already stored.
    std::uint32_t pointer = 0x00170000u + static_cast<std::uint32_t>(strings_.size()) * 0x10;
    strings_[pointer] = text;
    return pointer;
  }
  const char* FlatString(std::uint32_t segmented) override {
    auto found = strings_.find(segmented);
    return found == strings_.end() ? nullptr : found->second.c_str();
  }
  // Every view gets kFirstView and replaces the previous one, which suffices because each test
  // maps one view at a time.
  std::uint32_t ToFlat32(void* view) override {
    views_[kFirstView] = view;
    return kFirstView;
  }
  void* FromFlat32(std::uint32_t flat) override { return views_.count(flat) ? views_[flat] : nullptr; }

  static constexpr std::uint32_t kFirstView = 0x80400000u;

 private:
  std::map<std::uint32_t, std::string> strings_;
  std::map<std::uint32_t, void*> views_;
};

std::vector<std::uint8_t> Word16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}
std::vector<std::uint8_t> Word32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}
// The frame as the 16-bit caller leaves it: the last argument at the lowest address.
std::vector<std::uint8_t> Frame(std::initializer_list<std::vector<std::uint8_t>> lastToFirst) {
  std::vector<std::uint8_t> frame;
  for (const auto& part : lastToFirst) frame.insert(frame.end(), part.begin(), part.end());
  return frame;
}

Result16 Call(std::uint32_t index, const std::vector<std::uint8_t>& frame,
              FakeSixteenBitSide& side) {
  // Passes the frame's bytes and length to the dispatcher, which reads the arguments and converts
  // pointers through side.
  return kvt::bridge::ThunkCall(index, frame.data(), frame.size(), side);
}

TEST(ThunkCall, RunsOperationsFromSixteenBitFrames) {
  kvt::test::ScratchSpace scratch;
  FakeSixteenBitSide side;
  std::uint32_t name = side.Put("KVtestThunkEvent");

  // Index 7 creates the event. Because the bridge's event resets itself, after one set the first
  // zero wait gives 1 and the second gives 0.
  Result16 event = Call(7, Frame({Word32(name)}), side);
  ASSERT_NE(event.low, 0);
  EXPECT_EQ(event.high, 0);
  EXPECT_EQ(Call(6, Frame({Word16(event.low)}), side), (Result16{1, 0}));
  // BridgeWait(handle, 0): the time-out was pushed last, so it lies first.
  EXPECT_EQ(Call(2, Frame({Word32(0), Word16(event.low)}), side), (Result16{1, 0}));
  EXPECT_EQ(Call(2, Frame({Word32(0), Word16(event.low)}), side), (Result16{0, 0}));

  std::uint32_t mappingName = side.Put("KVtestThunkMapping");
  Result16 mapping = Call(5, Frame({Word32(mappingName)}), side);
  ASSERT_NE(mapping.low, 0);
  // Index 10 maps the view. The fake side turns its address into kFirstView, and the result comes
  // back split into halves, as SplitResult gives.
  Result16 view = Call(10, Frame({Word16(mapping.low)}), side);
  EXPECT_EQ(view, kvt::bridge::SplitResult(FakeSixteenBitSide::kFirstView));
  // BridgeUnmapView(view, handle): the handle lies first, the view address after it.
  EXPECT_EQ(Call(8, Frame({Word16(mapping.low), Word32(FakeSixteenBitSide::kFirstView)}), side),
            (Result16{1, 0}));

  // Index 0 closes the event, and a second close of the same handle fails with 0.
  EXPECT_EQ(Call(0, Frame({Word16(event.low)}), side), (Result16{1, 0}));
  EXPECT_EQ(Call(0, Frame({Word16(event.low)}), side), (Result16{0, 0}));
}

// The frame must match the target's frame size exactly, so 2 bytes and 6 bytes for a 4-byte frame
// are both refused, and index 11 is unknown. The event name therefore stays unused.
TEST(ThunkCall, RefusesUnknownIndicesAndWrongFrames) {
  kvt::test::ScratchSpace scratch;
  FakeSixteenBitSide side;
  std::uint32_t name = side.Put("KVtestThunkRefused");
  EXPECT_EQ(Call(11, Frame({Word32(name)}), side), (Result16{0, 0}));
  EXPECT_EQ(Call(7, Frame({Word16(1)}), side), (Result16{0, 0}));
  EXPECT_EQ(Call(7, Frame({Word32(name), Word16(0)}), side), (Result16{0, 0}));
  EXPECT_EQ(plat::OpenEvent("KVtestThunkRefused"), plat::kNoHandle) << "nothing ran";
}

}  // namespace
