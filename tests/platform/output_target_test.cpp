// The output target: a file shows under its name only when kept, and no partial output is left
// behind, visible or hidden, also when keeping fails or its writer is killed; hidden names of
// dead jobs are swept; a link of another user in a folder that others may write to is refused;
// a FIFO's reader may come after the job; a full FIFO is waited for without a write; the stall
// limit's text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/output_target.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using kvt_test::FileText;
using kvt_test::PutFile;
using kvt_test::ScratchFolder;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

bool Write(plat::Handle target, const std::string& bytes) {
  std::uint32_t done = 0;
  return plat::WriteFile(target, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done) &&
         done == bytes.size();
}

// Makes a file's last write a minute old, older than the sweep's grace.
void AgeByAMinute(const std::string& path) {
  const auto then = fs::last_write_time(path) - std::chrono::minutes(1);
  fs::last_write_time(path, then);
}

// The two ways a regular output is written: as an unnamed file, and (where the file system has
// none, made so here by refusing the unnamed open) under a hidden name.
enum class Kind { Unnamed, Hidden };
void PrintTo(Kind kind, std::ostream* out) { *out << (kind == Kind::Unnamed ? "Unnamed" : "Hidden"); }

class OutputTarget : public ::testing::TestWithParam<Kind> {
 protected:
  void TearDown() override { plat::testing::ClearFaults(); }

  plat::Handle Open(const std::string& path) {
    if (GetParam() == Kind::Hidden) {
      plat::testing::FailNextCall(plat::testing::Call::Open, plat::Error::NotSupported);
    }
    const plat::Handle target = plat::OpenOutputTarget(path.c_str());
    plat::testing::ClearFaults();
    EXPECT_NE(target, plat::kInvalidHandle) << plat::ErrorText(plat::LastError());
    return target;
  }

  ScratchFolder folder_;
};

TEST_P(OutputTarget, ShowsOnlyWhenKeptAndNeverUnderAVisibleNameMeanwhile) {
  PutFile(folder_.File("old.prn"), "old");
  const plat::Handle replacing = Open(folder_.File("old.prn"));
  const plat::Handle dropped = Open(folder_.File("new.prn"));
  ASSERT_TRUE(Write(replacing, "replaced"));
  ASSERT_TRUE(Write(dropped, "dropped"));

  // Mid-job: the old file as it was, and no new name that a user would take for output.
  EXPECT_EQ(FileText(folder_.File("old.prn")), "old");
  for (const std::string& name : Names(folder_.path())) {
    if (name == "old.prn") continue;
    EXPECT_EQ(name.front(), '.') << name << " shows a partial output";
    EXPECT_EQ(GetParam(), Kind::Hidden) << name << ": an unnamed file has no name until kept";
  }

  EXPECT_TRUE(plat::CloseOutputTarget(dropped, false));
  EXPECT_TRUE(plat::CloseOutputTarget(replacing, true));
  EXPECT_EQ(FileText(folder_.File("old.prn")), "replaced");
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"old.prn"});
  EXPECT_EQ(fs::status(folder_.File("old.prn")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Keeping that fails (here: a folder took the name meanwhile) is reported, and what the job
// wrote does not stay under any name.
TEST_P(OutputTarget, AFailedKeepIsReportedAndLeavesNothing) {
  const plat::Handle target = Open(folder_.File("out.prn"));
  ASSERT_TRUE(Write(target, "pages"));
  fs::create_directory(folder_.File("out.prn"));
  PutFile(folder_.File("out.prn/inside"), "x");

  EXPECT_FALSE(plat::CloseOutputTarget(target, true));
  EXPECT_NE(plat::LastError(), plat::Error::None);
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"out.prn"});
  EXPECT_TRUE(fs::is_directory(folder_.File("out.prn")));
}

