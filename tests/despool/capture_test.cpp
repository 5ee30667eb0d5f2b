// Capture mode through the despooler's exported entries: the switch in the registry, the
// capture file byte for byte with its index, the failures that keep a piece, and a capture file
// path that must not be followed or replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/despooler_entries.h"
#include "despool/despool_job_fixture.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::BodyOptions;

// The registry key that holds the number KVCLUE, which selects the mode, and the text KVCLUEFILE,
// which gives the capture file's path.
constexpr const char* kClueKey = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";

class CaptureTest : public test::DespoolJobTest {
 protected:
  void SetUp() override {
    DespoolJobTest::SetUp();
    // The built despooler library is loaded from the binary folder, and each entry is found by its
    // exported name.
    library_ = plat::LoadModule(KVT_BIN_DIR "/kvtdespool.so");
    ASSERT_NE(library_, nullptr);
    DespoolerEntries& e = entries_;
    e.startDoc = Entry<DrvSplStartDocEntry>("DrvSplStartDoc");
    e.setDevmode = Entry<DrvSplSetDevmodeEntry>("DrvSplSetDevmode");
    e.startPage = Entry<DrvSplStartPageEntry>("DrvSplStartPage");
    e.endPage = Entry<DrvSplEndPageEntry>("DrvSplEndPage");
    e.endDoc = Entry<DrvSplEndDocEntry>("DrvSplEndDoc");
    e.close = Entry<DrvSplCloseEntry>("DrvSplClose");
    // The write entry is bound on its own, outside the DespoolerEntries set.
    writePrinter_ = Entry<DrvSplWritePrinterEntry>("DrvSplWritePrinter");
  }
  void TearDown() override {
    // SetUp can stop at its ASSERT before the library is loaded, so TearDown unloads only a loaded
    // library.
    if (library_ != nullptr) plat::UnloadModule(library_);
    DespoolJobTest::TearDown();
  }

  template <typename Type>
  Type Entry(const char* name) {
    return reinterpret_cast<Type>(plat::FindEntry(library_, name));
  }

  // Sets the switch; a null file leaves "KVCLUEFILE" out.
  void SetSwitch(std::uint32_t clue, const char* file) {
    const plat::Handle key = plat::CreateKey(kClueKey, nullptr, plat::kKeyNonVolatile,
                                             plat::kKeyAllAccess);
    ASSERT_NE(key, plat::kNoHandle);
    EXPECT_TRUE(plat::WriteNumber(key, "KVCLUE", clue));
    if (file != nullptr) {
      EXPECT_TRUE(plat::WriteText(key, "KVCLUEFILE", file));
    } else {
      // The path is deleted so that a path from an earlier call cannot linger into a case meant to
      // have none.
      plat::DeleteValue(key, "KVCLUEFILE");
    }
    plat::CloseKey(key);
  }
  std::optional<std::uint32_t> Clue() {
    const plat::Handle key = plat::OpenKey(kClueKey, plat::kKeyRead);
    std::uint32_t clue = 0;
    // A missing key and a value that cannot be read as a number both give nullopt, which is how a
    // text or absent switch shows.
    const bool read = key != plat::kNoHandle && plat::ReadNumber(key, "KVCLUE", &clue);
    if (key != plat::kNoHandle) plat::CloseKey(key);
    return read ? std::optional(clue) : std::nullopt;
  }

  // Starts a job through the library's own start entry and turns the opaque result back into the
  // job type.
  DespoolJob* Start() { return static_cast<DespoolJob*>(entries_.startDoc(0, 3, 1)); }
  std::string CapturePath() const { return Root() + "/job.cap"; }
  std::string Contents(const std::string& path) const {
    return test::ReadHostFile(path).value_or("<none>");
  }

  plat::Module library_ = nullptr;
  DespoolerEntries entries_;  // the library's own, as the replay server binds them
  DrvSplWritePrinterEntry writePrinter_ = nullptr;
};

