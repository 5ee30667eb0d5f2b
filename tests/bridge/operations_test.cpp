// The bridge's kernel-object operations against the platform's named objects.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/bridge_operations.h"
#include "bridge/scratch_space.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// Members are built in declaration order, so handlesBefore_ is read after scratch_ has set up the
// test's object namespace. TearDown then demands that every handle the test opened is closed
// again.
class BridgeOperations : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_); }

  kvt::test::ScratchSpace scratch_;
  std::uint32_t handlesBefore_ = plat::OpenHandleCount();
};

// A zero-time-out wait returns 1 only when the object is signalled. An unset event, handle 0 and a
// closed value all give 0, while a free mutex gives 1.
TEST_F(BridgeOperations, WaitReportsOnlySignalledAsOne) {
  std::uint32_t event = BridgeCreateEvent("KVtestEvent");
  ASSERT_NE(event, 0u);
  std::uint32_t mutex = BridgeCreateMutex("KVtestMutex");
  ASSERT_NE(mutex, 0u);

  struct Case {
    const char* what;
    std::uint32_t handle;
    std::uint32_t expected;
  } cases[] = {
      {"event not set", event, 0},
      {"free mutex", mutex, 1},
      {"no handle", 0, 0},
      {"closed value", 0xFFFC, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BridgeWait(c.handle, 0), c.expected) << c.what;

  EXPECT_EQ(BridgeReleaseMutex(mutex), 1u);
  EXPECT_EQ(BridgeCloseHandle(mutex), 1u);
  EXPECT_EQ(BridgeCloseHandle(event), 1u);
}

// Two sets before a wait leave one signal. The first wait takes it and returns 1, and the second
// finds the event reset and returns 0. The second round shows the event can be set again.
TEST_F(BridgeOperations, CreatedEventResetsItselfOncePerSet) {
  std::uint32_t event = BridgeCreateEvent("KVtestAuto");
  ASSERT_NE(event, 0u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(BridgeSetEvent(event), 1u);
    EXPECT_EQ(BridgeSetEvent(event), 1u);  // a second set before the wait is not counted
    EXPECT_EQ(BridgeWait(event, 0), 1u);
    EXPECT_EQ(BridgeWait(event, 0), 0u);
  }
  EXPECT_EQ(BridgeCloseHandle(event), 1u);
}

TEST_F(BridgeOperations, CreateOfAnExistingEventKeepsItsResetMode) {
  // The server creates its start event with manual reset; the front end's create joins it.
  plat::Handle server = plat::CreateEvent("KVevntSSSStartDoc", true, false);
  ASSERT_NE(server, plat::kNoHandle);
  std::uint32_t frontEnd = BridgeCreateEvent("KVevntSSSStartDoc");
  ASSERT_NE(frontEnd, 0u);
  EXPECT_EQ(BridgeSetEvent(frontEnd), 1u);
  // Had the bridge's create imposed its own reset mode, this first wait would have cleared the
  // event and the next would fail.
  EXPECT_EQ(plat::Wait(server, 0), plat::WaitResult::Signalled);
  EXPECT_EQ(plat::Wait(server, 0), plat::WaitResult::Signalled);  // still set: manual reset
  EXPECT_EQ(BridgeCloseHandle(frontEnd), 1u);
  plat::CloseHandle(server);
}

// Runs on its own thread and ends while holding the mutex, so its exit code is the wait's result.
std::uint32_t TakeMutexAndEnd(void* mutex) {
  return BridgeWait(*static_cast<std::uint32_t*>(mutex), plat::kInfinite);
}

// A thread that ended holding the mutex leaves it abandoned. The bridge's wait then returns 0 even
// though the caller gains the mutex.
TEST_F(BridgeOperations, WaitOnAnAbandonedMutexGivesZeroButOwnership) {
  std::uint32_t mutex = BridgeCreateMutex("KVtestAbandoned");
  ASSERT_NE(mutex, 0u);
  plat::Handle thread = plat::StartThread(TakeMutexAndEnd, &mutex);
  ASSERT_NE(thread, plat::kNoHandle);
  ASSERT_EQ(plat::Wait(thread, plat::kInfinite), plat::WaitResult::Signalled);
  std::uint32_t took = 0;
  ASSERT_TRUE(plat::ThreadExitCode(thread, &took));
  ASSERT_EQ(took, 1u);
  plat::CloseHandle(thread);

  // Not a poll: the thread's handle may report its end a moment before the system has
  // noticed that it held the mutex.
  EXPECT_EQ(BridgeWait(mutex, plat::kInfinite), 0u);
  EXPECT_TRUE(plat::ReleaseMutex(mutex)) << "the abandoned mutex now belongs to the caller";
  EXPECT_EQ(BridgeWait(mutex, 0), 1u) << "and is an ordinary mutex again";
  EXPECT_EQ(BridgeReleaseMutex(mutex), 1u);
  EXPECT_EQ(BridgeCloseHandle(mutex), 1u);
}

// The platform release fails on a mutex nobody holds, yet the bridge's release returns 1, as it
// also does for handle 0.
TEST_F(BridgeOperations, ReleaseOfAMutexNotOwnedStillReportsOne) {
  std::uint32_t mutex = BridgeCreateMutex("KVtestNotOwned");
  ASSERT_NE(mutex, 0u);
  EXPECT_FALSE(plat::ReleaseMutex(mutex));
  EXPECT_EQ(BridgeReleaseMutex(mutex), 1u);
  EXPECT_EQ(BridgeReleaseMutex(0), 1u);
  EXPECT_EQ(BridgeCloseHandle(mutex), 1u);
}

// A fresh mapping holds 0xFFFF bytes: a view of that size maps, and one of 0x10000 does not.
TEST_F(BridgeOperations, CreateMappingMakes65535BytesOrJoinsWithTheCreatorsSize) {
  std::uint32_t fresh = BridgeCreateMapping("KVtestFresh");
  ASSERT_NE(fresh, 0u);
  void* whole = plat::MapViewOfFile(fresh, plat::kMapWrite, 0, 0xFFFF);
  EXPECT_NE(whole, nullptr);
  EXPECT_EQ(plat::MapViewOfFile(fresh, plat::kMapWrite, 0, 0x10000), nullptr);
  plat::UnmapViewOfFile(whole);

  // A server made its area smaller: the front end's create gets the server's memory as it is.
  plat::Handle server = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, 4096,
                                                "KVmapSSSJobMem");
  ASSERT_NE(server, plat::kNoHandle);
  auto* serverView = static_cast<char*>(plat::MapViewOfFile(server, plat::kMapWrite, 0, 0));
  ASSERT_NE(serverView, nullptr);
  std::strcpy(serverView, "from the server");
  std::uint32_t joined = BridgeCreateMapping("KVmapSSSJobMem");
  ASSERT_NE(joined, 0u);
  // The joined mapping keeps the server's 4096 bytes, so a 4097-byte view fails and the bridge's
  // view reads the server's text.
  EXPECT_EQ(plat::MapViewOfFile(joined, plat::kMapWrite, 0, 4097), nullptr);
  auto* view = static_cast<char*>(BridgeMapView(joined));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "from the server");

  EXPECT_EQ(BridgeUnmapView(view, joined), 1u);
  plat::UnmapViewOfFile(serverView);
  plat::CloseHandle(server);
  EXPECT_EQ(BridgeCloseHandle(fresh), 1u);
}

