// The replay server as the real program: its command line, its idle end, the single instance,
// and a server killed with SIGKILL, after which a new server starts and serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sync.h"
#include "common/object_names.h"
#include "tests/replay/replay_test_helpers.h"
#include "tests/replay/support/server_process.h"

namespace kvt::replay::test {
namespace {

// Help and version exit with 0, and the version line starts with the program name; an unknown
// argument exits with 2.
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

// The program must exist under that file name in KVT_BIN_DIR.
TEST(ServerProgram, IsInstalledUnderTheNameTheBridgeStarts) {
  EXPECT_TRUE(Exists(std::string(KVT_BIN_DIR) + "/kvcreplay.exe"));
}

// With no announcement the server ends on its own with 0. The clock starts before the process, so
// only a lower bound on the idle wait is checked.
TEST(ServerProgram, EndsByItselfWhenIdle) {
  Sandbox sandbox;
  const auto start = std::chrono::steady_clock::now();
  ServerProcess server;
  EXPECT_EQ(server.WaitForExit(), 0);
  // Never before 1200 ms without an announcement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

// The second process exits with 1 and leaves the job to the first, which replays it to the end,
// closes the despooler last and exits with 0 once idle.
TEST(ServerProgram, SecondInstanceEndsAtOnceAndTheFirstServesOn) {
  Sandbox sandbox;
  SpooledJob job(sandbox, "J1", FileOutput(sandbox.Root() + "/out.prn"));
  job.FrontEnd().Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerProcess first;
  ASSERT_TRUE(job.FrontEnd().WaitFinishedOpening());

  ServerProcess second;
  EXPECT_EQ(second.WaitForExit(), 1);
  // Run by hand, it says why in one line.
  EXPECT_EQ(second.ErrorOutput(),
            "kvtreplay: another server already serves this object folder; it takes the jobs, "
            "nothing to do\n");

  job.FrontEnd().Deliver({job.Piece("P1", "EP"), "END"});
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(first.WaitForExit(), 0);
  EXPECT_EQ(sandbox.Calls().back(), "DrvSplClose");
}

// Each unusable object folder makes the server exit with 1 and a single line that starts
// "kvtreplay: " and names the cause: a folder others can read, a relative path, a missing parent.
TEST(ServerProgram, SaysWhyTheObjectFolderIsUnusable) {
  Sandbox sandbox;
  const std::string open = sandbox.Root() + "/open-objects";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  const struct {
    std::string folder;
    const char* line;
  } cases[] = {
      {open, "is open to others (mode 0755); run chmod 700 "},
      {"relative/objects", "KVT_OBJECT_DIR=relative/objects is not an absolute path"},
      {sandbox.Root() + "/missing/objects", "its parent folder is missing; make that first"},
  };
  // Needs KVT_OBJECT_DIR set when the test starts, since a std::string cannot be built from a null
  // pointer; it is put back after the loop.
  const std::string saved = std::getenv("KVT_OBJECT_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ::setenv("KVT_OBJECT_DIR", c.folder.c_str(), 1);
    ServerProcess server;
    EXPECT_EQ(server.WaitForExit(), 1);
    const std::string line = server.ErrorOutput();
    EXPECT_EQ(line.rfind("kvtreplay: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  ::setenv("KVT_OBJECT_DIR", saved.c_str(), 1);
}

// The server is killed while it replays a page, inside its own scope, so the process object is
// done with before the checks.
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
  // Neither named mutex can still be opened after the kill, so no leftover holds off the next
  // server.
  EXPECT_EQ(plat::OpenMutex(kProtectMutexName), plat::kNoHandle);
  EXPECT_EQ(plat::OpenMutex(kSpoolMutexName), plat::kNoHandle);

  SpooledJob job(sandbox, "J2", FileOutput(sandbox.Root() + "/two.prn"));
  job.FrontEnd().Deliver({job.Piece("T", "SD"), job.Piece("Q1", "EP"), "END"});
  // A new announcement for J2: the next server takes it, prints two.prn, lets the job go and ends
  // idle with 0.
  announcement = std::make_unique<EarlyAnnouncement>(std::vector<std::string>{"J2"});
  ServerProcess next;
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(next.WaitForExit(), 0);
  EXPECT_TRUE(Exists(sandbox.Root() + "/two.prn"));
}

}  // namespace
}  // namespace kvt::replay::test