TEST_F(CaptureTest, CapturedJobIsCopiedInCallOrderAndItsPiecesAreGone) {
  // A capture file and index left by an earlier capture must be replaced, not appended to.
  Write("job.cap", "an older capture, replaced");
  Write("job.cap.index", "kvt capture index 1\npage 26\n");
  SetSwitch(1, CapturePath().c_str());
  DespoolJob* job = Start();
  ASSERT_NE(job, nullptr);
  // The switch value 1 is set back to 0 by the start itself, so only this job captures.
  EXPECT_EQ(Clue(), 0u) << "taken back at once";
  EXPECT_TRUE(job->HasFlag(JobFlag::Capture));

  WriteSettings("S1", {});
  WritePage("P1", "first page's data");
  WritePage("P2", std::string(5000, 'b'));
  const std::string settings = Contents(HostPath("S1"));
  const std::string page1 = Contents(HostPath("P1"));
  const std::string page2 = Contents(HostPath("P2"));
  // Only the low byte of 0x111 is kept: 0x11 is 17, which reappears in the index.
  EXPECT_EQ(entries_.setDevmode(job, SpoolPath("S1").c_str(), 0x111), 1u) << "only the low byte counts";
  EXPECT_EQ(entries_.startPage(job, SpoolPath("P1").c_str()), 1u);
  std::uint32_t taken = 0;
  EXPECT_EQ(writePrinter_(job, "raw", 3, &taken), 1u);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(entries_.endPage(job), 1u);
  EXPECT_EQ(entries_.startPage(job, SpoolPath("P2").c_str()), 1u);
  EXPECT_EQ(entries_.endPage(job), 1u);
  entries_.endDoc(job);
  entries_.close(job);

  // The capture is a 4-byte little-endian code, then the settings piece from byte 16 on, then each
  // page piece from byte 372 on, with raw writes placed between them in call order.
  const std::string expected = std::string("\x11\0\0\0", 4) + settings.substr(16) +
                               page1.substr(372) + "raw" + page2.substr(372);
  // The settings piece is 1220 bytes, so 1204 are copied; "first page's data" is 17 bytes.
  EXPECT_EQ(expected.size(), 4 + (1220 - 16) + 17 + 3 + 5000u);
  EXPECT_EQ(Contents(CapturePath()), expected);
  // Each index line records one call. "settings 17 1208" holds the code and the 4 + 1204 bytes
  // written, and each page or write line holds its payload length.
  EXPECT_EQ(Contents(CapturePath() + ".index"),
            "kvt capture index 1\nsettings 17 1208\npage 17\nwrite 3\npage 5000\n");
  // Every spool piece the capture copied has been removed from the spool folder.
  EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());

  // The next job is a normal one: its settings are applied and kept for its pages.
  job = Start();
  ASSERT_NE(job, nullptr);
  // The switch is 0 by now, so the second job gets no flag.
  EXPECT_EQ(job->flags.load(), 0u);
  WriteSettings("S2", {});
  EXPECT_EQ(entries_.setDevmode(job, SpoolPath("S2").c_str(), 17), 1u);
  // Outside capture the settings piece stays in place and the job keeps its path for its pages.
  EXPECT_STREQ(job->settingsPath, SpoolPath("S2").c_str());
  entries_.close(job);
}

TEST_F(CaptureTest, SwitchValuesGiveTheirMode) {
  struct Case {
    const char* label;
    plat::ValueType type;
    std::uint32_t value;
    std::uint32_t flags;
    std::optional<std::uint32_t> after;
  };
  const Case cases[] = {
      {"capture", plat::ValueType::Number, 1, JobFlag::Capture, 0u},
      {"keep files, while it stays 2", plat::ValueType::Number, 2, JobFlag::KeepFiles, 2u},
      {"another number", plat::ValueType::Number, 3, 0, 3u},
      {"a text is no switch", plat::ValueType::Text, 0, 0, std::nullopt},
      {"no value", plat::ValueType::None, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const plat::Handle key = plat::CreateKey(kClueKey, nullptr, plat::kKeyNonVolatile,
                                             plat::kKeyAllAccess);
    ASSERT_NE(key, plat::kNoHandle);
    // The value is deleted first so that no earlier case's value or type carries over.
    plat::DeleteValue(key, "KVCLUE");
    if (c.type == plat::ValueType::Number) plat::WriteNumber(key, "KVCLUE", c.value);
    if (c.type == plat::ValueType::Text) plat::WriteText(key, "KVCLUE", "1");
    // A capture path is always present, so that case 1 can create its file and start.
    plat::WriteText(key, "KVCLUEFILE", CapturePath().c_str());
    plat::CloseKey(key);
    DespoolJob* job = Start();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->flags.load(), c.flags);
    EXPECT_EQ(Clue(), c.after);
    entries_.close(job);
  }
}

// The switch is read and taken back in one step: of jobs that start together, one captures.
TEST_F(CaptureTest, OfJobsStartingTogetherOneCaptures) {
  SetSwitch(1, CapturePath().c_str());
  constexpr int kJobs = 6;
  std::vector<DespoolJob*> jobs(kJobs, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    // Each thread counts itself in and spins until all six are running, so that the six Start
    // calls overlap as closely as they can.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kJobs) std::this_thread::yield();
      jobs[i] = Start();
    });
  }
  for (std::thread& thread : threads) thread.join();
  int captured = 0;
  for (DespoolJob* job : jobs) {
    ASSERT_NE(job, nullptr);
    captured += job->HasFlag(JobFlag::Capture) ? 1 : 0;
    entries_.close(job);
  }
  // Exactly one start saw the 1 before it was set back to 0.
  EXPECT_EQ(captured, 1);
  EXPECT_EQ(Clue(), 0u);
}

