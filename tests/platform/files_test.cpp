// Files: dispositions, access, reading and writing with injected faults, share modes within
// one process and between processes, deletion, and unique temporary names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"
#include "scratch_folder.h"

namespace {

using plat::Disposition;
using plat::Error;
using plat::Handle;
using plat::kInvalidHandle;

constexpr std::uint32_t kRead = plat::kGenericRead;
constexpr std::uint32_t kWrite = plat::kGenericWrite;
// These shorthands are access masks; an access of 0 (as used below) opens a handle that can
// neither read nor write.
constexpr std::uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;
// This value shares reading, writing and deletion with every other handle on the same file.
constexpr std::uint32_t kShareAll = plat::kShareRead | plat::kShareWrite | plat::kShareDelete;

// The fixture notes the count of open handles at SetUp and requires the same count at TearDown, so
// any test that leaks a handle fails.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { handlesBefore_ = plat::OpenHandleCount(); }
  void TearDown() override {
    // Faults are cleared before the handle check so that a fault a test left armed cannot affect
    // the next test.
    plat::testing::ClearFaults();
    EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_) << "a handle was left open";
  }

  // Put writes the bytes to a file in the scratch folder and returns its path, which lets case
  // tables create files inline.
  std::string Put(const char* name, std::string_view bytes) {
    std::string path = scratch_.File(name);
    kvt_test::PutFile(path, bytes);
    return path;
  }

  kvt_test::ScratchFolder scratch_;

 private:
  std::uint32_t handlesBefore_ = 0;
};

std::uint64_t SizeOf(Handle file) {
  std::uint64_t size = 0;
  // If FileSize fails, the expectation is recorded and 0 is returned.
  EXPECT_TRUE(plat::FileSize(file, &size));
  return size;
}

TEST_F(FilesTest, Dispositions) {
  struct Case {
    Disposition disposition;
    bool exists;
    Error error;  // None: the open succeeds
    const char* contentAfter;  // null: no file afterwards
  };
  // An empty contentAfter means the file ends up empty (either created or truncated), while "old"
  // means the existing contents were kept.
  const Case cases[] = {
      {Disposition::CreateNew, false, Error::None, ""},
      {Disposition::CreateNew, true, Error::AlreadyExists, "old"},
      {Disposition::CreateAlways, false, Error::None, ""},
      {Disposition::CreateAlways, true, Error::None, ""},
      {Disposition::OpenExisting, false, Error::NotFound, nullptr},
      {Disposition::OpenExisting, true, Error::None, "old"},
      {Disposition::OpenAlways, false, Error::None, ""},
      {Disposition::OpenAlways, true, Error::None, "old"},
      {Disposition::TruncateExisting, false, Error::NotFound, nullptr},
      {Disposition::TruncateExisting, true, Error::None, ""},
  };
  for (const Case& c : cases) {
    const std::string path = scratch_.File("f.bin");
    // The file is removed each round so "missing" cases really start with no file; "existing"
    // cases write "old" afresh.
    std::filesystem::remove(path);
    if (c.exists) kvt_test::PutFile(path, "old");
    // The label shows the disposition's enum value plus whether the file existed, to identify the
    // failing row.
    const std::string label = std::to_string(static_cast<int>(c.disposition)) + (c.exists ? " existing" : " missing");
    plat::SetLastError(Error::None);
    // A share of 0 is enough here because this is the only handle on the file.
    Handle file = plat::OpenFile(path.c_str(), kReadWrite, 0, c.disposition);
    if (c.error == Error::None) {
      ASSERT_NE(file, kInvalidHandle) << label << ": " << plat::ErrorText(plat::LastError());
      EXPECT_TRUE(plat::CloseHandle(file));
    } else {
      EXPECT_EQ(file, kInvalidHandle) << label;
      EXPECT_EQ(plat::LastError(), c.error) << label;
    }
    // A refused open must not create a file; for example, OpenExisting on a missing file leaves
    // nothing behind.
    EXPECT_EQ(kvt_test::Exists(path), c.contentAfter != nullptr) << label;
    if (c.contentAfter) {
      EXPECT_EQ(kvt_test::FileText(path), c.contentAfter) << label;
    }
  }
}

TEST_F(FilesTest, OpenFailuresNameTheirCause) {
  const std::string folder = scratch_.File("sub");
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path;
    std::uint32_t access;
    Disposition disposition;
    Error error;
  };
  // A missing parent gives PathNotFound rather than NotFound, and a folder gives AccessDenied.
  // TruncateExisting with read-only access is AccessDenied, and so is an unmapped drive letter,
  // which is PathNotFound.
  const Case cases[] = {
      {scratch_.File("missing/f.bin"), kRead, Disposition::OpenExisting, Error::PathNotFound},
      {scratch_.File("missing/f.bin"), kReadWrite, Disposition::CreateAlways, Error::PathNotFound},
      {folder, kRead, Disposition::OpenExisting, Error::AccessDenied},
      {folder, kReadWrite, Disposition::OpenExisting, Error::AccessDenied},
      {Put("f.bin", "x"), kRead, Disposition::TruncateExisting, Error::AccessDenied},
      {"Q:\\unmapped\\f.bin", kRead, Disposition::OpenExisting, Error::PathNotFound},
  };
  for (const Case& c : cases) {
    plat::SetLastError(Error::None);
    EXPECT_EQ(plat::OpenFile(c.path.c_str(), c.access, kShareAll, c.disposition), kInvalidHandle)
        << c.path;
    EXPECT_EQ(plat::LastError(), c.error) << c.path;
  }
  // The refused TruncateExisting with read access did not cut "f.bin".
  EXPECT_EQ(kvt_test::FileText(scratch_.File("f.bin")), "x");
}

