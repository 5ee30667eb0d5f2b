// The client's own start of the replay server: when a server counts as serving, a cold start
// with the real server, and a server program that cannot be started.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/record_job.h"
#include "bridge/scratch_space.h"
#include "common/object_names.h"
#include "frontend/processes.h"
#include "frontend/server_start.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"

namespace {

using kvt::frontend::ServerServes;
using kvt::frontend::StartServerAndWaitUntilItServes;

// A server makes its protect mutex, then its announcement area, then its start event, and
// closes the area first when it ends: only with all three can a job be announced to it.
TEST(ServerStart, AServerServesOnlyOnceItsAreaAndStartEventExist) {
  kvt::test::ScratchSpace scratch;
  EXPECT_FALSE(ServerServes());
  const plat::Handle protect = plat::CreateMutex(kvt::kProtectMutexName, false);
  EXPECT_FALSE(ServerServes()) << "the protect mutex alone: starting or ending";
  const plat::Handle area = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite,
                                                    0xFFFF, kvt::kAnnouncementAreaName);
  EXPECT_FALSE(ServerServes()) << "no start event yet";
  const plat::Handle start = plat::CreateEvent(kvt::kStartEventName, true, false);
  EXPECT_TRUE(ServerServes());
  plat::CloseHandle(area);
  EXPECT_FALSE(ServerServes()) << "the area closed: ending";
  for (plat::Handle handle : {protect, start}) plat::CloseHandle(handle);
}

TEST(ServerStart, ColdStartWaitsUntilTheServerServesAndLeavesItToEndWhenIdle) {
  kvt::test::BecomeSubreaper();  // the detached server becomes this process's child
  kvt::test::ScratchSpace scratch;
  scratch.InstallProgram(kvt::bridge::kServerProgram, KVT_BIN_DIR "/kvtreplay");
  std::string reason;
  ASSERT_TRUE(StartServerAndWaitUntilItServes(&reason)) << reason;
  EXPECT_TRUE(ServerServes());
  // Called again with a server serving, it starts nothing.
  ASSERT_TRUE(StartServerAndWaitUntilItServes(&reason)) << reason;
  const std::vector<int> servers = kvt::test::ServerChildren();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(kvt::test::WaitForExit(servers.front()), std::optional<int>(0)) << "idle shutdown";
}

// kvtsubmit names the server beside itself: it is started although nothing is on PATH.
TEST(ServerStart, StartsTheServerProgramItIsGivenBeforeSearchingThePath) {
  kvt::test::BecomeSubreaper();
  kvt::test::ScratchSpace scratch;
  scratch.SetVariable("PATH", scratch.ProgramsFolder());  // nothing to find
  kvt::frontend::UseServerProgram(KVT_BIN_DIR "/kvtreplay");
  std::string reason;
  const bool served = StartServerAndWaitUntilItServes(&reason);
  kvt::frontend::UseServerProgram({});
  ASSERT_TRUE(served) << reason;
  const std::vector<int> servers = kvt::test::ServerChildren();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(kvt::test::WaitForExit(servers.front()), std::optional<int>(0)) << "idle shutdown";
}

TEST(ServerStart, AnInterruptEndsTheWaitAtOnce) {
  kvt::test::ScratchSpace scratch;
  // A server that never comes up, and a wait limit far beyond the test's own time-out.
  scratch.InstallScript(kvt::bridge::kServerProgram, "exit 0");
  const std::uint32_t limit = kvt::bridge::ServerWaitLimitMs();
  kvt::bridge::SetServerWaitLimitMs(10 * 60 * 1000);
  int looks = 0;
  std::string reason;
  bool interruptedWait = false;
  EXPECT_FALSE(StartServerAndWaitUntilItServes(
      &reason, [&looks] { return ++looks > 3; }, &interruptedWait));
  kvt::bridge::SetServerWaitLimitMs(limit);
  EXPECT_TRUE(interruptedWait);
  EXPECT_NE(reason.find("interrupted while waiting for the replay server"), std::string::npos)
      << reason;
}

TEST(ServerStart, AServerProgramThatCannotBeStartedFailsAtOnceWithItsName) {
  kvt::test::ScratchSpace scratch;
  scratch.SetVariable("PATH", scratch.ProgramsFolder());  // nothing to find
  // Far longer than the test's own time-out: a caller that waited for the server would hang.
  const std::uint32_t limit = kvt::bridge::ServerWaitLimitMs();
  kvt::bridge::SetServerWaitLimitMs(10 * 60 * 1000);
  std::string reason;
  EXPECT_FALSE(StartServerAndWaitUntilItServes(&reason));
  kvt::bridge::SetServerWaitLimitMs(limit);
  EXPECT_NE(reason.find("cannot start the replay server kvcreplay.exe"), std::string::npos)
      << reason;
}

}  // namespace