// A piece the capture cannot take stays where it is, with notice 504: a page piece of exactly
// its header, and every piece of a capture without a capture file.
TEST_F(CaptureTest, FailedCaptureRaisesItsNoticeAndKeepsThePiece) {
  SetSwitch(1, CapturePath().c_str());
  DespoolJob* job = Start();
  ASSERT_NE(job, nullptr);
  WriteSettings("S1", {});
  ASSERT_EQ(entries_.setDevmode(job, SpoolPath("S1").c_str(), 17), 1u);
  WritePage("P1", "");
  // The page piece holds nothing past its header, so startPage returns 0 and the piece is kept.
  EXPECT_EQ(entries_.startPage(job, SpoolPath("P1").c_str()), 0u);
  EXPECT_EQ(driver_->Notices(1), std::vector<int>{504});
  EXPECT_TRUE(Exists("P1"));
  entries_.close(job);
  // The failed page gets no index line.
  EXPECT_EQ(Contents(CapturePath() + ".index").find("page"), std::string::npos);

  // The switch still asks for capture, but there is no KVCLUEFILE, so each piece of that job
  // fails.
  SetSwitch(1, nullptr);
  job = Start();
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(job->HasFlag(JobFlag::Capture));
  WriteSettings("S2", {});
  EXPECT_EQ(entries_.setDevmode(job, SpoolPath("S2").c_str(), 17), 0u);
  // taken starts at 7 to prove that the failing write sets it to 0 rather than leaving it.
  std::uint32_t taken = 7;
  EXPECT_EQ(writePrinter_(job, "raw", 3, &taken), 0u);
  EXPECT_EQ(taken, 0u);
  // Two 504 notices arrive, one from setDevmode and one from the write.
  EXPECT_EQ(driver_->Notices(2), (std::vector<int>{504, 504}));
  EXPECT_TRUE(Exists("S2"));
  entries_.close(job);
}

// The capture file's path comes from the registry: a start whose capture file (or its index)
// cannot be created, or may not be, fails, and leaves what has the name as it was.
TEST_F(CaptureTest, CaptureFileThatCannotBeCreatedFailsTheStart) {
  Write("target", "someone's file");
  fs::create_symlink(Root() + "/target", Root() + "/link.cap");
  Write("index-linked.cap", "");
  fs::create_symlink(Root() + "/target", Root() + "/index-linked.cap.index");
  fs::create_directory(Root() + "/folder.cap");
  const std::string kIndex = "kvt capture index 1\npage 8\n";
  Write("mine.txt", "my notes");
  Write("lone.cap.index", "my notes");
  Write("theirs.cap", "their job");
  Write("theirs.cap.index", kIndex);
  // Only root can give theirs.cap to another owner, so that case runs only as root.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown((Root() + "/theirs.cap").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"an unrelated file of one's own, without an index", Root() + "/mine.txt"},
      {"a name whose index is no capture index", Root() + "/lone.cap"},
      {"a symbolic link", Root() + "/link.cap"},
      {"its index a symbolic link", Root() + "/index-linked.cap"},
      {"a folder", Root() + "/folder.cap"},
      {"a missing folder", Root() + "/none/job.cap"},
      {"longer than 259 characters", Root() + "/" + std::string(300, 'x')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetSwitch(1, c.path.c_str());
    // Every refused start still sets the switch back to 0.
    EXPECT_EQ(Start(), nullptr);
    EXPECT_EQ(Clue(), 0u);
  }
  if (asRoot) {
    SCOPED_TRACE("another user's file, though an index says it is a capture");
    SetSwitch(1, (Root() + "/theirs.cap").c_str());
    EXPECT_EQ(Start(), nullptr);
  }
  // The link target, the unrelated file, the foreign index and the other owner's capture are all
  // unchanged.
  EXPECT_EQ(Contents(Root() + "/target"), "someone's file");
  EXPECT_EQ(Contents(Root() + "/mine.txt"), "my notes");
  EXPECT_EQ(Contents(Root() + "/lone.cap.index"), "my notes");
  EXPECT_EQ(Contents(Root() + "/theirs.cap"), "their job");
  // The index beside lone.cap is refused before lone.cap is created.
  EXPECT_FALSE(fs::exists(Root() + "/lone.cap"));
}

// Whatever the umask, a new capture and its index can be read by their user alone: they hold
// a whole job.
TEST_F(CaptureTest, CaptureFilesAreTheUsersAlone) {
  // A mask of 0 would keep every mode bit the open asks for, and 0377 would remove even the
  // owner's write bit. Either way both files must end at exactly 0600.
  for (const mode_t mask : {mode_t{0}, mode_t{0377}}) {
    SCOPED_TRACE(mask);
    // Both files are removed so that each pass creates them under its own mask.
    fs::remove(CapturePath());
    fs::remove(CapturePath() + ".index");
    // The mask is changed only around Start and restored before any assertion can end the pass.
    const mode_t previous = ::umask(mask);
    SetSwitch(1, CapturePath().c_str());
    DespoolJob* job = Start();
    ::umask(previous);
    ASSERT_NE(job, nullptr);
    entries_.close(job);
    for (const std::string& path : {CapturePath(), CapturePath() + ".index"}) {
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
      // The mask 07777 also includes the setuid, setgid and sticky bits, so those must be clear as
      // well.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
  }
}

}  // namespace
}  // namespace kvt
