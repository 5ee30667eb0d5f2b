// Events, mutexes, semaphores and the lock within one process, named and unnamed, and the rules
// for object names and for the namespace folder.
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "object_test_support.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/thread.h"

namespace {

using plat::Error;
using plat::Handle;
using plat::kInfinite;
using plat::kNoHandle;
using plat::WaitResult;

// Closes a handle when the test leaves its scope.
class Held {
 public:
  // Takes over the handle it is given and closes it in the destructor; the default kNoHandle means
  // there is nothing to close.
  explicit Held(Handle handle = kNoHandle) : handle_(handle) {}
  ~Held() {
    if (handle_ != kNoHandle) plat::CloseHandle(handle_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Handle Get() const { return handle_; }
  operator Handle() const { return handle_; }
  // Hands the handle back and leaves kNoHandle, so the destructor skips it; tests use this to
  // close a handle at a chosen moment in the middle of a test.
  Handle Release() { return std::exchange(handle_, kNoHandle); }

 private:
  Handle handle_;
};

// Every test records the open-handle count in SetUp and expects the same count in TearDown, so a
// test that leaves any handle open fails; Held objects in the test body are destroyed before
// TearDown runs.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt_test::PrivateObjectFolder();
    handlesBefore_ = plat::OpenHandleCount();
  }
  void TearDown() override { EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_); }

 private:
  std::uint32_t handlesBefore_ = 0;
};