TEST_F(FilesTest, ReadWriteSeekAndCut) {
  const std::string path = scratch_.File("rw.bin");
  Handle file = plat::OpenFile(path.c_str(), kReadWrite, 0, Disposition::CreateNew);
  ASSERT_NE(file, kInvalidHandle);
  std::uint32_t done = 0;
  ASSERT_TRUE(plat::WriteFile(file, "hello world", 11, &done));
  EXPECT_EQ(done, 11u);

  // Starting at 99 shows that SeekFile really writes the new position.
  std::uint64_t position = 99;
  // Seeking -5 from the end of the 11-byte file gives position 6, where "world" starts.
  ASSERT_TRUE(plat::SeekFile(file, -5, plat::SeekFrom::End, &position));
  EXPECT_EQ(position, 6u);
  char buffer[16] = {};
  // The buffer holds 16 bytes but only 5 remain, so done reports 5.
  ASSERT_TRUE(plat::ReadFile(file, buffer, sizeof buffer, &done));
  EXPECT_EQ(std::string(buffer, done), "world");
  ASSERT_TRUE(plat::ReadFile(file, buffer, sizeof buffer, &done));  // at the end: 0, no error
  EXPECT_EQ(done, 0u);

  // Seeking to 5 and then setting the end cuts the file to "hello".
  ASSERT_TRUE(plat::SeekFile(file, 5, plat::SeekFrom::Begin, nullptr));
  ASSERT_TRUE(plat::SetEndOfFile(file));
  EXPECT_EQ(SizeOf(file), 5u);
  // Moving 3 past the current offset of 5 reaches 8, which lies past the end of the 5-byte file.
  ASSERT_TRUE(plat::SeekFile(file, 3, plat::SeekFrom::Current, &position));
  EXPECT_EQ(position, 8u);
  ASSERT_TRUE(plat::SetEndOfFile(file));  // extends, with zeros
  EXPECT_EQ(SizeOf(file), 8u);
  // A move to 8 - 100 would be a negative position, so it is refused with InvalidArgument.
  EXPECT_FALSE(plat::SeekFile(file, -100, plat::SeekFrom::Current, nullptr));
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  ASSERT_TRUE(plat::CloseHandle(file));
  // The final contents are "hello" followed by the three zero bytes added by extending.
  EXPECT_EQ(kvt_test::FileText(path), std::string("hello\0\0\0", 8));
}

TEST_F(FilesTest, HandlesAllowOnlyTheirAccess) {
  const std::string path = Put("a.bin", "abc");
  Handle reader = plat::OpenFile(path.c_str(), kRead, kShareAll, Disposition::OpenExisting);
  Handle writer = plat::OpenFile(path.c_str(), kWrite, kShareAll, Disposition::OpenExisting);
  // An access-0 handle with no sharing still opens alongside the others, and it can query the size
  // but not read.
  Handle query = plat::OpenFile(path.c_str(), 0, 0, Disposition::OpenExisting);
  ASSERT_NE(reader, kInvalidHandle);
  ASSERT_NE(writer, kInvalidHandle);
  ASSERT_NE(query, kInvalidHandle);
  char byte;
  // done starts at 7 to show that a refused write resets it to 0.
  std::uint32_t done = 7;
  EXPECT_FALSE(plat::WriteFile(reader, "x", 1, &done));
  EXPECT_EQ(plat::LastError(), Error::AccessDenied);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(plat::SetEndOfFile(reader));
  EXPECT_FALSE(plat::ReadFile(writer, &byte, 1, &done));
  EXPECT_EQ(plat::LastError(), Error::AccessDenied);
  EXPECT_FALSE(plat::ReadFile(query, &byte, 1, &done));
  EXPECT_EQ(SizeOf(query), 3u);
  // The writer is still at offset 0, so it replaces 'a'; the reader, also at offset 0, then sees
  // 'X' because both handles share one file.
  EXPECT_TRUE(plat::WriteFile(writer, "X", 1, &done));
  EXPECT_TRUE(plat::ReadFile(reader, &byte, 1, &done));
  EXPECT_EQ(byte, 'X');
  for (Handle h : {reader, writer, query}) EXPECT_TRUE(plat::CloseHandle(h));
  // After CloseHandle the same handle value is rejected with InvalidHandle.
  EXPECT_FALSE(plat::ReadFile(reader, &byte, 1, &done));
  EXPECT_EQ(plat::LastError(), Error::InvalidHandle);
}

TEST_F(FilesTest, WritesCompleteShortWritesAndReportPartialCounts) {
  const std::string path = scratch_.File("w.bin");
  Handle file = plat::OpenFile(path.c_str(), kReadWrite, 0, Disposition::CreateAlways);
  ASSERT_NE(file, kInvalidHandle);
  std::uint32_t done = 0;

  // The first write is cut to 3 bytes and then interrupted; WriteFile must keep going until all 10
  // bytes are written and still report success.
  plat::testing::ShortenNextWrite(3);
  plat::testing::InterruptNextCall(plat::testing::Call::Write, 2);
  ASSERT_TRUE(plat::WriteFile(file, "0123456789", 10, &done));
  EXPECT_EQ(done, 10u);

  // Here 4 bytes are written and then the write fails with DiskFull; the call fails but still
  // reports the 4 bytes that reached the file.
  plat::testing::ShortenNextWrite(4);
  plat::testing::FailNextCall(plat::testing::Call::Write, Error::DiskFull, 2);
  EXPECT_FALSE(plat::WriteFile(file, "abcdefghij", 10, &done));
  EXPECT_EQ(plat::LastError(), Error::DiskFull);
  EXPECT_EQ(done, 4u);

  // One interrupted read is retried, and the read returns the 10 + 4 bytes the two writes left in
  // the file.
  plat::testing::InterruptNextCall(plat::testing::Call::Read);
  char buffer[32];
  ASSERT_TRUE(plat::SeekFile(file, 0, plat::SeekFrom::Begin, nullptr));
  ASSERT_TRUE(plat::ReadFile(file, buffer, sizeof buffer, &done));
  EXPECT_EQ(std::string(buffer, done), "0123456789abcd");

  // Injected failures of read and truncate pass their error straight through to the caller.
  plat::testing::FailNextCall(plat::testing::Call::Read, Error::Io);
  EXPECT_FALSE(plat::ReadFile(file, buffer, sizeof buffer, &done));
  EXPECT_EQ(plat::LastError(), Error::Io);
  plat::testing::FailNextCall(plat::testing::Call::Truncate, Error::DiskFull);
  EXPECT_FALSE(plat::SetEndOfFile(file));
  EXPECT_EQ(plat::LastError(), Error::DiskFull);
  EXPECT_TRUE(plat::CloseHandle(file));
}

