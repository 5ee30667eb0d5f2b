// The output channel against a recording stand-in for the platform: start codes, buffering
// boundaries, partial and failing writes, the mutex around each write call, the mode
// switches and the close. Every operation is called through the table, as modules call it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_system.h"
#include "kvt/output_channel.h"

namespace kvt::output::testing {
namespace {

// Distinct bytes for each position of a test stream, so that order and loss show.
std::string Pattern(std::size_t count, std::size_t start = 0) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('A' + (start + i) % 53);
  return bytes;
}

// Compares only the low 16 bits of a channel result, as a signed value, so a result such as
// 0x0001FFFF reads as -1; the start and close codes are checked this way.
std::int16_t Code(std::int32_t result) { return static_cast<std::int16_t>(result); }

class ChannelTest : public ::testing::Test {
 protected:
  // Closes any channel a test left in channel_, then checks that every allocation and every opened
  // mutex handle was given back.
  void TearDown() override {
    if (channel_ != nullptr) {
      EXPECT_EQ(Code(channel_->table.outClose(channel_)), 1);
    }
    EXPECT_EQ(fake_.liveAllocations, 0);
    EXPECT_EQ(fake_.openMutexHandles, 0);
  }

  // Keeps the channel in channel_ so that TearDown closes it; a test that starts a second one must
  // call Close first, or the first is never closed.
  OutputChannel* Start(std::uint32_t flags = OUTPUT_REQUEST_SPOOLER) {
    channel_ = StartChannel(flags);
    EXPECT_NE(channel_, nullptr);
    return channel_;
  }

  // Closes the channel now; TearDown then only checks that nothing is left.
  std::int16_t Close() {
    const std::int16_t code = Code(channel_->table.outClose(channel_));
    // Cleared so that TearDown does not close the same channel a second time.
    channel_ = nullptr;
    return code;
  }

