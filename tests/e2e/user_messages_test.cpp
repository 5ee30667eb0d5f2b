// The lines that tell a user what is wrong with their own setup and what to do, through the real
// programs: kvtq that cannot read its object folder, a capture file that is refused, a printer
// file and a state folder that others could change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "frontend/processes.h"

namespace {

namespace fs = std::filesystem;
using kvt::test::Child;
using kvt::test::ScopedEnvironment;

const std::string kBin = KVT_BIN_DIR;

// Each test gets a scratch folder, the environment variables below that point kvt into it, the
// folders and a printer file there, and a settings file made by kvtsubmit; each test then loosens
// one thing and checks the one line that results.
class UserMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();
    // Mode 0700 so the folders pass kvt's checks; a test loosens one to see the refusal.
    for (const char* folder : {"run", "system", "state"}) {
      fs::create_directories(File(folder));
      fs::permissions(File(folder), fs::perms::owner_all, fs::perm_options::replace);
    }
    // File("") ends in "/", so Port names the scratch folder itself.
    std::ofstream(File("printers.ini")) << "[Office]\nPort=" << File("") << "\n";
    // 0644 leaves the printer file readable and writable by its owner alone, so it is accepted
    // until a test changes its mode.
    fs::permissions(File("printers.ini"), fs::perms(0644));
    for (const char* page : {"page1", "page2"}) std::ofstream(File(page)) << page << "\n";
    // Runs after the environment members below are set up, so the settings are made with the
    // scratch folders.
    ASSERT_EQ(Run({kBin + "/kvtsubmit", "--make-settings", File("settings"), "--ini",
                   kBin + "/driver.ini"}),
              0);
  }
  // Stops the servers the kvtsubmit runs left behind.
  void TearDown() override { kvt::test::KillServerChildren(); }

  std::string File(const std::string& name) const { return scratch_.Path() + "/" + name; }

  // Runs a program; its exit status, with its error output in said_.
  int Run(const std::vector<std::string>& command) {
    // command must not be empty: its first element is the program, the rest its arguments.
    Child child(command[0], {command.begin() + 1, command.end()});
    const int status = child.Wait().value_or(-1);
    said_ = child.ErrorOutput();
    return status;
  }
  // `output` chooses where the job goes, as {"-o", file} or {"-p", "Office"}.
  int Print(const std::vector<std::string>& output) {
    std::vector<std::string> command = {kBin + "/kvtsubmit", "-q", "--raw-pages"};
    command.insert(command.end(), output.begin(), output.end());
    command.insert(command.end(), {File("settings"), File("page1"), File("page2")});
    return Run(command);
  }
  // Expects one line on the error output that holds each of `parts`.
  void ExpectLine(const std::vector<std::string>& parts) const {
    EXPECT_EQ(said_.find('\n'), said_.size() - 1) << "one line: " << said_;
    for (const std::string& part : parts) EXPECT_NE(said_.find(part), std::string::npos) << said_;
  }

  // Declared before the environment members, whose initializers call File; members are built in
  // declaration order, so scratch_ must exist first.
  kvt::test::TempFolder scratch_;
  ScopedEnvironment objects_{"KVT_OBJECT_DIR", File("objects").c_str()};
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", File("run").c_str()};
  ScopedEnvironment system_{"KVT_SYSTEM_FOLDER", File("system").c_str()};
  ScopedEnvironment state_{"XDG_STATE_HOME", File("state").c_str()};
  ScopedEnvironment registry_{"KVT_REGISTRY", File("registry.db").c_str()};
  ScopedEnvironment printers_{"KVT_PRINTERS", File("printers.ini").c_str()};
  std::string said_;
};

TEST_F(UserMessages, KvtqSaysWhyItCannotReadItsObjectFolderRatherThanNoJobs) {
  fs::create_directories(File("objects"));
  // Mode 0777 opens the object folder to others, so kvtq must refuse rather than report no jobs.
  fs::permissions(File("objects"), fs::perms(0777));
  EXPECT_EQ(Run({kBin + "/kvtq"}), 1);
  ExpectLine({"kvtq: cannot read the running jobs: the object folder " + File("objects") +
                  " is open to others (mode 0777); run chmod 700 " + File("objects")});
}

TEST_F(UserMessages, ARefusedCaptureFileIsNamed) {
  const std::string key = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";
  // The capture file is a symbolic link to page1.
  fs::create_symlink(File("page1"), File("job.cap"));
  ASSERT_EQ(Run({kBin + "/kvtreg", "set", key, "KVCLUEFILE", "sz", File("job.cap")}), 0);
  ASSERT_EQ(Run({kBin + "/kvtreg", "set", key, "KVCLUE", "dword", "1"}), 0);
  // The capture switch set above sends the job's capture to job.cap, and the refused link makes
  // the run fail.
  EXPECT_EQ(Print({"-o", File("out.prn")}), 1);
  ExpectLine({"the capture file " + File("job.cap") + " was not replaced: a symbolic link",
              "name another file: kvtreg set"});
  // The link still points at page1, so it was left in place.
  EXPECT_EQ(fs::read_symlink(File("job.cap")), File("page1"));
}

TEST_F(UserMessages, APrinterFileOthersMayWriteIsNamedWithTheFix) {
  // Mode 0666 lets others write the printer file, so kvt must not read it.
  fs::permissions(File("printers.ini"), fs::perms(0666));
  EXPECT_EQ(Print({"-p", "Office"}), 1);
  ExpectLine({"the printer file " + File("printers.ini") +
                  " may be written by other users (mode 0666), so kvt does not read it; ",
              "chmod go-w " + File("printers.ini")});
}

TEST_F(UserMessages, AStateFolderOpenToOthersIsNamedWithTheFix) {
  fs::create_directories(File("state/kvt"));
  // Mode 0755 leaves the state folder open to others.
  fs::permissions(File("state/kvt"), fs::perms(0755));
  EXPECT_EQ(Print({"-p", "Office"}), 1);
  ExpectLine({"the state folder " + File("state/kvt") + " is open to others (mode 0755); run "
              "chmod 700 " + File("state/kvt")});
}

}  // namespace