TEST_F(FilesTest, FailedOpenLeavesNoFileItMadeAndLosesNoData) {
  // A file that the open created is removed again when the open fails after creating it.
  const std::string fresh = scratch_.File("fresh.bin");
  // The fault hits the lock step after the file was created, so the open must remove the file it
  // made.
  plat::testing::FailNextCall(plat::testing::Call::Lock, Error::NoMemory);
  EXPECT_EQ(plat::OpenFile(fresh.c_str(), kReadWrite, 0, Disposition::CreateAlways), kInvalidHandle);
  EXPECT_EQ(plat::LastError(), Error::NoMemory);
  EXPECT_FALSE(kvt_test::Exists(fresh));

  // An existing file keeps its data when it cannot be truncated.
  const std::string existing = Put("old.bin", "keep me");
  // CreateAlways on an existing file fails on the truncate step and leaves "keep me" intact.
  plat::testing::FailNextCall(plat::testing::Call::Truncate, Error::Io);
  EXPECT_EQ(plat::OpenFile(existing.c_str(), kReadWrite, 0, Disposition::CreateAlways), kInvalidHandle);
  EXPECT_EQ(plat::LastError(), Error::Io);
  EXPECT_EQ(kvt_test::FileText(existing), "keep me");

  // An injected open failure is reported with its own error, while an interrupted open is retried
  // and succeeds.
  plat::testing::FailNextCall(plat::testing::Call::Open, Error::AccessDenied);
  EXPECT_EQ(plat::OpenFile(existing.c_str(), kRead, 0, Disposition::OpenExisting), kInvalidHandle);
  EXPECT_EQ(plat::LastError(), Error::AccessDenied);
  plat::testing::InterruptNextCall(plat::testing::Call::Open);
  Handle file = plat::OpenFile(existing.c_str(), kRead, 0, Disposition::OpenExisting);
  EXPECT_NE(file, kInvalidHandle);
  EXPECT_TRUE(plat::CloseHandle(file));
}

// ---- Share modes ----

TEST_F(FilesTest, ShareModeMatrix) {
  // For the second open to succeed, each side must share every access the other asks for, and an
  // access-0 open takes part in neither check.
  constexpr std::uint32_t R = plat::kShareRead, W = plat::kShareWrite, D = plat::kShareDelete;
  struct Case {
    std::uint32_t firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  };
  // Example, row 4: the first open writes and shares R|W, while the second reads but shares only
  // R, so it refuses the first's write and fails.
  const Case cases[] = {
      {kRead, R, kRead, R, true},
      {kRead, 0, kRead, R | W, false},             // the first shares nothing
      {kRead, R, kReadWrite, R | W, false},        // the first does not share writing
      {kWrite, R | W, kRead, R, false},            // the second does not share the first's write
      {kRead, R | W, kRead, 0, false},             // the second does not share the first's read
      {kReadWrite, R | W, kRead, R | W, true},
      {kRead, R | W, kWrite, R | W, true},
      {kWrite, W, kWrite, W, true},
      {0, 0, kReadWrite, 0, true},                 // an access-0 open takes no part
      {kReadWrite, 0, 0, 0, true},
      {plat::kDeleteAccess, R | W | D, kRead, R | W, false},  // the second refuses delete sharing
      {plat::kDeleteAccess, R | W | D, kRead, R | W | D, true},
  };
  const std::string path = Put("shared.bin", "data");
  int row = 0;
  for (const Case& c : cases) {
    ++row;
    // Every earlier row closed its handles, so the first open always gets in.
    Handle first = plat::OpenFile(path.c_str(), c.firstAccess, c.firstShare, Disposition::OpenExisting);
    ASSERT_NE(first, kInvalidHandle) << "row " << row;
    // The error is cleared so that a refusal can be checked as SharingViolation caused by this
    // open.
    plat::SetLastError(Error::None);
    Handle second = plat::OpenFile(path.c_str(), c.secondAccess, c.secondShare, Disposition::OpenExisting);
    EXPECT_EQ(second != kInvalidHandle, c.secondOpens) << "row " << row;
    if (second != kInvalidHandle) {
      EXPECT_TRUE(plat::CloseHandle(second));
    } else {
      EXPECT_EQ(plat::LastError(), Error::SharingViolation) << "row " << row;
    }
    EXPECT_TRUE(plat::CloseHandle(first));
    // With the first closed, the second always gets in.
    second = plat::OpenFile(path.c_str(), c.secondAccess, c.secondShare, Disposition::OpenExisting);
    // With the first handle gone, the second open's own access and share can no longer conflict
    // with anything.
    EXPECT_NE(second, kInvalidHandle) << "row " << row;
    EXPECT_TRUE(plat::CloseHandle(second));
  }
}

