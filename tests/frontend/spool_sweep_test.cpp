// The sweep of a spool folder: it takes the leftovers of every kind that kvt makes there, but
// nothing while a live job holds the folder in use, by whatever name the job reached it.
#include "frontend/spool_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "bridge/scratch_space.h"

namespace {

namespace fs = std::filesystem;

// Every kind of file kvt makes in a spool folder, and a file of the user's own.
const std::set<std::string> kLeftovers = {"KVP1A2B.TMP", "KVR0001.TMP", "KVC00FF.TMP",
                                          "KVOBEEF.TMP", "DSP4321.TMP"};
const std::string kUsersOwn = "notes.txt";

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(Spool());
    fs::permissions(Spool(), fs::perms::owner_all);
    fs::create_directory_symlink(scratch_.Folder(), scratch_.Path("alias"));
    fs::create_directory(scratch_.Path("other"));
  }

  std::string Spool() const { return scratch_.Path("spool"); }

  // The files, a minute old (a fresh one may be a job's that is taking its hold); the FIFO of
  // `--output -` is a FIFO.
  void Leave(const std::set<std::string>& names) const {
    for (const std::string& name : names) {
      const std::string path = Spool() + "/" + name;
      if (name.starts_with("KVO")) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        kvt::test::WriteBytes(path, std::vector<unsigned char>(64, 1));
      }
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    }
  }

  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Spool())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  kvt::test::ScratchSpace scratch_;
};

// A live job holds the folder from before its first file there (its record not named yet), by
// the name it was given; the sweep reaches the folder by its own name.
TEST_F(Sweep, LeavesAFolderThatALiveJobHoldsByAnyNameAndTakesTheDeadJobsFiles) {
  const struct {
    const char* what;
    const char* held;  // the name under which a live job holds a folder; null: none
    bool swept;
  } cases[] = {
      {"no live job", nullptr, true},
      {"a live job of the folder", "spool", false},
      {"a live job of the folder through a symbolic link", "alias/spool", false},
      {"a live job of another folder", "other", true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<kvt::frontend::SpoolFolderUse> live;
    if (c.held != nullptr) {
      live = std::make_unique<kvt::frontend::SpoolFolderUse>(scratch_.Path(c.held));
    }
    Leave(kLeftovers);
    Leave({kUsersOwn});
    const int removed = kvt::frontend::SweepSpoolFolder(Spool());
    EXPECT_EQ(removed, c.swept ? static_cast<int>(kLeftovers.size()) : 0) << c.what;
    EXPECT_EQ(Left(), c.swept ? std::set<std::string>{kUsersOwn} : [] {
      std::set<std::string> all = kLeftovers;
      all.insert(kUsersOwn);
      return all;
    }()) << c.what;
    live.reset();
    for (const auto& entry : fs::directory_iterator(Spool())) fs::remove(entry.path());
  }
}

// The first job to hold a folder that nobody uses sweeps it; a fresh file is kept, since it
// may be a job's that made it just before taking its hold.
TEST_F(Sweep, TheFirstHoldSweepsButKeepsFreshFiles) {
  Leave({"KVP0001.TMP"});
  kvt::test::WriteBytes(Spool() + "/KVP0002.TMP", {});
  {
    const kvt::frontend::SpoolFolderUse first(Spool());
    EXPECT_EQ(first.Swept(), 1);
    Leave({"KVP0003.TMP"});
    const kvt::frontend::SpoolFolderUse second(Spool() + "/");
    EXPECT_EQ(second.Swept(), 0) << "the first job holds the folder";
  }
  EXPECT_EQ(Left(), (std::set<std::string>{"KVP0002.TMP", "KVP0003.TMP"}));
}

}  // namespace