// Hidden names whose job is gone (no lock held, older than the grace) go with the next open in
// their folder; a live job's, a young one and names of another pattern stay.
TEST_P(OutputTarget, HiddenNamesOfDeadJobsAreSwept) {
  const std::vector<std::string> dead = {".a.prn.kvt-Ab3dE9", ".x.kvt-000000"};
  const std::vector<std::string> kept = {".young.prn.kvt-QQQQQQ", ".b.prn.kvt-short",
                                         "c.prn.kvt-Ab3dE9", ".d.prn.kvt-Ab3dE9x"};
  for (const std::string& name : dead) PutFile(folder_.File(name), "partial");
  for (const std::string& name : kept) PutFile(folder_.File(name), "keep");
  for (const std::string& name : dead) AgeByAMinute(folder_.File(name));
  for (std::size_t i = 1; i < kept.size(); ++i) AgeByAMinute(folder_.File(kept[i]));

  // A live job in hidden-name mode, made to look old: its lock keeps its file.
  plat::testing::FailNextCall(plat::testing::Call::Open, plat::Error::NotSupported);
  const plat::Handle live = plat::OpenOutputTarget(folder_.File("live.prn").c_str());
  ASSERT_NE(live, plat::kInvalidHandle);
  std::string liveName;
  for (const std::string& name : Names(folder_.path())) {
    if (name.starts_with(".live.prn.kvt-")) liveName = name;
  }
  ASSERT_FALSE(liveName.empty());
  AgeByAMinute(folder_.File(liveName));

  const plat::Handle next = Open(folder_.File("next.prn"));
  for (const std::string& name : dead) EXPECT_FALSE(kvt_test::Exists(folder_.File(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(kvt_test::Exists(folder_.File(name))) << name;
  EXPECT_TRUE(kvt_test::Exists(folder_.File(liveName)));
  EXPECT_TRUE(plat::CloseOutputTarget(next, false));
  EXPECT_TRUE(plat::CloseOutputTarget(live, true));
  EXPECT_EQ(FileText(folder_.File("live.prn")), "");
}

// A writer killed in mid-job, as a server may be: its unnamed file goes with it; a hidden name
// stays only until the next open in its folder once the grace has passed.
TEST_P(OutputTarget, AKilledWriterLeavesNoPartialOutput) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(report[0]);
    if (GetParam() == Kind::Hidden) {
      plat::testing::FailNextCall(plat::testing::Call::Open, plat::Error::NotSupported);
    }
    const plat::Handle target = plat::OpenOutputTarget(folder_.File("out.prn").c_str());
    const char written = target != plat::kInvalidHandle && Write(target, "partial") ? 'y' : 'n';
    if (::write(report[1], &written, 1) == 1) {
      for (;;) ::pause();
    }
    ::_exit(1);
  }
  ::close(report[1]);
  char written = 'n';
  EXPECT_EQ(::read(report[0], &written, 1), 1);
  ::close(report[0]);
  ::kill(writer, SIGKILL);
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  ASSERT_EQ(written, 'y');

  const std::set<std::string> left = Names(folder_.path());
  if (GetParam() == Kind::Unnamed) {
    EXPECT_TRUE(left.empty()) << *left.begin();
    return;
  }
  ASSERT_EQ(left.size(), 1u);
  const std::string hidden = *left.begin();
  EXPECT_TRUE(hidden.starts_with(".out.prn.kvt-")) << hidden;
  AgeByAMinute(folder_.File(hidden));
  const plat::Handle next = Open(folder_.File("next.prn"));
  EXPECT_FALSE(kvt_test::Exists(folder_.File(hidden))) << "the dead writer's file stayed";
  EXPECT_TRUE(plat::CloseOutputTarget(next, false));
  EXPECT_TRUE(Names(folder_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputTarget, ::testing::Values(Kind::Unnamed, Kind::Hidden),
                         [](const auto& tested) {
                           return tested.param == Kind::Unnamed ? "Unnamed" : "Hidden";
                         });

// ---- Links ----

struct LinkCase {
  const char* name;
  fs::perms folderMode;  // of the folder that holds the link
  bool othersLink;       // the link belongs to another user (needs root)
  bool linkedFolder;     // the link names a folder on the way, not the file
  bool followed;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class OutputLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OutputLinks, AnotherUsersLinkInASharedFolderIsNeverFollowed) {
  const LinkCase& c = GetParam();
  if (c.othersLink && ::geteuid() != 0) {
    GTEST_SKIP() << "a link of another user needs root to make (lchown)";
  }
  const ScratchFolder scratch;
  const std::string victim = scratch.File("victim");
  fs::create_directory(victim);
  PutFile(victim + "/notes.txt", "notes");
  const std::string shared = scratch.File("shared");
  fs::create_directory(shared);
  fs::permissions(shared, c.folderMode);
  const std::string link = shared + (c.linkedFolder ? "/folder" : "/out.prn");
  fs::create_symlink(c.linkedFolder ? victim : victim + "/notes.txt", link);
  if (c.othersLink) {
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  }
  const std::string output = c.linkedFolder ? link + "/notes.txt" : link;

  const plat::Handle target = plat::OpenOutputTarget(output.c_str());
  if (!c.followed) {
    EXPECT_EQ(target, plat::kInvalidHandle);
    EXPECT_EQ(plat::LastError(), plat::Error::UntrustedLink);
    EXPECT_EQ(FileText(victim + "/notes.txt"), "notes");
    return;
  }
  ASSERT_NE(target, plat::kInvalidHandle) << plat::ErrorText(plat::LastError());
  ASSERT_TRUE(Write(target, "job"));
  EXPECT_TRUE(plat::CloseOutputTarget(target, true));
  EXPECT_EQ(FileText(victim + "/notes.txt"), "job") << "the file the link names is the output";
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays";
}

constexpr fs::perms kSticky = fs::perms::all | fs::perms::sticky_bit;
constexpr fs::perms kGroupWritable = fs::perms::owner_all | fs::perms::group_all;
constexpr fs::perms kPrivate = fs::perms::owner_all;

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLinks,
    ::testing::Values(LinkCase{"OwnLinkInStickyFolder", kSticky, false, false, true},
                      LinkCase{"OwnFolderLinkInStickyFolder", kSticky, false, true, true},
                      LinkCase{"OthersLinkInStickyFolder", kSticky, true, false, false},
                      LinkCase{"OthersLinkInGroupWritableFolder", kGroupWritable, true, false, false},
                      LinkCase{"OthersFolderLinkInStickyFolder", kSticky, true, true, false},
                      LinkCase{"OthersLinkInPrivateFolder", kPrivate, true, false, true}),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- FIFOs ----

// Whether a thread of this process watches the file `inode` for open events: a writer that
// found no reader and waits for one.
bool SomeoneWaitsForAReaderOf(ino_t inode) {
  char watch[48];
  std::snprintf(watch, sizeof watch, " ino:%lx ", static_cast<unsigned long>(inode));
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    const std::string info = FileText(entry.path().string());
    const std::size_t line = info.find("inotify wd:");
    if (line != std::string::npos && info.find(watch, line) != std::string::npos) return true;
  }
  return false;
}

// A reader blocked in its own open() sends no open event until a writer is there, so a writer
// that waits only for events would wait for ever.
TEST(OutputFifo, AReaderThatComesAfterTheJobIsFound) {
  const ScratchFolder scratch;
  const std::string fifo = scratch.File("printer.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat info {};
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);

  std::future<plat::Handle> writer =
      std::async(std::launch::async, [&fifo] { return plat::OpenOutputTarget(fifo.c_str()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!SomeoneWaitsForAReaderOf(info.st_ino)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never waited";
    std::this_thread::yield();
  }
  // A reader as `cat` is one: its open blocks until a writer comes.
  std::future<int> reader =
      std::async(std::launch::async, [&fifo] { return ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC); });
  const plat::Handle target = writer.get();
  if (target == plat::kInvalidHandle) {
    ADD_FAILURE() << "the reader was not found: " << plat::ErrorText(plat::LastError());
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets the reader go
    ::close(reader.get());
    return;
  }
  EXPECT_TRUE(Write(target, "page"));
  EXPECT_TRUE(plat::CloseOutputTarget(target, true));
  const int fd = reader.get();
  char got[8] = {};
  EXPECT_EQ(::read(fd, got, sizeof got), 4);
  EXPECT_EQ(std::string(got), "page");
  ::close(fd);
}

// What the output channel relies on to wait for room without holding the spool mutex.
TEST(OutputFifo, AFullFifoTakesNothingAtOnceAndIsWaitedForUntilThereIsRoom) {
  const ScratchFolder scratch;
  const std::string fifo = scratch.File("printer.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const plat::Handle target = plat::OpenOutputTarget(fifo.c_str());
  ASSERT_NE(target, plat::kInvalidHandle);

  const std::string block(1 << 20, 'x');  // more than any pipe holds by default
  std::uint32_t done = 0;
  const auto size = static_cast<std::uint32_t>(block.size());
  ASSERT_TRUE(plat::WriteOutputNow(target, block.data(), size, &done));
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, size) << "a full pipe ends the write, it is not waited for";
  ASSERT_TRUE(plat::WriteOutputNow(target, block.data(), size, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(plat::WaitForOutputRoom(target, 0));
  EXPECT_EQ(plat::LastError(), plat::Error::TimedOut);

  std::vector<char> drain(1 << 20);
  ASSERT_GT(::read(reader, drain.data(), drain.size()), 0);
  EXPECT_TRUE(plat::WaitForOutputRoom(target, 60000));
  EXPECT_TRUE(plat::CloseOutputTarget(target, true));
  ::close(reader);
}

// ---- The stall limit ----

TEST(StallLimit, TextGivesMillisecondsOrTheDefault) {
  const struct {
    const char* text;
    std::uint32_t ms;
  } cases[] = {
      {"1.5", 1500}, {"0.0001", 1}, {"60", 60000}, {"2", 2000}, {"90000", 86400000},
      {"0", 60000},  {"-1", 60000}, {"x", 60000},  {"", 60000}, {nullptr, 60000},
      {"1.5s", 60000}, {"nan", 60000}, {"inf", 60000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::ParseStallLimitMs(c.text), c.ms) << (c.text ? c.text : "(none)");
  }
}

}  // namespace
