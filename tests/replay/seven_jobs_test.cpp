// Seven jobs at once against an in-process server: six replay, the seventh opens its objects
// and waits for a worker slot until one of the six has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/replay/replay_test_helpers.h"

namespace kvt::replay::test {
namespace {

// How long the seventh job is watched for any sign of replay while the six slots are held.
constexpr std::uint32_t kSlotlessMs = 1000;

// Until the named event exists; nothing signals its making, so its existence is probed.
bool WaitUntilEventExists(const std::string& name) {
  for (std::uint32_t waited = 0; waited < kSafetyMs; ++waited) {
    const plat::Handle event = plat::OpenEvent(name.c_str());
    if (event != plat::kNoHandle) {
      plat::CloseHandle(event);
      return true;
    }
    plat::SleepMs(1);
  }
  return false;
}

TEST(SevenJobs, TheSeventhReplaysOnlyOnceASlotIsFree) {
  Sandbox sandbox;
  std::vector<std::unique_ptr<SpooledJob>> jobs;
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "J" + std::to_string(i);
    auto job = std::make_unique<SpooledJob>(
        sandbox, id, FileOutput(sandbox.Root() + "/" + id + ".prn"));
    job->FrontEnd().Deliver({job->Piece(id + "S", "SD")});
    jobs.push_back(std::move(job));
  }
  EarlyAnnouncement announcement({"J1", "J2", "J3", "J4", "J5", "J6"});
  ServerThread server;
  // One piece at a time, so that each finished-opening signal is waited for on its own.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(jobs[i]->FrontEnd().WaitFinishedOpening()) << i;
  for (int i = 0; i < 6; ++i) {
    jobs[i]->FrontEnd().Deliver({jobs[i]->Piece("J" + std::to_string(i + 1) + "P", "EP")});
    ASSERT_TRUE(jobs[i]->FrontEnd().WaitFinishedOpening()) << i;  // the job replays
  }
  jobs[6]->FrontEnd().Deliver({jobs[6]->Piece("J7P", "EP")});
  // Six jobs hold the six slots while the seventh arrives.
  ASSERT_TRUE(Announce({"J7"}));
  // Its worker has opened its objects once its banner event exists (only the worker makes it);
  // it then waits for a slot: its first batch stays listed and nothing of it is dealt with.
  ASSERT_TRUE(WaitUntilEventExists(std::string(kBannerEventBase) + "J7"));
  TestJob& seventh = jobs[6]->FrontEnd();
  EXPECT_FALSE(seventh.WaitFinishedOpening(kSlotlessMs));
  EXPECT_EQ(seventh.Channel()[seventh.PathLength() + 1], 2) << "the first batch was taken";

  jobs[0]->FrontEnd().Deliver({"END"});
  ASSERT_TRUE(jobs[0]->FrontEnd().WaitLetGo());
  // The seventh job's two pieces are dealt with now; their signals may fall together.
  ASSERT_TRUE(seventh.WaitFinishedOpening());
  for (int i = 1; i < 7; ++i) jobs[i]->FrontEnd().Deliver({"END"});
  for (int i = 1; i < 7; ++i) ASSERT_TRUE(jobs[i]->FrontEnd().WaitLetGo()) << i;
  EXPECT_EQ(server.Join(), 1);

  const std::vector<std::string> calls = sandbox.Calls();
  const auto firstClose = std::find(calls.begin(), calls.end(), "DrvSplClose");
  const auto startsBefore = std::count_if(calls.begin(), firstClose, [](const std::string& call) {
    return call.rfind("DrvSplStartDoc", 0) == 0;
  });
  const auto starts = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.rfind("DrvSplStartDoc", 0) == 0;
  });
  EXPECT_EQ(startsBefore, 6);  // the seventh job opened only after the first had ended
  EXPECT_EQ(starts, 7);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrvSplClose"), 7);
}

}  // namespace
}  // namespace kvt::replay::test