  FakeSystem fake_;
  OutputChannel* channel_ = nullptr;
};

struct StartCase {
  const char* name;
  std::uint32_t targetHandle;
  std::uint32_t requestFlags;
  // The 0-based allocation to fail: in these cases 0 is the channel record and 1 its buffer, going
  // by the case names.
  int failAllocationAt;
  bool mutexExists;
  std::int16_t code;
  std::uint32_t mode;  // when the code is 1
};

TEST_F(ChannelTest, StartReportsEachCodeAndLeavesNothingOnFailure) {
  // The codes expected: -1 for no target, -5 for a failed allocation, 0 for a missing spool mutex,
  // 1 for a start; in the last case only the two low request bits reach the mode.
  const StartCase cases[] = {
      {"no target", 0, OUTPUT_REQUEST_SPOOLER, -1, true, -1, 0},
      {"channel allocation fails", kTargetHandle, 0, 0, true, -5, 0},
      {"buffer allocation fails", kTargetHandle, 0, 1, true, -5, 0},
      {"no spool mutex", kTargetHandle, 0, -1, false, 0, 0},
      {"flags 0", kTargetHandle, 0, -1, true, 1, 0x00000003},
      {"flags 1: file", kTargetHandle, 1, -1, true, 1, 0x80000003},
      {"flags 2: spooler", kTargetHandle, 2, -1, true, 1, 0x40000003},
      {"flags 3", kTargetHandle, 3, -1, true, 1, 0xC0000003},
      {"only the two low bits count", kTargetHandle, 0xFFFFFFFC, -1, true, 1, 0x00000003},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.failAllocationAt = c.failAllocationAt;
    // Resets the counter so that failAllocationAt counts from this start, not from an earlier
    // case.
    fake_.allocations = 0;
    fake_.mutexExists = c.mutexExists;
    OutputRequest request{};
    request.requestFlags = c.requestFlags;
    request.targetHandle = c.targetHandle;
    // A sentinel pointer: a failed start must leave the out-argument as it was.
    auto* const untouched = reinterpret_cast<OutputChannel*>(0x1);
    OutputChannel* channel = untouched;

    const std::int32_t result = KVOUTStartPrinter(&request, &channel);

    EXPECT_EQ(Code(result), c.code);
    if (c.targetHandle == 0) {
      // With no target the start must refuse before it allocates anything.
      EXPECT_EQ(fake_.allocations, 0);
    }
    if (c.code != 1) {
      EXPECT_EQ(channel, untouched);
      EXPECT_EQ(fake_.liveAllocations, 0);
      EXPECT_EQ(fake_.openMutexHandles, 0);
      continue;
    }
    ASSERT_NE(channel, untouched);
    EXPECT_EQ(channel->mode, c.mode);
    // Closed directly, because this loop does not store its channels in channel_.
    EXPECT_EQ(channel->table.outClose(channel), 1);
  }
}

TEST_F(ChannelTest, StartRefusesNullArguments) {
  OutputRequest request{};
  request.targetHandle = kTargetHandle;
  OutputChannel* channel = nullptr;
  EXPECT_EQ(Code(KVOUTStartPrinter(nullptr, &channel)), -1);
  EXPECT_EQ(Code(KVOUTStartPrinter(&request, nullptr)), -1);
  // Neither null argument may lead to an allocation.
  EXPECT_EQ(fake_.allocations, 0);
}

TEST_F(ChannelTest, NewChannelHasTheDocumentedRecord) {
  OutputChannel* channel = Start(OUTPUT_REQUEST_FILE);
  EXPECT_EQ(channel->targetHandle, kTargetHandle);
  EXPECT_EQ(channel->bufferSize, 4096u);
  EXPECT_EQ(channel->fill, 0u);
  EXPECT_EQ(channel->reserved0, 0u);
  EXPECT_EQ(channel->modeCounter, 0u);
  EXPECT_EQ(channel->spoolMutex, FakeSystem::kMutexHandle);
  EXPECT_EQ(channel->reserved1, 0u);
  ASSERT_NE(channel->buffer, nullptr);
  // The fake allocates zeroed memory, so a fresh buffer is expected to hold 4096 zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(channel->buffer), 4096), std::string(4096, '\0'));

  const OutputChannelTable& table = channel->table;
  EXPECT_EQ(table.startPrinter, &KVOUTStartPrinter);
  for (const void* slot : {reinterpret_cast<const void*>(table.outClose),
                           reinterpret_cast<const void*>(table.outCloseDup),
                           reinterpret_cast<const void*>(table.outWrite),
                           reinterpret_cast<const void*>(table.outWriteString),
                           reinterpret_cast<const void*>(table.outWriteByte),
                           reinterpret_cast<const void*>(table.outPrintf),
                           reinterpret_cast<const void*>(table.outFlush),
                           reinterpret_cast<const void*>(table.outUseFile),
                           reinterpret_cast<const void*>(table.outUseSpooler)}) {
    EXPECT_NE(slot, nullptr);
  }
  // The unassigned array starts at slot 8, so slot s is element s - 8; every slot from 8 to 347
  // must be null.
  for (int slot = 8; slot <= 347; ++slot) EXPECT_EQ(table.unassigned[slot - 8], nullptr) << slot;
}

// One step of a buffering case: an OutWrite of `count` bytes, or `count` OutWriteByte calls.
struct Step {
  enum Kind { Write, Bytes } kind;
  std::uint32_t count;
};

struct BufferingCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::uint32_t> writeCalls;
  std::uint32_t fill;
};