TEST_F(FilesTest, CreateAlwaysOnAFileInUseFailsWithoutTruncating) {
  const std::string path = Put("busy.bin", "precious");
  // The holder shares only reading, so any open that asks to write is refused before any
  // truncation.
  Handle holder = plat::OpenFile(path.c_str(), kRead, plat::kShareRead, Disposition::OpenExisting);
  ASSERT_NE(holder, kInvalidHandle);
  for (Disposition disposition : {Disposition::CreateAlways, Disposition::TruncateExisting}) {
    EXPECT_EQ(plat::OpenFile(path.c_str(), kReadWrite, kShareAll, disposition), kInvalidHandle);
    EXPECT_EQ(plat::LastError(), Error::SharingViolation);
  }
  // Neither disposition cut the file while it was in use.
  EXPECT_EQ(kvt_test::FileText(path), "precious");
  EXPECT_TRUE(plat::CloseHandle(holder));
}

TEST_F(FilesTest, DeleteRespectsDeleteSharing) {
  const std::string path = Put("victim.bin", "v");
  // This handle shares reading and writing but not deletion, so DeleteFile is refused.
  Handle noDelete = plat::OpenFile(path.c_str(), kRead, plat::kShareRead | plat::kShareWrite, Disposition::OpenExisting);
  ASSERT_NE(noDelete, kInvalidHandle);
  EXPECT_FALSE(plat::DeleteFile(path.c_str()));
  EXPECT_EQ(plat::LastError(), Error::SharingViolation);
  EXPECT_TRUE(kvt_test::Exists(path));
  EXPECT_TRUE(plat::CloseHandle(noDelete));

  // kShareAll includes delete sharing, so the name can be removed while the handle stays open.
  Handle sharesDelete = plat::OpenFile(path.c_str(), kRead, kShareAll, Disposition::OpenExisting);
  ASSERT_NE(sharesDelete, kInvalidHandle);
  EXPECT_TRUE(plat::DeleteFile(path.c_str()));
  EXPECT_FALSE(kvt_test::Exists(path));
  char byte = 0;
  std::uint32_t done = 0;
  EXPECT_TRUE(plat::ReadFile(sharesDelete, &byte, 1, &done));  // the holder keeps its data
  // The handle still reads the original byte after its name is gone.
  EXPECT_EQ(byte, 'v');
  EXPECT_TRUE(plat::CloseHandle(sharesDelete));

  struct Case {
    std::string path;
    Error error;
  };
  std::filesystem::create_directory(scratch_.File("folder"));
  // The deleted path now gives NotFound, a missing parent gives PathNotFound, and a folder gives
  // AccessDenied because DeleteFile does not remove folders.
  const Case failures[] = {
      {path, Error::NotFound},
      {scratch_.File("missing/x"), Error::PathNotFound},
      {scratch_.File("folder"), Error::AccessDenied},
  };
  for (const Case& c : failures) {
    EXPECT_FALSE(plat::DeleteFile(c.path.c_str())) << c.path;
    EXPECT_EQ(plat::LastError(), c.error) << c.path;
  }
}

// The child of each death test is a forked process: it sees the parent's opens only through
// the share-mode locks, as any other process would.
TEST_F(FilesTest, ShareModesHoldBetweenProcesses) {
  const std::string path = Put("held.bin", "x");
  const char* name = path.c_str();
  // The parent holds the file with no sharing, so every open or delete in a child must fail.
  Handle held = plat::OpenFile(name, kRead, plat::kShareNone, Disposition::OpenExisting);
  ASSERT_NE(held, kInvalidHandle);
  // The child exits with 0 when it opened, 2 on a sharing violation and 1 on any other error;
  // std::_Exit skips exit handlers in the forked child.
  auto childOpen = [name](std::uint32_t share) {
    Handle file = plat::OpenFile(name, kRead, share, Disposition::OpenExisting);
    if (file != kInvalidHandle) std::_Exit(0);
    std::_Exit(plat::LastError() == Error::SharingViolation ? 2 : 1);
  };
  EXPECT_EXIT(childOpen(kShareAll), ::testing::ExitedWithCode(2), "");
  // The child tries to delete the file and exits with 2 only when the deletion is refused for
  // sharing.
  EXPECT_EXIT(std::_Exit(!plat::DeleteFile(name) && plat::LastError() == Error::SharingViolation ? 2 : 1),
              ::testing::ExitedWithCode(2), "");
  EXPECT_TRUE(plat::CloseHandle(held));
  // Once the parent has closed the file, the child's open succeeds.
  EXPECT_EXIT(childOpen(kShareAll), ::testing::ExitedWithCode(0), "");

  // An open that refuses to share reading fails while another process reads the file.
  held = plat::OpenFile(name, kRead, kShareAll, Disposition::OpenExisting);
  ASSERT_NE(held, kInvalidHandle);
  // Now the parent reads while sharing everything, so a child that asks to share nothing is
  // refused.
  EXPECT_EXIT(childOpen(plat::kShareNone), ::testing::ExitedWithCode(2), "");
  EXPECT_TRUE(plat::CloseHandle(held));
}

