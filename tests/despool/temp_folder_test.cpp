// The temp folder of a job start: the temp path without its trailing separator (the host's root
// stays "/"), the probe that proves files can be made there, the system folder in its place,
// and the fatal message box when there is neither.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "despool/job_environment_fixture.h"
#include "despool/job_lifecycle.h"
#include "despool/temp_folder.h"
#include "platform/ui.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// The names of a folder's files that look like the probe's ("1A2B.TMP").
std::set<std::string> ProbeNames(const std::string& folder) {
  static const std::regex probe("[0-9A-F]{4}\\.TMP");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (std::regex_match(name, probe)) names.insert(name);
  }
  return names;
}

class TempFolderTest : public test::JobEnvironmentTest {
 protected:
  void SetUp() override {
    JobEnvironmentTest::SetUp();
    plat::SetMessageBoxHook([this](std::string_view title, std::string_view text) {
      boxes_.emplace_back(title, text);
      return plat::Answer::Ok;
    });
  }
  void TearDown() override {
    plat::SetMessageBoxHook({});
    JobEnvironmentTest::TearDown();
  }

  std::vector<std::pair<std::string, std::string>> boxes_;
};

TEST_F(TempFolderTest, TheTempPathLosesOneTrailingSeparatorButNeverAllOfIt) {
  const std::string tooLong = "/" + std::string(259, 't');
  const std::pair<std::string, std::string> cases[] = {
      {"/var/tmp/", "/var/tmp"}, {"/var/tmp", "/var/tmp"}, {"/", "/"}, {"//", "/"},
      {tooLong, ""},  // does not fit with its separator: no temp path
  };
  for (const auto& [tmpdir, field] : cases) {
    test::ScopedEnvironment temp("TMPDIR", tmpdir.c_str());
    char out[plat::kMaxPath] = "#";
    ReadTempPath(out);
    EXPECT_EQ(out, field) << tmpdir;
  }
}

TEST_F(TempFolderTest, ATempFolderThatTakesNoFileGivesWayToTheSystemFolder) {
  const bool rootWritable = ::access("/", W_OK) == 0;
  struct Case {
    std::string tmpdir;
    std::string folder;
  };
  const Case cases[] = {
      {Scratch("temp"), Scratch("temp")},
      {Scratch("temp") + "/", Scratch("temp")},
      {Scratch("missing"), Scratch("system")},  // the system folder is taken untried
      {Scratch("printers.ini"), Scratch("system")},  // a file, not a folder
      {"/" + std::string(300, 't'), Scratch("system")},
      {"/", rootWritable ? "/" : Scratch("system")},  // the host's root stays usable
  };
  const std::set<std::string> probesInRoot = ProbeNames("/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    test::ScopedEnvironment temp("TMPDIR", c.tmpdir.c_str());
    job_ = std::make_unique<DespoolJob>();
    ASSERT_TRUE(FindTempFolder(*job_));
    EXPECT_EQ(job_->spoolFolder, c.folder);
    EXPECT_TRUE(fs::is_empty(Scratch("temp"))) << "the probe file is removed";
  }
  EXPECT_EQ(ProbeNames("/"), probesInRoot);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(TempFolderTest, NoFolderAtAllRefusesTheJobWithTheFatalMessageBox) {
  test::ScopedEnvironment temp("TMPDIR", Scratch("missing").c_str());
  const std::string tooLong = "/" + std::string(300, 's');
  test::ScopedEnvironment system("KVT_SYSTEM_FOLDER", tooLong.c_str());
  EXPECT_FALSE(FindTempFolder(*job_));
  EXPECT_STREQ(job_->spoolFolder, "");
  EXPECT_EQ(StartDoc(plat::kNoHandle, 0, 2), nullptr);
  const std::pair<std::string, std::string> fatal = {"ORVEL", "Fatal Error"};
  EXPECT_EQ(boxes_, (std::vector{fatal, fatal}));
}

}  // namespace
}  // namespace kvt
