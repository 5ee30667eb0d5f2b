// Named objects between processes: they end with their last holder even when it is killed, a
// killed owner abandons its mutex, a killed waiter takes no wake-up with it, and other users
// are refused unless they share the configured group.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "object_test_support.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"

namespace {

using kvt_test::Child;
using plat::Error;
using plat::Handle;
using plat::kInfinite;
using plat::kNoHandle;
using plat::WaitResult;

constexpr const char* kNobody = "65534";

class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { kvt_test::PrivateObjectFolder(); }
};

int ChildFailure(Error error) { return kvt_test::kChildFailed + static_cast<int>(error); }

TEST_F(NamedObjectsTest, ObjectsOfAKilledHolderAreGone) {
  const std::string event = kvt_test::ObjectName("event");
  const std::string mutex = kvt_test::ObjectName("mutex");
  const std::string memory = kvt_test::ObjectName("memory");
  Child child({"hold", event, mutex, memory});
  ASSERT_EQ(child.ReadLine(), "ready");

  // While it lives they are there, with what it put in them.
  const Handle mapping = plat::OpenFileMapping(plat::kMapRead, memory.c_str());
  ASSERT_NE(mapping, kNoHandle);
  void* view = plat::MapViewOfFile(mapping, plat::kMapRead, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(static_cast<const char*>(view), "child");
  plat::UnmapViewOfFile(view);
  plat::CloseHandle(mapping);
  bool existed = false;
  const Handle mutexHere = plat::CreateMutex(mutex.c_str(), false, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(plat::Wait(mutexHere, 0), WaitResult::TimedOut) << "the child owns it";
  plat::CloseHandle(mutexHere);

  child.Kill();
  plat::SetLastError(Error::None);
  EXPECT_EQ(plat::OpenEvent(event.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_EQ(plat::OpenFileMapping(plat::kMapRead, memory.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  // A new server's first create finds no trace of the old one.
  existed = true;
  const Handle fresh = plat::CreateMutex(mutex.c_str(), false, &existed);
  ASSERT_NE(fresh, kNoHandle);
  EXPECT_FALSE(existed);
  EXPECT_EQ(plat::Wait(fresh, 0), WaitResult::Signalled) << "a new mutex, not an abandoned one";
  plat::ReleaseMutex(fresh);
  plat::CloseHandle(fresh);
}

// The files of a killed holder's objects are removed in one sweep; objects that a live process
// holds (the child while it lives, this process) are listed and kept.
TEST_F(NamedObjectsTest, SweepRemovesTheFilesOfObjectsNoLiveProcessHolds) {
  const std::string prefix = kvt_test::ObjectName("");
  const std::string mine = kvt_test::ObjectName("mine");
  const std::string event = kvt_test::ObjectName("event");
  const std::string mutex = kvt_test::ObjectName("mutex");
  const std::string memory = kvt_test::ObjectName("memory");
  const Handle held = plat::CreateEvent(mine.c_str(), true, false);
  ASSERT_NE(held, kNoHandle);
  Child child({"hold", event, mutex, memory});
  ASSERT_EQ(child.ReadLine(), "ready");
  auto heldNames = [&prefix] {
    std::vector<std::string> names;
    EXPECT_TRUE(plat::ListHeldObjects(prefix, &names));
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(heldNames(), (std::vector<std::string>{event, memory, mine, mutex}));
  EXPECT_GE(plat::RemoveStaleObjects(), 0);
  const Handle stillThere = plat::OpenMutex(mutex.c_str());
  EXPECT_NE(stillThere, kNoHandle) << "a live child's object was removed";
  if (stillThere != kNoHandle) plat::CloseHandle(stillThere);

  child.Kill();
  EXPECT_EQ(heldNames(), std::vector<std::string>{mine});
  auto files = [] {
    return std::distance(std::filesystem::directory_iterator(kvt_test::PrivateObjectFolder()),
                         std::filesystem::directory_iterator());
  };
  const auto before = files();
  const int removed = plat::RemoveStaleObjects();
  EXPECT_GE(removed, 3);
  EXPECT_EQ(files(), before - removed);
  EXPECT_EQ(plat::RemoveStaleObjects(), 0);
  // This process's object is the one it was.
  ASSERT_TRUE(plat::SetEvent(held));
  const Handle again = plat::OpenEvent(mine.c_str());
  ASSERT_NE(again, kNoHandle);
  EXPECT_EQ(plat::Wait(again, 0), WaitResult::Signalled);
  plat::CloseHandle(again);
  plat::CloseHandle(held);
}

// Who else holds an object: other handles here and other processes do, a view alone does not.
TEST_F(NamedObjectsTest, HoldersElsewhereAreOtherHandlesAndOtherProcesses) {
  auto heldElsewhere = [](Handle handle) {
    bool elsewhere = false;
    EXPECT_TRUE(plat::IsHeldElsewhere(handle, &elsewhere));
    return elsewhere;
  };
  const std::string memory = kvt_test::ObjectName("memory");
  const Handle mine = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, 4096,
                                              memory.c_str());
  ASSERT_NE(mine, kNoHandle);
  EXPECT_FALSE(heldElsewhere(mine));
  const Handle second = plat::OpenFileMapping(plat::kMapRead, memory.c_str());
  ASSERT_NE(second, kNoHandle);
  EXPECT_TRUE(heldElsewhere(mine));
  EXPECT_TRUE(heldElsewhere(second));
  void* view = plat::MapViewOfFile(second, plat::kMapRead, 0, 0);
  ASSERT_NE(view, nullptr);
  plat::CloseHandle(second);
  EXPECT_FALSE(heldElsewhere(mine)) << "a view alone holds nothing";
  plat::UnmapViewOfFile(view);
  plat::CloseHandle(mine);

  // Objects a child made: held by it while it lives, by nobody but us once it is killed.
  const std::string event = kvt_test::ObjectName("event");
  const std::string mutex = kvt_test::ObjectName("mutex");
  Child child({"hold", event, mutex, memory});
  ASSERT_EQ(child.ReadLine(), "ready");
  const Handle opened[] = {plat::OpenFileMapping(plat::kMapRead, memory.c_str()),
                           plat::OpenEvent(event.c_str()), plat::OpenMutex(mutex.c_str())};
  for (Handle handle : opened) {
    ASSERT_NE(handle, kNoHandle);
    EXPECT_TRUE(heldElsewhere(handle));
  }
  child.Kill();
  for (Handle handle : opened) {
    EXPECT_FALSE(heldElsewhere(handle));
    plat::CloseHandle(handle);
  }

  // Kinds that cannot be held by name are refused.
  const Handle unnamed = plat::CreateEvent(nullptr, true, false);
  bool elsewhere = false;
  plat::SetLastError(Error::None);
  EXPECT_FALSE(plat::IsHeldElsewhere(unnamed, &elsewhere));
  EXPECT_EQ(plat::LastError(), Error::InvalidHandle);
  plat::CloseHandle(unnamed);
  EXPECT_FALSE(plat::IsHeldElsewhere(kNoHandle, &elsewhere));
}

TEST_F(NamedObjectsTest, KilledOwnerAbandonsItsMutex) {
  const std::string name = kvt_test::ObjectName("mutex");
  const Handle mutex = plat::CreateMutex(name.c_str(), false);
  ASSERT_NE(mutex, kNoHandle);
  Child child({"own-mutex", name});
  ASSERT_EQ(child.ReadLine(), "ready");
  EXPECT_EQ(plat::Wait(mutex, 0), WaitResult::TimedOut);

  child.Kill();
  EXPECT_EQ(plat::Wait(mutex, kInfinite), WaitResult::Abandoned);
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  EXPECT_EQ(plat::Wait(mutex, 0), WaitResult::Signalled) << "consistent again";
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  plat::CloseHandle(mutex);
}

TEST_F(NamedObjectsTest, KilledWaiterTakesNoWakeUpWithIt) {
  const std::string name = kvt_test::ObjectName("event");
  const Handle event = plat::CreateEvent(name.c_str(), false, false);
  ASSERT_NE(event, kNoHandle);
  Child doomed({"wait-event", name});
  Child survivor({"wait-event", name});
  ASSERT_EQ(doomed.ReadLine(), "ready");
  ASSERT_EQ(survivor.ReadLine(), "ready");
  ASSERT_TRUE(doomed.WaitUntilInFutexWait());
  ASSERT_TRUE(survivor.WaitUntilInFutexWait());

  doomed.Kill();
  ASSERT_TRUE(plat::SetEvent(event));
  EXPECT_EQ(survivor.ExitCode(), 0);
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::TimedOut) << "the survivor took the one set";
  plat::CloseHandle(event);
}

TEST_F(NamedObjectsTest, ProcessesCreatingAndClosingOneNameNeverLoseIt) {
  // Each child's open comes while its own create holds the object, so it must never fail,
  // however the other children's last closes and creates fall between.
  const std::string name = kvt_test::ObjectName("event");
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(std::make_unique<Child>(std::vector<std::string>{"churn", name, "300"}));
  }
  for (auto& child : children) EXPECT_EQ(child->ExitCode(), 0);
  EXPECT_EQ(plat::OpenEvent(name.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
}

// Runs `work` on a thread of its own and waits for it under a watchdog: false when it has not
// ended in time (a thread that waits for itself), and the thread is left behind instead of
// hanging the test. `work` owns what it uses.
bool EndsUnderWatchdog(std::function<void()> work) {
  struct Done {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
  };
  const auto done = std::make_shared<Done>();
  std::thread([done, work = std::move(work)] {
    work();
    std::lock_guard guard(done->lock);
    done->done = true;
    done->ended.notify_all();
  }).detach();
  std::unique_lock guard(done->lock);
  return done->ended.wait_for(guard, std::chrono::minutes(1), [&done] { return done->done; });
}

// A listing of the held objects may find an object of this process just as another thread
// closes its last handle to it: the listing's reference is then the last one, and its close
// takes the object's gate, which the listing holds. It must wait for nothing. The moment is
// made to happen first; then threads that create and close objects run beside listings.
TEST_F(NamedObjectsTest, ListingWhileHoldersCloseNeverWaitsForItself) {
  const std::string prefix = kvt_test::ObjectName("");
  struct Closing {
    Handle event;
  };
  const auto closing = std::make_shared<Closing>(
      Closing{plat::CreateEvent((prefix + "closing").c_str(), true, false)});
  ASSERT_NE(closing->event, kNoHandle);
  plat::testing::RunAfterNextObjectFind(
      [](void* handle) { plat::CloseHandle(*static_cast<Handle*>(handle)); }, &closing->event);
  const bool listingEnded = EndsUnderWatchdog([closing, prefix] {
    std::vector<std::string> names;
    EXPECT_TRUE(plat::ListHeldObjects(prefix, &names));
  });
  ASSERT_TRUE(listingEnded) << "a listing waits for itself";
  EXPECT_EQ(plat::OpenEvent((prefix + "closing").c_str()), kNoHandle) << "closed and gone";

  constexpr int kHolders = 6;
  constexpr int kRounds = 2000;
  std::vector<std::thread> holders;
  for (int holder = 0; holder < kHolders; ++holder) {
    holders.emplace_back([name = prefix + std::to_string(holder)] {
      for (int round = 0; round < kRounds; ++round) {
        const Handle event = plat::CreateEvent(name.c_str(), true, false);
        ASSERT_NE(event, kNoHandle);
        ASSERT_TRUE(plat::CloseHandle(event));
      }
    });
  }
  const bool listingsEnded = EndsUnderWatchdog([prefix] {
    std::vector<std::string> names;
    for (int round = 0; round < kRounds / 4; ++round) {
      ASSERT_TRUE(plat::ListHeldObjects(prefix, &names));
    }
  });
  for (std::thread& holder : holders) holder.join();
  EXPECT_TRUE(listingsEnded) << "a listing waits for itself";
}

bool RunningAsRoot() { return geteuid() == 0; }

TEST_F(NamedObjectsTest, AnotherUserIsRefused) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string name = kvt_test::ObjectName("event");
  const Handle event = plat::CreateEvent(name.c_str(), true, false);
  ASSERT_NE(event, kNoHandle);

  // The child is pointed at this process's folder on purpose; it must still get nowhere.
  for (const char* command : {"set-event", "create-event"}) {
    Child stranger({"--user", kNobody, kNobody, "-", command, name});
    EXPECT_EQ(stranger.ExitCode(), ChildFailure(Error::AccessDenied)) << command;
  }
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::TimedOut);

  // In a namespace of its own it does not even see the name.
  kvt_test::RemovedAtEnd itsOwn{kvt_test::PrivateObjectFolder() + "-nobody"};
  {
    kvt_test::ScopedEnv setting("KVT_OBJECT_DIR", itsOwn.folder.c_str());
    Child elsewhere({"--user", kNobody, kNobody, "-", "set-event", name});
    EXPECT_EQ(elsewhere.ExitCode(), ChildFailure(Error::NotFound));
  }
  plat::CloseHandle(event);
}

TEST_F(NamedObjectsTest, GroupMembersShareTheGroupNamespace) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run children as other users";
  const group* shared = getgrnam("nogroup");
  if (!shared) GTEST_SKIP() << "no group 'nogroup'";
  const std::string groupId = std::to_string(shared->gr_gid);
  const std::string folder = kvt_test::PrivateObjectFolder() + "-group";
  kvt_test::RemovedAtEnd removed{folder};
  kvt_test::ScopedEnv inFolder("KVT_OBJECT_DIR", folder.c_str());
  kvt_test::ScopedEnv inGroup("KVT_OBJECT_GROUP", "nogroup");
  const std::string name = kvt_test::ObjectName("event");
  const Handle event = plat::CreateEvent(name.c_str(), true, false);
  ASSERT_NE(event, kNoHandle);
  struct stat status {};
  ASSERT_EQ(stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, shared->gr_gid);
  EXPECT_EQ(status.st_mode & 07777, 02770u);

  Child outsider({"--user", kNobody, "65533", "-", "set-event", name});
  EXPECT_EQ(outsider.ExitCode(), ChildFailure(Error::AccessDenied));
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::TimedOut);
  Child member({"--user", kNobody, "65533", groupId, "set-event", name});
  EXPECT_EQ(member.ExitCode(), 0);
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::Signalled);

  plat::CloseHandle(event);
}

}  // namespace
