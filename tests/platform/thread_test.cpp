// Threads: the handle is signalled when the entry returns, the exit code is kept, closing the
// handle early or late leaks nothing, and priorities are best effort.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace {

using plat::Error;
using plat::Handle;
using plat::kInfinite;
using plat::kNoHandle;
using plat::WaitResult;

// What a test thread waits for before it ends, and what it reports on the way.
struct Gate {
  // release is manual reset, so a set made before the thread starts waiting still lets it pass;
  // WaitForRelease touches the gate only up to setting ended, so the gate may be destroyed once
  // ended is seen.
  Handle release = plat::CreateEvent(nullptr, true, false);
  Handle ended = plat::CreateEvent(nullptr, true, false);
  std::uint32_t threadId = 0;
  ~Gate() {
    plat::CloseHandle(release);
    plat::CloseHandle(ended);
  }
};

// Thread entry: records its own id, blocks until release is set, signals ended and returns 42, or
// 1 if the wait failed.
std::uint32_t WaitForRelease(void* raw) {
  auto& gate = *static_cast<Gate*>(raw);
  gate.threadId = plat::CurrentThreadId();
  const bool released = plat::Wait(gate.release, kInfinite) == WaitResult::Signalled;
  plat::SetEvent(gate.ended);
  return released ? 42 : 1;
}

// Fails any test that leaves a handle open, by comparing the open-handle count taken in SetUp with
// the one in TearDown.
class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { handlesBefore_ = plat::OpenHandleCount(); }
  void TearDown() override { EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_); }

 private:
  std::uint32_t handlesBefore_ = 0;
};

TEST_F(ThreadTest, HandleIsSignalledWithTheExitCodeWhenTheEntryReturns) {
  Gate gate;
  const Handle thread = plat::StartThread(WaitForRelease, &gate);
  ASSERT_NE(thread, kNoHandle);
  // The thread is blocked on release, so its handle stays unsignalled for a zero wait and a wait
  // of 10, and no exit code is given yet.
  EXPECT_EQ(plat::Wait(thread, 0), WaitResult::TimedOut);
  EXPECT_EQ(plat::Wait(thread, 10), WaitResult::TimedOut);
  std::uint32_t exitCode = 0;
  plat::SetLastError(Error::None);
  EXPECT_FALSE(plat::ThreadExitCode(thread, &exitCode)) << "it still runs";
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);

  plat::SetEvent(gate.release);
  EXPECT_EQ(plat::Wait(thread, kInfinite), WaitResult::Signalled);
  EXPECT_EQ(plat::Wait(thread, 0), WaitResult::Signalled) << "it stays signalled";
  ASSERT_TRUE(plat::ThreadExitCode(thread, &exitCode));
  EXPECT_EQ(exitCode, 42u);
  // The id recorded inside the thread differs from the test thread's id.
  EXPECT_NE(gate.threadId, plat::CurrentThreadId());
  EXPECT_TRUE(plat::CloseHandle(thread));
}

TEST_F(ThreadTest, ClosingTheHandleFirstLeavesTheThreadRunning) {
  Gate gate;
  const Handle thread = plat::StartThread(WaitForRelease, &gate);
  ASSERT_NE(thread, kNoHandle);
  // Closing the only handle before release does not stop the thread: it still wakes and signals
  // ended.
  EXPECT_TRUE(plat::CloseHandle(thread));
  plat::SetEvent(gate.release);
  EXPECT_EQ(plat::Wait(gate.ended, kInfinite), WaitResult::Signalled);
}

TEST_F(ThreadTest, PrioritiesAreAcceptedOrRefusedWithoutHarm) {
  using plat::ThreadPriority;
  Gate gate;
  const Handle thread = plat::StartThread(WaitForRelease, &gate);
  ASSERT_NE(thread, kNoHandle);
  // Each priority is either accepted or refused with AccessDenied, and Normal comes last so the
  // thread ends on it.
  for (ThreadPriority priority :
       {ThreadPriority::Lowest, ThreadPriority::BelowNormal, ThreadPriority::Normal,
        ThreadPriority::AboveNormal, ThreadPriority::Highest, ThreadPriority::TimeCritical,
        ThreadPriority::Normal}) {
    plat::SetLastError(Error::None);
    if (!plat::SetThreadPriority(thread, priority)) {
      EXPECT_EQ(plat::LastError(), Error::AccessDenied) << static_cast<int>(priority);
    }
  }
  plat::SetEvent(gate.release);
  EXPECT_EQ(plat::Wait(thread, kInfinite), WaitResult::Signalled);
  std::uint32_t exitCode = 0;
  ASSERT_TRUE(plat::ThreadExitCode(thread, &exitCode));
  EXPECT_EQ(exitCode, 42u) << "the thread ran to its end";
  // Once the thread has ended, setting a priority through its handle still succeeds.
  EXPECT_TRUE(plat::SetThreadPriority(thread, ThreadPriority::Highest)) << "ended: nothing to do";
  plat::CloseHandle(thread);

  plat::SetLastError(Error::None);
  // With no handle the call fails with InvalidHandle rather than AccessDenied.
  EXPECT_FALSE(plat::SetThreadPriority(kNoHandle, ThreadPriority::Normal));
  EXPECT_EQ(plat::LastError(), Error::InvalidHandle);
}

TEST_F(ThreadTest, EachLiveThreadHasItsOwnIdentity) {
  const std::uint32_t mine = plat::CurrentThreadId();
  EXPECT_EQ(plat::CurrentThreadId(), mine);
  std::thread([&] {
    const std::uint32_t theirs = plat::CurrentThreadId();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(plat::CurrentThreadId(), theirs);
  }).join();
}

TEST_F(ThreadTest, StartRefusesNoEntry) {
  plat::SetLastError(Error::None);
  // A null entry function gives no handle and InvalidArgument.
  EXPECT_EQ(plat::StartThread(nullptr, nullptr), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
}

}  // namespace