TEST_F(ChannelTest, BufferingBoundaries) {
  // The 4096-byte buffer is flushed before a write that would fill it, but byte writes may fill it
  // exactly; for example 4000 buffered plus 96 more is 4096, so the 4000 go out first and the 96
  // are kept.
  const BufferingCase cases[] = {
      {"4095 bytes stay buffered", {{Step::Write, 4095}}, {}, 4095},
      {"one more flushes the 4095 first", {{Step::Write, 4095}, {Step::Write, 1}}, {4095}, 1},
      {"a write that would fill the buffer flushes first",
       {{Step::Write, 4000}, {Step::Write, 96}}, {4000}, 96},
      {"4096 single bytes fill the buffer", {{Step::Bytes, 4096}}, {}, 4096},
      {"the 4097th byte flushes 4096", {{Step::Bytes, 4097}}, {4096}, 1},
      {"a write behind a full buffer", {{Step::Bytes, 4096}, {Step::Write, 1}}, {4096}, 1},
      {"4096 bytes go straight out", {{Step::Write, 4096}}, {4096}, 0},
      {"10000 bytes behind 10 buffered", {{Step::Write, 10}, {Step::Write, 10000}}, {10, 10000}, 0},
  };
  for (const BufferingCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.calls.clear();
    // Each case starts its own channel and closes it at the end, so channel_ holds one channel at
    // a time.
    OutputChannel* channel = Start();
    std::string written;
    for (const Step& step : c.steps) {
      // The start offset continues the pattern over steps, so the whole stream is one sequence and
      // a lost or reordered byte changes the comparison.
      const std::string bytes = Pattern(step.count, written.size());
      written += bytes;
      if (step.kind == Step::Write) {
        ASSERT_EQ(channel->table.outWrite(channel, bytes.data(), step.count), 1);
      } else {
        for (char byte : bytes) {
          ASSERT_EQ(channel->table.outWriteByte(channel, static_cast<unsigned char>(byte)), 1);
        }
      }
    }
    EXPECT_EQ(fake_.AcceptedCounts(), c.writeCalls);
    EXPECT_EQ(channel->fill, c.fill);
    // Bytes already sent plus bytes still buffered must equal everything written, in order.
    EXPECT_EQ(fake_.Received() + Buffered(channel), written);
    EXPECT_EQ(Close(), 1);
    // Close must flush the remainder, so everything written has then reached the output.
    EXPECT_EQ(fake_.Received(), written);
  }
}

TEST_F(ChannelTest, ByteWriteStoresOnlyTheLowestByte) {
  OutputChannel* channel = Start();
  // The low byte of 0x12345641 is 0x41, the character 'A'; the higher bytes must be dropped.
  EXPECT_EQ(channel->table.outWriteByte(channel, 0x12345641), 1);
  EXPECT_EQ(Buffered(channel), "A");
}

TEST_F(ChannelTest, PartialAcceptanceDeliversEveryByteInOrder) {
  // One byte a call is the hardest case: the 9000-byte block alone then needs 9000 write calls.
  for (std::uint32_t perCall : {1u, 7u, 4095u}) {
    SCOPED_TRACE(perCall);
    fake_.calls.clear();
    fake_.policy = TakeAtMost(perCall);
    OutputChannel* channel = Start();
    const std::string head = Pattern(3000);
    const std::string block = Pattern(9000, 3000);
    ASSERT_EQ(channel->table.outWrite(channel, head.data(), 3000), 1);
    ASSERT_EQ(channel->table.outWrite(channel, block.data(), 9000), 1);
    ASSERT_EQ(channel->table.outWriteString(channel, "tail"), 1);
    EXPECT_EQ(Close(), 1);

    EXPECT_EQ(fake_.Received(), head + block + "tail");
    for (const WriteCall& call : fake_.calls) {
      // No call may take more than the policy allows, and each call must run with the mutex held.
      EXPECT_LE(call.accepted.size(), perCall);
      EXPECT_TRUE(call.mutexHeld);
    }
  }
}