TEST_F(FilesTest, AProcessThatDiesHoldingAFileLeavesNoLockBehind) {
  const std::string path = Put("orphan.bin", "x");
  const char* name = path.c_str();
  // The child opens the file with no sharing and then aborts without closing it; the lock must
  // disappear with the process.
  EXPECT_EXIT(
      {
        Handle file = plat::OpenFile(name, kReadWrite, plat::kShareNone, Disposition::OpenExisting);
        if (file == kInvalidHandle) std::_Exit(1);
        std::abort();  // dies with the file open
      },
      ::testing::KilledBySignal(SIGABRT), "");
  Handle file = plat::OpenFile(name, kReadWrite, plat::kShareNone, Disposition::OpenExisting);
  EXPECT_NE(file, kInvalidHandle) << plat::ErrorText(plat::LastError());
  EXPECT_TRUE(plat::CloseHandle(file));
  // The file is free enough to delete as well as open.
  EXPECT_TRUE(plat::DeleteFile(name));
}

// A process started by another thread is a forked copy until it execs, holding every
// descriptor of the caller; a file closed in that window must be free to open and delete.
TEST_F(FilesTest, AClosedFileIsFreeWhileAForkedCopyStillHoldsItsDescriptor) {
  const std::string path = Put("forked.bin", "x");
  const char* name = path.c_str();
  Handle file = plat::OpenFile(name, kReadWrite, plat::kShareNone, Disposition::OpenExisting);
  ASSERT_NE(file, kInvalidHandle);
  // The child blocks reading this pipe, which keeps its copies of the parent's descriptors,
  // including the file's, alive for the whole check.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::close(release[1]);
    char byte;
    static_cast<void>(::read(release[0], &byte, 1));  // holds the descriptors until told
    std::_Exit(0);
  }
  // The parent closes the file while the forked copy still holds a duplicate of the descriptor,
  // then requires an exclusive reopen and a delete to succeed.
  EXPECT_TRUE(plat::CloseHandle(file));
  Handle again = plat::OpenFile(name, kReadWrite, plat::kShareNone, Disposition::OpenExisting);
  EXPECT_NE(again, kInvalidHandle) << plat::ErrorText(plat::LastError());
  if (again != kInvalidHandle) {
    EXPECT_TRUE(plat::CloseHandle(again));
  }
  EXPECT_TRUE(plat::DeleteFile(name)) << plat::ErrorText(plat::LastError());
  ::close(release[1]);
  ::close(release[0]);
  int status = 0;
  // The child is reaped after the release, so no zombie outlives the test.
  EXPECT_EQ(::waitpid(copy, &status, 0), copy);
}

// ---- Folders and times ----

TEST_F(FilesTest, FoldersExistenceAndTimes) {
  const std::string folder = scratch_.File("made");
  EXPECT_FALSE(plat::FolderExists(folder.c_str()));
  EXPECT_TRUE(plat::CreateFolder(folder.c_str()));
  // A second CreateFolder on the same path fails with AlreadyExists, and one under a missing
  // parent fails with PathNotFound.
  EXPECT_FALSE(plat::CreateFolder(folder.c_str()));
  EXPECT_EQ(plat::LastError(), Error::AlreadyExists);
  EXPECT_FALSE(plat::CreateFolder(scratch_.File("no/such").c_str()));
  EXPECT_EQ(plat::LastError(), Error::PathNotFound);
  EXPECT_TRUE(plat::FolderExists(folder.c_str()));
  // FileExists is false for a folder, and FolderExists (below) is false for a file.
  EXPECT_FALSE(plat::FileExists(folder.c_str()));

  const std::string file = Put("made/t.bin", "t");
  // The path joined with a backslash still finds the file, so backslash separators are accepted.
  EXPECT_TRUE(plat::FileExists((folder + "\\t.bin").c_str()));
  EXPECT_FALSE(plat::FolderExists(file.c_str()));
  // The write time is set 48 hours back; the expected value is that time converted to the system
  // clock and cut to whole seconds since the epoch.
  const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(file, stamp);
  std::int64_t seconds = 0;
  ASSERT_TRUE(plat::FileLastWriteTime(file.c_str(), &seconds));
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(stamp).time_since_epoch()).count();
  EXPECT_EQ(seconds, expected);
  // A missing file fails with NotFound.
  EXPECT_FALSE(plat::FileLastWriteTime(scratch_.File("gone").c_str(), &seconds));
  EXPECT_EQ(plat::LastError(), Error::NotFound);
}

TEST_F(FilesTest, LocalFilesAreNotOnTheNetwork) {
  const std::string file = Put("local.bin", "l");
  EXPECT_FALSE(plat::IsOnNetworkFileSystem(file.c_str()));
  // An empty name gives the scratch folder itself, which is also not on the network.
  EXPECT_FALSE(plat::IsOnNetworkFileSystem(scratch_.File("").c_str()));
  EXPECT_FALSE(plat::IsOnNetworkFileSystem(scratch_.File("gone").c_str()));
  // A missing path gives false and leaves NotFound as the last error.
  EXPECT_EQ(plat::LastError(), Error::NotFound);
}