// Both handles reach the same block, checked at its last offset. Each unmap call also closes its
// handle, so the name is gone afterwards.
TEST_F(BridgeOperations, OpenMappingFindsOnlyExistingNames) {
  EXPECT_EQ(BridgeOpenMapping("KVtestAbsent"), 0u);
  std::uint32_t created = BridgeCreateMapping("KVtestShared");
  ASSERT_NE(created, 0u);
  std::uint32_t opened = BridgeOpenMapping("KVtestShared");
  ASSERT_NE(opened, 0u);
  auto* writer = static_cast<unsigned char*>(BridgeMapView(created));
  auto* reader = static_cast<unsigned char*>(BridgeMapView(opened));
  ASSERT_TRUE(writer && reader);
  writer[0xFFFE] = 0x5A;  // the last byte of the block
  EXPECT_EQ(reader[0xFFFE], 0x5A);
  EXPECT_EQ(BridgeUnmapView(reader, opened), 1u);
  EXPECT_EQ(BridgeUnmapView(writer, created), 1u);
  EXPECT_EQ(BridgeOpenMapping("KVtestShared"), 0u) << "gone with its last handle";
}

// BridgeUnmapView unmaps and closes in one call and reports the close. After it, both a close and
// a second unmap on the same value give 0.
TEST_F(BridgeOperations, UnmapViewReportsTheClose) {
  std::uint32_t mapping = BridgeCreateMapping("KVtestPair");
  ASSERT_NE(mapping, 0u);
  void* view = BridgeMapView(mapping);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(BridgeUnmapView(view, mapping), 1u);
  EXPECT_EQ(BridgeCloseHandle(mapping), 0u) << "the pair closed the handle";
  EXPECT_EQ(BridgeUnmapView(nullptr, mapping), 0u) << "a closed handle: the close fails";
  EXPECT_EQ(BridgeMapView(mapping), nullptr);
}

// A name taken by an event cannot be created as a mutex or a mapping, and a handle already closed
// gives 0 on a second close.
TEST_F(BridgeOperations, FailuresGiveZero) {
  EXPECT_EQ(BridgeCloseHandle(0), 0u);
  EXPECT_EQ(BridgeSetEvent(0), 0u);
  std::uint32_t event = BridgeCreateEvent("KVtestKind");
  ASSERT_NE(event, 0u);
  EXPECT_EQ(BridgeCreateMutex("KVtestKind"), 0u) << "one name cannot be two kinds";
  EXPECT_EQ(BridgeCreateMapping("KVtestKind"), 0u);
  EXPECT_EQ(BridgeCloseHandle(event), 1u);
  EXPECT_EQ(BridgeCloseHandle(event), 0u);
}

}  // namespace