TEST_F(ChannelTest, MutexIsTakenAndReleasedAroundEachWriteCall) {
  fake_.policy = TakeAtMost(1000);
  OutputChannel* channel = Start();
  const std::string block = Pattern(4500);
  ASSERT_EQ(channel->table.outWrite(channel, block.data(), 4500), 1);
  // 4500 bytes at 1000 a call make 1000 + 1000 + 1000 + 1000 + 500, so five calls.
  ASSERT_EQ(fake_.calls.size(), 5u);
  for (const WriteCall& call : fake_.calls) EXPECT_TRUE(call.mutexHeld);
  // One wait and one release for each of the five calls, not one pair around the whole write.
  EXPECT_EQ(fake_.waits, 5);
  EXPECT_EQ(fake_.releases, 5);
  EXPECT_FALSE(fake_.mutexHeld);
}

// A file (a FIFO, say) may take nothing for a while: the channel waits for its room without
// the mutex that every other job's writes need, and no wait of the channel is without a bound.
TEST_F(ChannelTest, RoomIsAwaitedOutsideTheMutexAndEveryWaitIsBounded) {
  const struct {
    const char* name;
    std::uint32_t flags;
    const char* trail;
  } cases[] = {
      {"file", OUTPUT_REQUEST_FILE, "RWCURWCURWCU"},
      {"spooler", OUTPUT_REQUEST_SPOOLER, "WCUWCUWCU"},  // a spooler document takes what it gets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.trail.clear();
    fake_.timeouts.clear();
    fake_.policy = TakeAtMost(1000);
    OutputChannel* channel = Start(c.flags);
    const std::string block = Pattern(4500);
    ASSERT_EQ(channel->table.outWrite(channel, block.data(), 4500), 1);
    // Only the first groups of the trail are compared: for a file each group is R (room), W
    // (mutex), C (write), U (release); a spooler has no R.
    EXPECT_EQ(fake_.trail.substr(0, std::strlen(c.trail)), c.trail);
    // Every timeout recorded, both for room and for the mutex, must equal the stall limit that
    // StallLimitMs reports.
    EXPECT_EQ(fake_.timeouts, std::vector<std::uint32_t>(fake_.timeouts.size(),
                                                         FakeSystem::kStallLimitMs));
    EXPECT_EQ(Close(), 1);
  }
}

TEST_F(ChannelTest, AFileWithoutRoomWithinTheStallLimitFailsTheChannel) {
  // WaitForRoom then answers false, as a file that never gets room within the limit.
  fake_.roomComes = false;
  OutputChannel* channel = Start(OUTPUT_REQUEST_FILE);
  const std::string block = Pattern(5000);
  // 5000 bytes exceed the buffer, so the channel has to write and waits for room first.
  EXPECT_EQ(channel->table.outWrite(channel, block.data(), 5000), 0);
  EXPECT_EQ(fake_.trail, "R") << "neither the mutex nor the file is touched";
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, 0u);
  // A channel that failed closes with -1, but TearDown still expects all resources released.
  EXPECT_EQ(Close(), -1);
}

TEST_F(ChannelTest, WaitThatDoesNotObtainTheMutexDoesNotStopTheWrite) {
  const struct {
    plat::WaitResult result;
    int releases;
  } cases[] = {
      {plat::WaitResult::Abandoned, 1},
      {plat::WaitResult::Failed, 0},
      {plat::WaitResult::TimedOut, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    fake_.calls.clear();
    fake_.releases = 0;
    fake_.waitResult = c.result;
    OutputChannel* channel = Start();
    ASSERT_EQ(channel->table.outWriteString(channel, "abc"), 1);
    ASSERT_EQ(channel->table.outFlush(channel), 1);
    // The write goes ahead even though the wait did not obtain the mutex.
    EXPECT_EQ(fake_.Received(), "abc");
    EXPECT_EQ(fake_.releases, c.releases);  // only an obtained mutex is released
    EXPECT_EQ(Close(), 1);
  }
}

TEST_F(ChannelTest, ZeroProgressIsBoundedAndProgressResetsTheBound) {
  // Nothing taken, ever: the write fails after a few calls instead of spinning.
  fake_.policy = [](std::uint32_t, std::uint32_t, std::uint32_t* accepted) {
    *accepted = 0;
    return true;
  };
  OutputChannel* channel = Start();
  const std::string block = Pattern(5000);
  EXPECT_EQ(channel->table.outWrite(channel, block.data(), 5000), 0);
  // Three empty calls in a row are the bound: the write then fails and the channel loses its open
  // bit.
  EXPECT_EQ(fake_.calls.size(), 3u);
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, 0u);
  EXPECT_EQ(Close(), -1);

  // Two empty calls between each progress are tolerated.
  fake_.calls.clear();
  // Counting from the first call after calls.clear, every third call takes up to 1000 bytes and
  // the others take none, so each progress comes after exactly two empty calls.
  fake_.policy = [](std::uint32_t index, std::uint32_t offered, std::uint32_t* accepted) {
    *accepted = index % 3 == 2 ? std::min(offered, 1000u) : 0;
    return true;
  };
  channel = Start();
  EXPECT_EQ(channel->table.outWrite(channel, block.data(), 5000), 1);
  EXPECT_EQ(fake_.Received(), block);
}