// Counts every entry of a folder; the tests compare it with the number of named objects that
// should still exist in the object folder.
std::size_t EntriesIn(const std::string& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST_F(SyncTest, NamedEventKeepsWhatItsCreatorGaveIt) {
  const std::string name = kvt_test::ObjectName("event");
  // Starts true so the check below proves the call wrote false rather than leaving the flag
  // untouched.
  bool existed = true;
  Held first(plat::CreateEvent(name.c_str(), false, false, &existed));
  ASSERT_NE(first, kNoHandle);
  EXPECT_FALSE(existed);

  // A second creator asking for manual reset and the set state gets the existing event as is.
  Held second(plat::CreateEvent(name.c_str(), true, true, &existed));
  ASSERT_NE(second, kNoHandle);
  EXPECT_TRUE(existed);
  // The second creator asked for the set state, yet a zero wait times out: the event was created
  // unset and stays so.
  EXPECT_EQ(plat::Wait(second, 0), WaitResult::TimedOut);

  Held opened(plat::OpenEvent(name.c_str()));
  ASSERT_NE(opened, kNoHandle);
  ASSERT_TRUE(plat::SetEvent(opened));
  // This wait consumes the one signal; because the first creator's automatic reset is kept, the
  // event is unset again before the next wait.
  EXPECT_EQ(plat::Wait(first, 0), WaitResult::Signalled);
  EXPECT_EQ(plat::Wait(second, 0), WaitResult::TimedOut) << "automatic reset was kept";
}

TEST_F(SyncTest, NamedMutexCreatedAgainIsNotTakenAgain) {
  const std::string name = kvt_test::ObjectName("mutex");
  bool existed = true;
  Held mutex(plat::CreateMutex(name.c_str(), false, &existed));
  ASSERT_NE(mutex, kNoHandle);
  EXPECT_FALSE(existed);
  // The second create runs on another thread: had it taken ownership, the main thread's zero wait
  // below could not return Signalled.
  std::thread([&] {
    bool existedThere = false;
    Held again(plat::CreateMutex(name.c_str(), true, &existedThere));
    EXPECT_NE(again, kNoHandle);
    EXPECT_TRUE(existedThere);
  }).join();
  EXPECT_EQ(plat::Wait(mutex, 0), WaitResult::Signalled) << "the second creator took it";
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST_F(SyncTest, OpenOfAnAbsentNameFails) {
  const std::string name = kvt_test::ObjectName("absent");
  plat::SetLastError(Error::None);
  EXPECT_EQ(plat::OpenEvent(name.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_EQ(plat::OpenMutex(name.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_EQ(plat::OpenFileMapping(plat::kMapAllAccess, name.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
}

TEST_F(SyncTest, OneNameCannotBeTwoKinds) {
  const std::string name = kvt_test::ObjectName("event");
  Held event(plat::CreateEvent(name.c_str(), true, false));
  ASSERT_NE(event, kNoHandle);
  const std::vector<std::function<Handle()>> otherKinds = {
      [&] { return plat::OpenMutex(name.c_str()); },
      [&] { return plat::CreateMutex(name.c_str(), false); },
      [&] { return plat::OpenFileMapping(plat::kMapAllAccess, name.c_str()); },
      [&] {
        return plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, 64,
                                       name.c_str());
      },
  };
  for (std::size_t i = 0; i < otherKinds.size(); ++i) {
    plat::SetLastError(Error::None);
    EXPECT_EQ(otherKinds[i](), kNoHandle) << i;
    EXPECT_EQ(plat::LastError(), Error::InvalidHandle) << i;
  }
}

TEST_F(SyncTest, AnObjectEndsWithItsLastHandle) {
  const std::string name = kvt_test::ObjectName("event");
  Held first(plat::CreateEvent(name.c_str(), true, false));
  Held second(plat::OpenEvent(name.c_str()));
  ASSERT_NE(second, kNoHandle);
  // Closing the creator's handle alone does not end the event, because the opened handle still
  // refers to it.
  plat::CloseHandle(first.Release());
  Held third(plat::OpenEvent(name.c_str()));
  EXPECT_NE(third, kNoHandle) << "one handle was still open";

  plat::CloseHandle(second.Release());
  plat::CloseHandle(third.Release());
  // With the last of the three handles closed the name no longer opens, no entry remains in the
  // folder, and a new create reports that nothing existed.
  EXPECT_EQ(plat::OpenEvent(name.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_EQ(EntriesIn(kvt_test::PrivateObjectFolder()), 0u) << "its file was left behind";
  bool existed = true;
  Held anew(plat::CreateEvent(name.c_str(), true, false, &existed));
  EXPECT_FALSE(existed);
}

// Four threads each run 300 rounds of create then open on one name, so one thread closing the last
// handle races another thread's create; the open must still find the object.
TEST_F(SyncTest, ThreadsCreatingAndClosingOneNameNeverLoseIt) {
  const std::string name = kvt_test::ObjectName("event");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        Held created(plat::CreateEvent(name.c_str(), true, false));
        // An ASSERT inside the lambda ends only that thread's function, not the test; the failure
        // is still recorded.
        ASSERT_NE(created, kNoHandle) << plat::ErrorText(plat::LastError());
        Held opened(plat::OpenEvent(name.c_str()));
        ASSERT_NE(opened, kNoHandle) << "the object vanished while held";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each round's handles close when the round ends, so once every thread has joined no handle is
  // left and the name must be gone, with no file behind.
  EXPECT_EQ(plat::OpenEvent(name.c_str()), kNoHandle);
  EXPECT_EQ(EntriesIn(kvt_test::PrivateObjectFolder()), 0u);
}

TEST_F(SyncTest, EveryNameStaysInsideTheFolderAndApart) {
  const std::string parent = std::filesystem::path(kvt_test::PrivateObjectFolder()).parent_path();
  const std::string escapeName = "kvt-escape-" + std::to_string(getpid());
  // Names with slashes, dots, escapes, spaces, backslashes and control or high bytes must each get
  // their own event, Case and case kept apart, and two names of 259 characters are accepted.
  const std::vector<std::string> names = {
      "../" + escapeName,
      "a/b",
      "/",
      "%2f",
      "..",
      ".",
      "with space",
      "Case",
      "case",
      "back\\slash",
      "\x01\x7f\xff",
      std::string(259, 'n'),
      std::string(258, 'n') + "/",
  };
  std::vector<Handle> handles;
  for (const auto& name : names) {
    bool existed = true;
    const Handle event = plat::CreateEvent(name.c_str(), true, false, &existed);
    EXPECT_NE(event, kNoHandle) << name;
    EXPECT_FALSE(existed) << name << " met another name's object";
    handles.push_back(event);
  }
  EXPECT_FALSE(std::filesystem::exists(parent + "/" + escapeName));
  // One entry per name shows that no two names were mapped onto one file and none was placed
  // elsewhere.
  EXPECT_EQ(EntriesIn(kvt_test::PrivateObjectFolder()), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Held opened(plat::OpenEvent(names[i].c_str()));
    ASSERT_NE(opened, kNoHandle) << names[i];
    ASSERT_TRUE(plat::SetEvent(opened));
    EXPECT_EQ(plat::Wait(handles[i], 0), WaitResult::Signalled) << names[i];
    // The events are manual reset, so earlier ones stay set; only the next one, not yet touched,
    // can show a set that reached a neighbour.
    if (i + 1 < names.size()) {
      EXPECT_EQ(plat::Wait(handles[i + 1], 0), WaitResult::TimedOut);
    }
  }
  for (Handle handle : handles) plat::CloseHandle(handle);

  plat::SetLastError(Error::None);
  // One character past the 259 accepted above is refused with InvalidArgument, as is an empty
  // name.
  EXPECT_EQ(plat::CreateEvent(std::string(260, 'n').c_str(), true, false), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  EXPECT_EQ(plat::OpenEvent(""), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
}

// Through KVT_OBJECT_DIR, a symbolic link, a folder others may enter, a relative path and a path
// with a missing parent must each make a create fail with the listed error; another owner's folder
// is checked only as root.
TEST_F(SyncTest, AnUnsafeNamespaceFolderIsRefused) {
  const std::string base = kvt_test::PrivateObjectFolder() + "-folders";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  kvt_test::RemovedAtEnd removed{base};
  const std::string good = base + "/good";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  const std::string symlink = base + "/link";
  std::filesystem::create_directory_symlink(good, symlink);
  const std::string open = base + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // mkdir's mode is narrowed by the umask, so chmod sets 0755 exactly, giving group and others
  // access.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string foreign = base + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string folder;
    Error expected;
  };
  std::vector<Case> cases = {
      {symlink, Error::AccessDenied},
      {open, Error::AccessDenied},
      {"relative/folder", Error::InvalidArgument},
      {base + "/missing/deeper", Error::PathNotFound},
  };
  if (root) cases.push_back({foreign, Error::AccessDenied});
  for (const auto& c : cases) {
    kvt_test::ScopedEnv setting("KVT_OBJECT_DIR", c.folder.c_str());
    plat::SetLastError(Error::None);
    EXPECT_EQ(plat::CreateEvent("refused", true, false), kNoHandle) << c.folder;
    EXPECT_EQ(plat::LastError(), c.expected) << c.folder;
  }
  {
    kvt_test::ScopedEnv setting("KVT_OBJECT_DIR", good.c_str());
    Held accepted(plat::CreateEvent("accepted", true, false));
    EXPECT_NE(accepted, kNoHandle);
  }
  {
    // Unlike base + /missing/deeper, only the last part is missing here, so it is created rather
    // than refused.
    kvt_test::ScopedEnv setting("KVT_OBJECT_DIR", (base + "/made").c_str());
    Held accepted(plat::CreateEvent("accepted", true, false));
    EXPECT_NE(accepted, kNoHandle) << "a missing folder is made";
    struct stat status {};
    ASSERT_EQ(stat((base + "/made").c_str(), &status), 0);
    // The 0777 mask drops the file-type bits so that only the permissions are compared with 0700.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
}

// Which events to test the reset modes on.
struct EventKind {
  const char* label;
  bool named;
};
void PrintTo(const EventKind& kind, std::ostream* out) { *out << kind.label; }

class EventWakeTest : public SyncTest, public ::testing::WithParamInterface<EventKind> {
 protected:
  // Creates an unset event with the given reset mode, unnamed or under an object name as the
  // parameter says.
  Handle MakeEvent(bool manualReset) {
    if (!GetParam().named) return plat::CreateEvent(nullptr, manualReset, false);
    return plat::CreateEvent(kvt_test::ObjectName("event").c_str(), manualReset, false);
  }
};

// Both the number of waiting threads and the maximum of the semaphore that counts their wake-ups.
constexpr int kWaiters = 3;

TEST_P(EventWakeTest, ManualResetWakesEveryWaiterAndStaysSet) {
  Held event(MakeEvent(true));
  // Starts at 0; each woken waiter adds one, so the main thread can count wake-ups by waiting on
  // it instead of polling.
  Held woken(plat::CreateSemaphore(0, kWaiters));
  ASSERT_NE(event, kNoHandle);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(plat::Wait(event, kInfinite), WaitResult::Signalled);
      plat::ReleaseSemaphore(woken, 1, nullptr);
    });
  }
  // Some waiters may not be waiting yet; a manual-reset event stays set, so late ones pass as
  // well.
  ASSERT_TRUE(plat::SetEvent(event));
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(plat::Wait(woken, kInfinite), WaitResult::Signalled);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::Signalled);
  ASSERT_TRUE(plat::ResetEvent(event));
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::TimedOut);
}

TEST_P(EventWakeTest, AutomaticResetLetsOneWaiterThroughPerSet) {
  Held event(MakeEvent(false));
  Held woken(plat::CreateSemaphore(0, kWaiters));
  ASSERT_NE(event, kNoHandle);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(plat::Wait(event, kInfinite), WaitResult::Signalled);
      plat::ReleaseSemaphore(woken, 1, nullptr);
    });
  }
  // Had one set let two waiters through, the last set would find nobody and stay set.
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(plat::SetEvent(event));
    // Waiting for one wake-up before the next set matters: a set on an event that is already set
    // adds nothing, so sets made too quickly would merge.
    EXPECT_EQ(plat::Wait(woken, kInfinite), WaitResult::Signalled);
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(plat::Wait(event, 0), WaitResult::TimedOut);
}

// The generator turns each parameter's label into the test-name suffix, Named or Unnamed.
INSTANTIATE_TEST_SUITE_P(Events, EventWakeTest,
                         ::testing::Values(EventKind{"Named", true}, EventKind{"Unnamed", false}),
                         [](const auto& tested) { return std::string(tested.param.label); });

TEST_F(SyncTest, WaitsTimeOutOnUnsignalledObjects) {
  Held event(plat::CreateEvent(kvt_test::ObjectName("event").c_str(), false, false));
  Held unnamedEvent(plat::CreateEvent(nullptr, true, false));
  Held semaphore(plat::CreateSemaphore(0, 1));
  Held mutex(plat::CreateMutex(kvt_test::ObjectName("mutex").c_str(), false));
  Held unnamedMutex(plat::CreateMutex(nullptr, false));
  Held taken(plat::CreateEvent(nullptr, true, false));
  Held finish(plat::CreateEvent(nullptr, true, false));
  // Takes both mutexes and keeps them until finish is set; the main thread waits for taken first,
  // so its timed waits always meet mutexes owned elsewhere.
  std::thread owner([&] {
    EXPECT_EQ(plat::Wait(mutex, kInfinite), WaitResult::Signalled);
    EXPECT_EQ(plat::Wait(unnamedMutex, kInfinite), WaitResult::Signalled);
    plat::SetEvent(taken);
    plat::Wait(finish, kInfinite);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    EXPECT_TRUE(plat::ReleaseMutex(unnamedMutex));
  });
  ASSERT_EQ(plat::Wait(taken, kInfinite), WaitResult::Signalled);
  // Each of the five objects must time out both for a zero wait and for a wait of 20: the events
  // are unset, the semaphore is at 0 and the mutexes are owned by the other thread.
  for (std::uint32_t timeout : {0u, 20u}) {
    for (Handle handle :
         {event.Get(), unnamedEvent.Get(), semaphore.Get(), mutex.Get(), unnamedMutex.Get()}) {
      EXPECT_EQ(plat::Wait(handle, timeout), WaitResult::TimedOut) << handle << " " << timeout;
    }
  }
  plat::SetEvent(finish);
  owner.join();
  EXPECT_EQ(plat::Wait(mutex, 20), WaitResult::Signalled);
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST_F(SyncTest, MutexIsRecursiveAndOwnedByOneThreadThroughEveryHandle) {
  const std::string name = kvt_test::ObjectName("mutex");
  Held first(plat::CreateMutex(name.c_str(), true));
  Held second(plat::OpenMutex(name.c_str()));
  ASSERT_NE(second, kNoHandle);
  EXPECT_EQ(plat::Wait(second, 0), WaitResult::Signalled) << "the owner takes it again";
  // The third hold by the same thread, now through the first handle.
  EXPECT_EQ(plat::Wait(first, kInfinite), WaitResult::Signalled);

  std::thread([&] {
    EXPECT_EQ(plat::Wait(second, 0), WaitResult::TimedOut);
    plat::SetLastError(Error::None);
    // A thread that does not own it may neither take nor release it, through any handle.
    EXPECT_FALSE(plat::ReleaseMutex(first));
    EXPECT_EQ(plat::LastError(), Error::AccessDenied);
  }).join();

  // Three holds, given back through either handle; a fourth release is refused.
  EXPECT_TRUE(plat::ReleaseMutex(second));
  EXPECT_TRUE(plat::ReleaseMutex(first));
  // Two of three holds were given back, so another thread still cannot take it.
  std::thread([&] { EXPECT_EQ(plat::Wait(first, 0), WaitResult::TimedOut); }).join();
  EXPECT_TRUE(plat::ReleaseMutex(second));
  // No holds remain, so even the thread that owned it is refused.
  EXPECT_FALSE(plat::ReleaseMutex(first));
  EXPECT_EQ(plat::LastError(), Error::AccessDenied);

  std::thread([&] {
    // Once free it can be taken at once by another thread, and given back through the other
    // handle.
    EXPECT_EQ(plat::Wait(second, 0), WaitResult::Signalled);
    EXPECT_TRUE(plat::ReleaseMutex(first));
  }).join();
}

// Whether a mutex test runs on a named or an unnamed mutex.
struct MutexKind {
  const char* label;
  bool named;
};
void PrintTo(const MutexKind& kind, std::ostream* out) { *out << kind.label; }

class MutexEndTest : public SyncTest, public ::testing::WithParamInterface<MutexKind> {
 protected:
  std::string Name(const char* base) {
    return GetParam().named ? kvt_test::ObjectName(base) : std::string();
  }
};

// Thread entry that takes the mutex and ends without giving it back, so the mutex is left
// abandoned; 7 tells the test that the wait succeeded.
std::uint32_t TakeAndEnd(void* mutex) {
  return plat::Wait(*static_cast<Handle*>(mutex), kInfinite) == WaitResult::Signalled ? 7 : 1;
}

TEST_P(MutexEndTest, AbandonedWhenTheOwningThreadEnds) {
  Handle mutex = plat::CreateMutex(Name("mutex").c_str(), false);
  ASSERT_NE(mutex, kNoHandle);
  Held thread(plat::StartThread(TakeAndEnd, &mutex));
  ASSERT_EQ(plat::Wait(thread, kInfinite), WaitResult::Signalled);
  std::uint32_t exitCode = 0;
  ASSERT_TRUE(plat::ThreadExitCode(thread, &exitCode));
  ASSERT_EQ(exitCode, 7u);

  // The first wait after the owner's end reports Abandoned and hands ownership to the caller.
  EXPECT_EQ(plat::Wait(mutex, kInfinite), WaitResult::Abandoned);
  EXPECT_EQ(plat::Wait(mutex, 0), WaitResult::Signalled) << "the caller owns it now";
  // Two holds, from the abandoned wait and the zero wait, so two releases succeed and a third is
  // refused.
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  EXPECT_FALSE(plat::ReleaseMutex(mutex));
  plat::CloseHandle(mutex);
}

// Closes its owned mutex's only handle, then takes and gives back another robust mutex: the
// list of owned mutexes that the C library keeps still points into the first one. A read-only
// view made in between would take the first one's place, were its memory given back.
struct CloseWhileOwned {
  std::string first;
  std::string second;
};

// Returns 0 on success, or 1, 4, 2 or 3 naming the step that failed, so the test can tell them
// apart from the exit code.
std::uint32_t CloseWhileOwnedThenTakeAnother(void* raw) {
  auto& names = *static_cast<CloseWhileOwned*>(raw);
  const Handle first = plat::CreateMutex(names.first.empty() ? nullptr : names.first.c_str(), true);
  // The first mutex is still owned by this thread when its only handle is closed.
  if (first == kNoHandle || !plat::CloseHandle(first)) return 1;
  const Handle filler =
      plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadOnly, 4096, nullptr);
  void* view = plat::MapViewOfFile(filler, plat::kMapRead, 0, 0);
  if (!view) return 4;
  const Handle second =
      plat::CreateMutex(names.second.empty() ? nullptr : names.second.c_str(), false);
  if (second == kNoHandle || plat::Wait(second, kInfinite) != WaitResult::Signalled) return 2;
  const bool released = plat::ReleaseMutex(second);
  plat::CloseHandle(second);
  // The view is given back only after the second mutex has been taken and released, so it occupies
  // memory throughout.
  plat::UnmapViewOfFile(view);
  plat::CloseHandle(filler);
  return released ? 0 : 3;
}

TEST_P(MutexEndTest, ClosingAMutexItsOwnerStillHoldsIsSafe) {
  CloseWhileOwned names{Name("first"), Name("second")};
  Held thread(plat::StartThread(CloseWhileOwnedThenTakeAnother, &names));
  ASSERT_EQ(plat::Wait(thread, kInfinite), WaitResult::Signalled);
  std::uint32_t exitCode = 99;
  ASSERT_TRUE(plat::ThreadExitCode(thread, &exitCode));
  EXPECT_EQ(exitCode, 0u);
  // Only a named mutex can be looked up; after its only handle was closed the name must be gone.
  if (GetParam().named) {
    EXPECT_EQ(plat::OpenMutex(names.first.c_str()), kNoHandle);
  }
}

INSTANTIATE_TEST_SUITE_P(Mutexes, MutexEndTest,
                         ::testing::Values(MutexKind{"Named", true}, MutexKind{"Unnamed", false}),
                         [](const auto& tested) { return std::string(tested.param.label); });

TEST_F(SyncTest, SemaphoreCountsUpToItsMaximum) {
  Held semaphore(plat::CreateSemaphore(1, 3));
  ASSERT_NE(semaphore, kNoHandle);
  EXPECT_EQ(plat::Wait(semaphore, 0), WaitResult::Signalled);
  EXPECT_EQ(plat::Wait(semaphore, 0), WaitResult::TimedOut);

  std::int32_t previous = -1;
  EXPECT_TRUE(plat::ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  plat::SetLastError(Error::None);
  // 2 + 2 would be 4, above the maximum of 3, so the whole release is refused.
  EXPECT_FALSE(plat::ReleaseSemaphore(semaphore, 2, &previous)) << "past the maximum";
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  EXPECT_TRUE(plat::ReleaseSemaphore(semaphore, 1, &previous));
  // Count 2 + 1 reaches the maximum of 3, which three zero waits then use up.
  EXPECT_EQ(previous, 2) << "the refused release changed the count";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::Wait(semaphore, 0), WaitResult::Signalled);
  EXPECT_EQ(plat::Wait(semaphore, 0), WaitResult::TimedOut);

  std::thread waiter([&] { EXPECT_EQ(plat::Wait(semaphore, kInfinite), WaitResult::Signalled); });
  // The release lets the waiting thread through whether it runs before or after the thread starts
  // waiting.
  EXPECT_TRUE(plat::ReleaseSemaphore(semaphore, 1, nullptr));
  waiter.join();
  EXPECT_FALSE(plat::ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_FALSE(plat::ReleaseSemaphore(semaphore, -1, nullptr));
}

TEST_F(SyncTest, SemaphoreRefusesImpossibleCounts) {
  // A maximum of 0, a negative initial count, an initial count above the maximum and a negative
  // maximum.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 0}, {-1, 2}, {3, 2}, {0, -5}};
  for (const auto& [initial, maximum] : cases) {
    plat::SetLastError(Error::None);
    EXPECT_EQ(plat::CreateSemaphore(initial, maximum), kNoHandle) << initial << "/" << maximum;
    EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  }
}

TEST_F(SyncTest, CallsRefuseHandlesOfAnotherKind) {
  Held event(plat::CreateEvent(nullptr, true, false));
  Held mutex(plat::CreateMutex(nullptr, false));
  // Each call is given a valid handle of the wrong kind, or no handle, and must fail with
  // InvalidHandle.
  const std::vector<std::function<bool()>> calls = {
      [&] { return plat::SetEvent(mutex); },
      [&] { return plat::ResetEvent(mutex); },
      [&] { return plat::ReleaseMutex(event); },
      [&] { return plat::ReleaseSemaphore(event, 1, nullptr); },
      [&] { return plat::SetEvent(kNoHandle); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    plat::SetLastError(Error::None);
    EXPECT_FALSE(calls[i]()) << i;
    EXPECT_EQ(plat::LastError(), Error::InvalidHandle) << i;
  }
}

TEST_F(SyncTest, LockIsRecursiveAndExcludesOtherThreads) {
  plat::Lock lock;
  // Enter and a successful TryEnter give the thread two holds, so after one Leave other threads
  // are still kept out.
  lock.Enter();
  EXPECT_TRUE(lock.TryEnter());
  std::thread([&] { EXPECT_FALSE(lock.TryEnter()); }).join();
  lock.Leave();
  std::thread([&] { EXPECT_FALSE(lock.TryEnter()); }).join();
  lock.Leave();
  std::thread([&] {
    EXPECT_TRUE(lock.TryEnter());
    lock.Leave();
  }).join();
}

}  // namespace
