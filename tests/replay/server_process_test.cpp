// The replay server as the real program: its command line, its idle end, the single instance,
// and a server killed with SIGKILL, after which a new server starts and serves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/sync.h"
#include "common/object_names.h"
#include "tests/replay/replay_test_helpers.h"
#include "tests/replay/support/server_process.h"

namespace kvt::replay::test {
namespace {

TEST(ServerProgram, AnswersHelpAndVersionAndRefusesArguments) {
  ServerProcess help({"--help"});
  EXPECT_EQ(help.WaitForExit(), 0);
  EXPECT_NE(help.Output().find("Usage: kvtreplay"), std::string::npos);
  ServerProcess version({"--version"});
  EXPECT_EQ(version.WaitForExit(), 0);
  EXPECT_EQ(version.Output().rfind("kvtreplay ", 0), 0u);
  ServerProcess wrong({"--serve"});
  EXPECT_EQ(wrong.WaitForExit(), 2);
}

TEST(ServerProgram, IsInstalledUnderTheNameTheBridgeStarts) {
  EXPECT_TRUE(Exists(std::string(KVT_BIN_DIR) + "/kvcreplay.exe"));
}

TEST(ServerProgram, EndsByItselfWhenIdle) {
  Sandbox sandbox;
  const auto start = std::chrono::steady_clock::now();
  ServerProcess server;
  EXPECT_EQ(server.WaitForExit(), 0);
  // Never before 1200 ms without an announcement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

TEST(ServerProgram, SecondInstanceEndsAtOnceAndTheFirstServesOn) {
  Sandbox sandbox;
  SpooledJob job(sandbox, "J1", FileOutput(sandbox.Root() + "/out.prn"));
  job.FrontEnd().Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerProcess first;
  ASSERT_TRUE(job.FrontEnd().WaitFinishedOpening());

  ServerProcess second;
  EXPECT_EQ(second.WaitForExit(), 1);

  job.FrontEnd().Deliver({job.Piece("P1", "EP"), "END"});
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(first.WaitForExit(), 0);
  EXPECT_EQ(sandbox.Calls().back(), "DrvSplClose");
}

TEST(ServerProgram, KilledServerLeavesNothingThatStopsTheNextOne) {
  Sandbox sandbox;
  SpooledJob killedJob(sandbox, "J1", FileOutput(sandbox.Root() + "/one.prn"));
  killedJob.FrontEnd().Deliver({killedJob.Piece("S", "SD")});
  auto announcement = std::make_unique<EarlyAnnouncement>(std::vector<std::string>{"J1"});
  {
    ServerProcess killed;
    ASSERT_TRUE(killedJob.FrontEnd().WaitFinishedOpening());
    killedJob.FrontEnd().Deliver({killedJob.Piece("P1", "EP")});
    ASSERT_TRUE(killedJob.FrontEnd().WaitFinishedOpening());  // replaying a page
    killed.Kill();
  }
  EXPECT_EQ(plat::OpenMutex(kProtectMutexName), plat::kNoHandle);
  EXPECT_EQ(plat::OpenMutex(kSpoolMutexName), plat::kNoHandle);

  SpooledJob job(sandbox, "J2", FileOutput(sandbox.Root() + "/two.prn"));
  job.FrontEnd().Deliver({job.Piece("T", "SD"), job.Piece("Q1", "EP"), "END"});
  announcement = std::make_unique<EarlyAnnouncement>(std::vector<std::string>{"J2"});
  ServerProcess next;
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(next.WaitForExit(), 0);
  EXPECT_TRUE(Exists(sandbox.Root() + "/two.prn"));
}

}  // namespace
}  // namespace kvt::replay::test