TEST_F(ChannelTest, OutputClaimingMoreThanOfferedFailsTheWrite) {
  fake_.policy = [](std::uint32_t, std::uint32_t offered, std::uint32_t* accepted) {
    *accepted = offered + 1;
    return true;
  };
  OutputChannel* channel = Start();
  ASSERT_EQ(channel->table.outWriteString(channel, "abc"), 1);
  // The write call reports one byte more than offered; the flush must treat that as a failure and
  // leave the channel no longer open.
  EXPECT_EQ(channel->table.outFlush(channel), 0);
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, 0u);
  EXPECT_EQ(Close(), -1);
}

TEST_F(ChannelTest, AfterAFailedWriteEveryCallIsRefusedAndCloseReleases) {
  fake_.policy = FailCall(0);
  OutputChannel* channel = Start();
  const std::string block = Pattern(4096);
  // 100 bytes fit the buffer, so no write call happens yet.
  ASSERT_EQ(channel->table.outWrite(channel, block.data(), 100), 1);
  // 100 buffered plus 4096 cannot fit, so the 100 are flushed first; that call, index 0, fails and
  // the write returns 0.
  EXPECT_EQ(channel->table.outWrite(channel, block.data(), 4096), 0);  // the flush fails
  EXPECT_EQ(channel->mode, OUTPUT_MODE_STARTED | OUTPUT_MODE_SPOOLER);
  EXPECT_EQ(fake_.calls.size(), 1u);

  const std::uint32_t fill = channel->fill;
  EXPECT_EQ(channel->table.outWrite(channel, "x", 1), 0);
  EXPECT_EQ(channel->table.outWriteString(channel, "x"), 0);
  EXPECT_EQ(channel->table.outWriteByte(channel, 'x'), 0);
  EXPECT_EQ(channel->table.outPrintf(channel, "x"), 0);
  EXPECT_EQ(channel->table.outFlush(channel), 0);
  EXPECT_EQ(channel->table.outUseFile(channel), 0);
  EXPECT_EQ(channel->table.outUseSpooler(channel), 0);
  // Refused calls must neither buffer bytes nor reach the output.
  EXPECT_EQ(channel->fill, fill);
  EXPECT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(channel->mode, OUTPUT_MODE_STARTED | OUTPUT_MODE_SPOOLER);  // never open again

  EXPECT_EQ(Close(), -1);
}