// A folder for one user's own files: made 0700 whatever the umask, accepted only when it is a
// real folder of this user that nobody else may write to.
TEST_F(FilesTest, PrivateFolders) {
  namespace fs = std::filesystem;
  using plat::PrivateFolder;
  const std::string own = scratch_.File("own");
  // A umask of 0277 would strip every bit except owner read, yet the folder comes out as 0700; the
  // saved mask is restored at once.
  const mode_t savedMask = ::umask(0277);
  EXPECT_EQ(plat::MakePrivateFolder(own.c_str()), PrivateFolder::Ready);
  ::umask(savedMask);
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  // An existing private folder named with a trailing slash is accepted as Ready.
  EXPECT_EQ(plat::MakePrivateFolder((own + "/").c_str()), PrivateFolder::Ready) << "existing";

  // The helper creates a folder and sets exactly the given permissions on it.
  auto folderWith = [&](const char* name, fs::perms perms) {
    const std::string path = scratch_.File(name);
    fs::create_directory(path);
    fs::permissions(path, perms);
    return path;
  };
  fs::create_directory_symlink(own, scratch_.File("link"));
  struct Case {
    std::string path;
    PrivateFolder expected;
  };
  // Read and search access for others is still Ready, but write access for group or others is
  // OpenToOthers. A link is refused even with a trailing slash, a regular file is NotAFolder, and
  // a missing parent is Failed.
  const Case cases[] = {
      {folderWith("readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                  fs::perms::others_exec),
       PrivateFolder::Ready},
      {folderWith("group", fs::perms::owner_all | fs::perms::group_all), PrivateFolder::OpenToOthers},
      {folderWith("others", fs::perms::owner_all | fs::perms::others_write),
       PrivateFolder::OpenToOthers},
      {scratch_.File("link"), PrivateFolder::SymbolicLink},
      {scratch_.File("link") + "/", PrivateFolder::SymbolicLink},  // never followed
      {Put("file", "x"), PrivateFolder::NotAFolder},
      {scratch_.File("no/such"), PrivateFolder::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::MakePrivateFolder(c.path.c_str()), c.expected) << c.path;
  }
  // The last case, the missing parent, left PathNotFound.
  EXPECT_EQ(plat::LastError(), Error::PathNotFound);
  // Only root can hand a folder to another user, so the OtherOwner case runs only then.
  if (::geteuid() == 0) {
    const std::string foreign = folderWith("foreign", fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(plat::MakePrivateFolder(foreign.c_str()), PrivateFolder::OtherOwner);
  }
}

// A file created anew at a path from outside: made, or cut when it is this user's regular file;
// a symbolic link, something other than a regular file, another user's file or a file in use
// is refused with what has the name left exactly as it was.
TEST_F(FilesTest, OwnedFilesAreCreatedOrCutAndNothingElse) {
  namespace fs = std::filesystem;
  const std::string target = Put("target", "keep me");
  fs::create_symlink(target, scratch_.File("link"));
  // The dangling link must not cause "nowhere" to be created, which is checked at the end.
  fs::create_symlink(scratch_.File("nowhere"), scratch_.File("dangling"));
  fs::create_directory(scratch_.File("folder"));
  // A FIFO at the name must be refused rather than opened.
  ASSERT_EQ(::mkfifo(scratch_.File("fifo").c_str(), 0600), 0);
  const std::string foreign = Put("foreign", "not yours");
  // Without root, the chown is impossible, so the foreign file stays this user's and its case is
  // added only for root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const std::string inUse = Put("in-use", "busy");
  // The holder shares only reading, so a write open of "in-use" is a sharing violation.
  const Handle holder = plat::OpenFile(inUse.c_str(), kRead, plat::kShareRead,
                                       Disposition::OpenExisting);
  ASSERT_NE(holder, kInvalidHandle);

  struct Case {
    std::string path;
    Error refusal;  // Error::None: created or cut
  };
  std::vector<Case> cases = {
      {scratch_.File("new"), Error::None},
      {Put("own", "old content"), Error::None},
      {scratch_.File("link"), Error::AccessDenied},
      {scratch_.File("dangling"), Error::AccessDenied},
      {scratch_.File("folder"), Error::AccessDenied},
      {scratch_.File("fifo"), Error::AccessDenied},
      {inUse, Error::SharingViolation},
      {scratch_.File("no/such"), Error::PathNotFound},
  };
  if (::geteuid() == 0) cases.push_back({foreign, Error::AccessDenied});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // symlink_status does not follow links, so a dangling link counts as an existing name.
    const bool existed = fs::exists(fs::symlink_status(c.path));
    // Only regular files have contents to compare after a refusal; links, folders and FIFOs record
    // an empty string, and their comparison is skipped.
    const std::string before = existed && fs::is_regular_file(fs::symlink_status(c.path))
                                   ? kvt_test::FileText(c.path)
                                   : "";
    const Handle file = plat::CreateOwnedFile(c.path.c_str(), kWrite, plat::kShareNone);
    if (c.refusal == Error::None) {
      ASSERT_NE(file, kInvalidHandle);
      // Both the new file and the cut one start empty; "own" had "old content" before.
      EXPECT_EQ(SizeOf(file), 0u);
      std::uint32_t done = 0;
      EXPECT_TRUE(plat::WriteFile(file, "new", 3, &done));
      plat::CloseHandle(file);
      EXPECT_EQ(kvt_test::FileText(c.path), "new");
      // Whether created or cut, the file ends with owner read and write only.
      EXPECT_EQ(fs::status(c.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      continue;
    }
    EXPECT_EQ(file, kInvalidHandle);
    EXPECT_EQ(plat::LastError(), c.refusal);
    // A refusal leaves the name exactly as it was; a missing name stays missing and a dangling
    // link stays dangling.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), existed) << "nothing made";
    if (!before.empty()) {
      EXPECT_EQ(kvt_test::FileText(c.path), before);
    }
  }
  // The link's target keeps its contents, so the link was not followed for writing.
  EXPECT_EQ(kvt_test::FileText(target), "keep me");
  EXPECT_FALSE(fs::exists(scratch_.File("nowhere")));
  plat::CloseHandle(holder);
}

// A file found in a folder that others may write to: only a regular file of this user opens,
// and the open never waits on a pipe.
TEST_F(FilesTest, OwnedOpensTakeOnlyRegularFilesOfThisUser) {
  namespace fs = std::filesystem;
  const std::string own = Put("own", "mine");
  fs::create_symlink(own, scratch_.File("link"));
  fs::create_directory(scratch_.File("folder"));
  ASSERT_EQ(::mkfifo(scratch_.File("fifo").c_str(), 0600), 0);
  // A link to a FIFO is also refused, so the open never reaches the pipe and never waits on it.
  fs::create_symlink(scratch_.File("fifo"), scratch_.File("fifo-link"));
  const std::string foreign = Put("foreign", "not yours");
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    Error refusal;  // Error::None: opened
  };
  std::vector<Case> cases = {
      {own, Error::None},
      {scratch_.File("link"), Error::AccessDenied},
      {scratch_.File("folder"), Error::AccessDenied},
      {scratch_.File("fifo"), Error::AccessDenied},
      {scratch_.File("fifo-link"), Error::AccessDenied},
      {scratch_.File("missing"), Error::NotFound},
  };
  if (asRoot) cases.push_back({foreign, Error::AccessDenied});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The handle is held with no sharing, so the second open below must be refused.
    const Handle file = plat::OpenOwnedFile(c.path.c_str(), kRead, plat::kShareNone);
    if (c.refusal != Error::None) {
      EXPECT_EQ(file, kInvalidHandle);
      EXPECT_EQ(plat::LastError(), c.refusal);
      continue;
    }
    ASSERT_NE(file, kInvalidHandle);
    // Four bytes fit "mine" exactly.
    char text[4];
    std::uint32_t done = 0;
    EXPECT_TRUE(plat::ReadFile(file, text, sizeof text, &done));
    EXPECT_EQ(std::string(text, done), "mine");
    std::int64_t opened = 0;
    std::int64_t named = 0;
    // The write time read through the handle matches the one read by path, so the same file was
    // opened.
    EXPECT_TRUE(plat::OpenFileLastWriteTime(file, &opened));
    EXPECT_TRUE(plat::FileLastWriteTime(c.path.c_str(), &named));
    EXPECT_EQ(opened, named);
    // Held without sharing, it keeps others out as any open does.
    EXPECT_EQ(plat::OpenOwnedFile(c.path.c_str(), kRead, plat::kShareRead), kInvalidHandle);
    // The refusal is reported as SharingViolation, just as a plain open would report it.
    EXPECT_EQ(plat::LastError(), Error::SharingViolation);
    plat::CloseHandle(file);
  }
}

// ---- Temporary names ----

// True when `name` is `prefix`, four upper-case hexadecimal digits and ".TMP"; *number gets them.
bool HasTempForm(const std::string& name, const std::string& prefix, std::uint32_t* number) {
  // The length must be the prefix plus four digits plus ".TMP"; for example, "DSP0A1F.TMP" is 3 +
  // 8 = 11 characters.
  if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(prefix.size() + 4, 4, ".TMP") != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix.size(), 4);
  // Lower-case digits are rejected, so only upper-case hexadecimal passes.
  if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  *number = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
  return true;
}