TEST_F(ChannelTest, FlushFailingPartWayKeepsTheUnwrittenBytesCounted) {
  // Calls 0 and 1 take 1000 bytes each and call 2 fails, so 2000 of the 4000 bytes arrive.
  fake_.policy = [](std::uint32_t index, std::uint32_t offered, std::uint32_t* accepted) {
    *accepted = std::min(offered, 1000u);
    return index < 2;
  };
  OutputChannel* channel = Start();
  const std::string bytes = Pattern(4000);
  ASSERT_EQ(channel->table.outWrite(channel, bytes.data(), 4000), 1);
  EXPECT_EQ(channel->table.outFlush(channel), 0);
  EXPECT_EQ(fake_.Received(), bytes.substr(0, 2000));
  // The 2000 unwritten bytes stay counted and are expected at the start of the buffer, in order.
  EXPECT_EQ(channel->fill, 2000u);
  EXPECT_EQ(Buffered(channel), bytes.substr(2000));
  EXPECT_EQ(Close(), -1);
}

TEST_F(ChannelTest, CloseWritesWhatIsBuffered) {
  OutputChannel* channel = Start();
  ASSERT_EQ(channel->table.outWriteString(channel, "last words"), 1);
  // Short text stays in the buffer until something flushes it.
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(Close(), 1);
  EXPECT_EQ(fake_.Received(), "last words");
}

TEST_F(ChannelTest, FailingLastFlushKeepsTheChannelUntilASecondClose) {
  fake_.policy = FailCall(0);
  OutputChannel* channel = Start();
  ASSERT_EQ(channel->table.outWriteString(channel, "pending"), 1);

  // The final flush fails, so the first close returns -1 yet keeps the record, its buffer and the
  // mutex handle.
  EXPECT_EQ(Code(channel->table.outClose(channel)), -1);
  EXPECT_EQ(fake_.liveAllocations, 2);  // the channel and its buffer
  EXPECT_EQ(fake_.openMutexHandles, 1);
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, 0u);

  // Calling close again through the second close slot releases everything, still with code -1.
  EXPECT_EQ(Code(channel->table.outCloseDup(channel)), -1);  // slot 2 closes as well
  // The channel is gone, so TearDown must not close it again.
  channel_ = nullptr;
  EXPECT_EQ(fake_.liveAllocations, 0);
  EXPECT_EQ(fake_.openMutexHandles, 0);
}

TEST_F(ChannelTest, CloseOfAChannelWithoutBufferReleasesOnTheSecondCall) {
  OutputChannel* channel = Start();
  std::uint8_t* const buffer = channel->buffer;
  // Without a buffer the first close fails and releases nothing.
  channel->buffer = nullptr;  // as a misbehaving module might leave it
  EXPECT_EQ(Code(channel->table.outClose(channel)), -1);
  // With the buffer back, the second close releases the channel; TearDown checks that nothing is
  // left.
  channel->buffer = buffer;
  EXPECT_EQ(Close(), -1);
}

TEST_F(ChannelTest, ModeSwitchesFlushThroughTheOldCall) {
  OutputChannel* channel = Start(OUTPUT_REQUEST_SPOOLER);
  ASSERT_EQ(channel->table.outWriteString(channel, "to spooler"), 1);
  // Set to a nonzero value to show that a successful mode switch resets it to 0.
  channel->modeCounter = 77;
  ASSERT_EQ(channel->table.outUseFile(channel), 1);
  EXPECT_EQ(channel->modeCounter, 0u);
  EXPECT_EQ(channel->mode, 0xC0000003u);
  ASSERT_EQ(channel->table.outWriteString(channel, "to file"), 1);

  channel->modeCounter = 5;
  ASSERT_EQ(channel->table.outUseSpooler(channel), 1);
  EXPECT_EQ(channel->modeCounter, 0u);
  EXPECT_EQ(channel->mode, 0x40000003u);
  ASSERT_EQ(channel->table.outWriteString(channel, "back"), 1);
  EXPECT_EQ(Close(), 1);

  // Each switch flushes the buffered text through the output in use before it, so the three texts
  // arrive in three calls, alternating outputs, all on the target handle.
  ASSERT_EQ(fake_.calls.size(), 3u);
  const std::pair<Output, std::string> expected[] = {
      {Output::Printer, "to spooler"}, {Output::File, "to file"}, {Output::Printer, "back"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fake_.calls[i].output, expected[i].first) << i;
    EXPECT_EQ(fake_.calls[i].accepted, expected[i].second) << i;
    EXPECT_EQ(fake_.calls[i].handle, kTargetHandle) << i;
  }
}

TEST_F(ChannelTest, ModeSwitchWithFailingFlushKeepsTheMode) {
  fake_.policy = FailCall(0);
  OutputChannel* channel = Start(OUTPUT_REQUEST_SPOOLER);
  ASSERT_EQ(channel->table.outWriteString(channel, "x"), 1);
  // On a failed switch the counter is left as it was, unlike a successful switch.
  channel->modeCounter = 9;
  EXPECT_EQ(channel->table.outUseFile(channel), 0);
  EXPECT_EQ(channel->mode, 0x40000002u);  // only the open bit went
  EXPECT_EQ(channel->modeCounter, 9u);
  EXPECT_EQ(Close(), -1);
}

TEST_F(ChannelTest, EmptyWritesSucceedWithoutOutput) {
  OutputChannel* channel = Start();
  EXPECT_EQ(channel->table.outWrite(channel, "x", 0), 1);
  EXPECT_EQ(channel->table.outWriteString(channel, ""), 1);
  EXPECT_EQ(channel->table.outFlush(channel), 1);
  // Null text or null bytes are refused with 0, but unlike a failed write they keep the channel
  // open.
  EXPECT_EQ(channel->table.outWriteString(channel, nullptr), 0);
  EXPECT_EQ(channel->table.outWrite(channel, nullptr, 3), 0);
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, OUTPUT_MODE_OPEN);  // refusals do not fail it
  EXPECT_EQ(channel->fill, 0u);
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(ChannelTest, NullOrBufferlessChannelIsRefused) {
  OutputChannel* channel = Start();
  // Copied first, because the loop also calls the operations with a null channel, which has no
  // table to read.
  const OutputChannelTable table = channel->table;
  std::uint8_t* const buffer = channel->buffer;
  channel->buffer = nullptr;
  for (OutputChannel* refused : {static_cast<OutputChannel*>(nullptr), channel}) {
    EXPECT_EQ(table.outWrite(refused, "x", 1), 0);
    EXPECT_EQ(table.outWriteString(refused, "x"), 0);
    EXPECT_EQ(table.outWriteByte(refused, 'x'), 0);
    EXPECT_EQ(table.outPrintf(refused, "x"), 0);
    EXPECT_EQ(table.outFlush(refused), 0);
    EXPECT_EQ(table.outUseFile(refused), 0);
    EXPECT_EQ(table.outUseSpooler(refused), 0);
  }
  EXPECT_EQ(Code(table.outClose(nullptr)), -1);
  EXPECT_EQ(Code(table.outCloseDup(nullptr)), -1);
  // Restored so that TearDown's close can free the buffer.
  channel->buffer = buffer;
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, OUTPUT_MODE_OPEN);
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(ChannelTest, OverwrittenFillNeverReachesPastTheBuffer) {
  // A fill beyond the 4096-byte buffer, up to the largest 32-bit value, must make the write fail
  // and the channel close rather than copy.
  for (std::uint32_t fill : {4097u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(fill);
    OutputChannel* channel = Start();
    channel->fill = fill;
    EXPECT_EQ(channel->table.outWrite(channel, "abc", 3), 0);
    EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, 0u);
    EXPECT_EQ(Close(), -1);
  }
  OutputChannel* channel = Start();
  // A byte write with fill 5000 must be refused the same way.
  channel->fill = 5000;
  EXPECT_EQ(channel->table.outWriteByte(channel, 'x'), 0);
  EXPECT_EQ(Close(), -1);
  // None of these writes may reach the output.
  EXPECT_TRUE(fake_.calls.empty());
}

}  // namespace
}  // namespace kvt::output::testing