TEST_F(FilesTest, TempNamesHaveTheirFormAndAreCreatedEmpty) {
  struct Case {
    const char* prefix;
    const char* kept;
  };
  // A prefix is kept to at most three characters, so "KVAlonger" becomes "KVA"; shorter prefixes,
  // including an empty one, stay as they are.
  const Case cases[] = {{"DSP", "DSP"}, {"KVAlonger", "KVA"}, {"~K", "~K"}, {"", ""}};
  for (const Case& c : cases) {
    char out[plat::kMaxPath];
    // Passing number 0 makes GetTempFileName pick a free number and create the file.
    std::uint32_t number = plat::GetTempFileName(scratch_.path().c_str(), c.prefix, 0, out, sizeof out);
    ASSERT_NE(number, 0u) << c.prefix;
    // The number has to fit the four hexadecimal digits of the name.
    ASSERT_LE(number, 0xFFFFu);
    const std::string path = out;
    // A POSIX folder is joined with '/', and the name must sit directly inside it.
    ASSERT_EQ(path.rfind(scratch_.path() + "/", 0), 0u) << path;
    const std::string name = path.substr(scratch_.path().size() + 1);
    std::uint32_t digits = 0;
    EXPECT_TRUE(HasTempForm(name, c.kept, &digits)) << name;
    EXPECT_EQ(digits, number) << name;
    // The chosen name exists as an empty file.
    EXPECT_TRUE(kvt_test::Exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
}

TEST_F(FilesTest, PrivateTempFilesAreTheUsersAloneWhateverTheUmask) {
  namespace fs = std::filesystem;
  // With a mask of 0 nothing is taken away and with 0377 even owner write would be, yet both must
  // end with exactly 0600.
  for (const mode_t mask : {mode_t{0}, mode_t{0377}}) {
    SCOPED_TRACE(mask);
    char path[260];
    const mode_t previous = ::umask(mask);
    const std::uint32_t number =
        plat::GetPrivateTempFileName(scratch_.path().c_str(), "KVA", path, sizeof path);
    ::umask(previous);
    ASSERT_NE(number, 0u);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(FilesTest, TempNamesJoinInTheFolderStyle) {
  // Drive T maps to the scratch folder, so "T:\\" paths reach it.
  plat::SetDriveFolder('T', scratch_.path());
  struct Case {
    const char* folder;
    const char* path;
  };
  // The name keeps the low 16 bits as four digits (0x12345 gives "2345") and the prefix "ABCD" is
  // cut to "ABC". The separator follows the folder's style, a trailing separator is not doubled,
  // and a bare "T:" gets a backslash.
  const Case cases[] = {
      {"/x/y", "/x/y/ABC2345.TMP"},
      {"/x/y/", "/x/y/ABC2345.TMP"},
      {"T:\\spool", "T:\\spool\\ABC2345.TMP"},
      {"T:\\spool\\", "T:\\spool\\ABC2345.TMP"},
      {"T:", "T:\\ABC2345.TMP"},
      {"rel\\dir", "rel\\dir\\ABC2345.TMP"},
  };
  for (const Case& c : cases) {
    char out[plat::kMaxPath];
    // A given number only builds the name: nothing is created, the folder is not consulted.
    EXPECT_EQ(plat::GetTempFileName(c.folder, "ABCD", 0x12345, out, sizeof out), 0x12345u);
    EXPECT_STREQ(out, c.path);
  }

  // A name made in a system-style folder opens through OpenFile.
  std::filesystem::create_directory(scratch_.File("spool"));
  char out[plat::kMaxPath];
  // With number 0 the folder is consulted through the T mapping, and the name keeps the backslash
  // style.
  ASSERT_NE(plat::GetTempFileName("T:\\spool", "DSP", 0, out, sizeof out), 0u);
  EXPECT_EQ(std::string(out).rfind("T:\\spool\\DSP", 0), 0u) << out;
  Handle file = plat::OpenFile(out, kReadWrite, 0, Disposition::CreateAlways, plat::kAttributeTemporary);
  ASSERT_NE(file, kInvalidHandle);
  EXPECT_TRUE(plat::CloseHandle(file));
  EXPECT_TRUE(plat::DeleteFile(out));
  // The mapping is cleared so later tests do not see drive T.
  plat::SetDriveFolder('T', "");
}

TEST_F(FilesTest, TempNamesSkipTakenNumbersAndWrap) {
  Put("ABC0100.TMP", "taken");
  Put("ABC0101.TMP", "taken");
  char out[plat::kMaxPath];
  // The walk starts at 0x100; 0x100 and 0x101 are taken, so the first free number is 0x102.
  plat::testing::SetNextTempNumber(0x100);
  EXPECT_EQ(plat::GetTempFileName(scratch_.path().c_str(), "ABC", 0, out, sizeof out), 0x102u);
  EXPECT_EQ(std::string(out), scratch_.File("ABC0102.TMP"));
  // Skipping a taken number leaves that file untouched.
  EXPECT_EQ(kvt_test::FileText(scratch_.File("ABC0100.TMP")), "taken");

  Put("ABCFFFF.TMP", "taken");
  // Starting at the taken 0xFFFF, the walk wraps and the result is 1, not 0.
  plat::testing::SetNextTempNumber(0xFFFF);
  EXPECT_EQ(plat::GetTempFileName(scratch_.path().c_str(), "ABC", 0, out, sizeof out), 1u);
  EXPECT_EQ(std::string(out), scratch_.File("ABC0001.TMP"));
}

TEST_F(FilesTest, TempNameFailures) {
  char out[plat::kMaxPath] = "unchanged";
  // Every one of the 65535 numbers taken: the walk ends and says so.
  plat::testing::FailNextCall(plat::testing::Call::Open, Error::AlreadyExists, 1, 0xFFFF);
  EXPECT_EQ(plat::GetTempFileName(scratch_.path().c_str(), "ABC", 0, out, sizeof out), 0u);
  EXPECT_EQ(plat::LastError(), Error::AlreadyExists);
  plat::testing::ClearFaults();

  // A missing folder, a regular file given as the folder and an unmapped drive all give
  // PathNotFound.
  EXPECT_EQ(plat::GetTempFileName(scratch_.File("missing").c_str(), "ABC", 0, out, sizeof out), 0u);
  EXPECT_EQ(plat::LastError(), Error::PathNotFound);
  const std::string file = Put("plain", "");
  EXPECT_EQ(plat::GetTempFileName(file.c_str(), "ABC", 0, out, sizeof out), 0u);
  EXPECT_EQ(plat::LastError(), Error::PathNotFound);
  EXPECT_EQ(plat::GetTempFileName("Q:\\", "ABC", 0, out, sizeof out), 0u);
  EXPECT_EQ(plat::LastError(), Error::PathNotFound);

  // The buffer needs room for the folder, a separator, the 3-character prefix, 8 characters of
  // "XXXX.TMP" and the terminating NUL.
  const std::size_t fits = scratch_.path().size() + 1 + 3 + 8 + 1;
  // One byte short gives BufferTooSmall and leaves out unchanged.
  EXPECT_EQ(plat::GetTempFileName(scratch_.path().c_str(), "ABC", 0, out, static_cast<std::uint32_t>(fits - 1)), 0u);
  EXPECT_EQ(plat::LastError(), Error::BufferTooSmall);
  EXPECT_STREQ(out, "unchanged");
  // A prefix containing '/' is refused with InvalidArgument.
  EXPECT_EQ(plat::GetTempFileName(scratch_.path().c_str(), "a/b", 0, out, sizeof out), 0u);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  // Nothing was left behind by the failures.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch_.path()), {}), 1);
  // A buffer of exactly the needed size is enough.
  EXPECT_NE(plat::GetTempFileName(scratch_.path().c_str(), "ABC", 0, out, static_cast<std::uint32_t>(fits)), 0u);
}

TEST_F(FilesTest, TempNamesFromManyThreadsAreDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char out[plat::kMaxPath];
        // A failed call records no name, so any failure shows up as a shortfall in the count.
        if (plat::GetTempFileName(scratch_.path().c_str(), "THR", 0, out, sizeof out) != 0) {
          names[t].push_back(out);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : names) distinct.insert(list.begin(), list.end());
  // All 4 × 250 = 1000 names are distinct even though they were picked concurrently.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Every name was created as a file, so the folder holds exactly 1000 entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch_.path()), {}),
            kThreads * kPerThread);
}

}  // namespace
