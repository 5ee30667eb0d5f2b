// The installed system: `cmake --install` of this build into a staging folder (DESTDIR), then a
// job printed to a file with the installed kvtsubmit alone (no --ini: it finds the installed
// sample driver), through the installed server, despooler and modules, and listed with the
// installed kvtdecode. Nothing of the build folder may be used on the way. (Installed files
// search the absolute lib/kvt of the prefix; the staged tree is found through LD_LIBRARY_PATH.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frontend/processes.h"
#include "modules/kvtdecode/sha256.h"

namespace {

namespace fs = std::filesystem;
using kvt::test::Child;

constexpr std::size_t kPageHeaderSize = 372;
constexpr std::size_t kSettingsIniPathOffset = 72;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets environment variables for the test and gives the old values back at its end.
class Environment {
 public:
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class InstalledSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();  // the server the installed kvtsubmit starts becomes ours
    root_ = fs::temp_directory_path() / ("kvt-install-" + std::to_string(std::random_device{}()));
    for (const char* folder : {"stage", "objects", "spool", "work"}) {
      fs::create_directories(root_ / folder);
      fs::permissions(root_ / folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  }
  void TearDown() override {
    kvt::test::KillServerChildren();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path Prefix() const { return root_ / "stage/usr/local"; }

  fs::path root_;
};

TEST_F(InstalledSystem, PrintsAJobToAFileWithTheInstalledProgramsAlone) {
  Environment environment;
  environment.Set("DESTDIR", (root_ / "stage").string());
  {
    Child install(KVT_CMAKE, {"--install", KVT_BUILD_DIR, "--prefix", "/usr/local"});
    ASSERT_EQ(install.Wait(), 0) << install.ErrorOutput();
  }
  environment.Set("DESTDIR", std::nullopt);
  for (const char* file : {"bin/kvtsubmit", "bin/kvtreplay", "bin/kvcreplay.exe", "bin/kvtreg",
                           "bin/kvtdecode", "lib/kvt/libkvtplatform.so", "lib/kvt/kvtdespool.so",
                           "lib/kvt/kvtout.so", "lib/kvt/kvcbridge.so", "lib/kvt/kvtmsg",
                           "share/kvt/driver/driver.ini", "include/kvt/job_details.h",
                           "include/kvt/output_channel.h"}) {
    EXPECT_TRUE(fs::exists(Prefix() / file)) << file;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "stage/var/lib/kvt")) << "the system folder";

  // Only the installed programs on the search path; a private object namespace and system
  // folder, so that no server or setting of the machine is met.
  const fs::path bin = Prefix() / "bin";
  environment.Set("PATH", bin.string() + ":/usr/bin:/bin");
  environment.Set("KVT_OBJECT_DIR", (root_ / "objects").string());
  environment.Set("KVT_SYSTEM_FOLDER", (root_ / "stage/var/lib/kvt").string());
  environment.Set("XDG_STATE_HOME", (root_ / "work/state").string());
  // Installed files find their libraries in /usr/local/lib/kvt by its absolute path; staged,
  // they are found there through the library path instead.
  environment.Set("LD_LIBRARY_PATH", (Prefix() / "lib/kvt").string());
  environment.Set("DISPLAY", std::nullopt);
  environment.Set("WAYLAND_DISPLAY", std::nullopt);

  const fs::path work = root_ / "work";
  Child make((bin / "kvtsubmit").string(), {"--make-settings", (work / "settings").string()});
  ASSERT_EQ(make.Wait(), 0) << make.ErrorOutput();
  const std::string settings = ReadFile(work / "settings");
  ASSERT_GT(settings.size(), kSettingsIniPathOffset);
  EXPECT_EQ(std::string(settings.c_str() + kSettingsIniPathOffset),
            (Prefix() / "share/kvt/driver/driver.ini").string())
      << "the installed sample driver by default";

  std::vector<std::string> digests;
  std::vector<std::string> arguments = {"--output", (work / "job.prn").string(), "--spool",
                                        (root_ / "spool").string(), (work / "settings").string()};
  for (int page = 1; page <= 2; ++page) {
    const std::string data(4096, static_cast<char>('a' + page));
    std::ofstream((work / ("page" + std::to_string(page))), std::ios::binary)
        << std::string(kPageHeaderSize, '\0') << data;
    kvt::decode::Sha256 sha;
    sha.Update({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    digests.push_back(sha.HexDigest());
    arguments.push_back((work / ("page" + std::to_string(page))).string());
  }
  Child submit((bin / "kvtsubmit").string(), arguments);
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();

  // The server that served the job is the installed one, with the installed platform library.
  const std::vector<int> servers = kvt::test::ServerChildren();
  ASSERT_EQ(servers.size(), 1u);
  const std::string server = std::to_string(servers.front());
  EXPECT_EQ(fs::read_symlink("/proc/" + server + "/exe"), fs::canonical(bin / "kvtreplay"));
  const std::string maps = ReadFile("/proc/" + server + "/maps");
  EXPECT_NE(maps.find((Prefix() / "lib/kvt/libkvtplatform.so").string()), std::string::npos);

  Child::Options toFile;
  toFile.outputFile = (work / "listing").string();
  Child decode((bin / "kvtdecode").string(), {(work / "job.prn").string()}, toFile);
  ASSERT_EQ(decode.Wait(), 0) << decode.ErrorOutput();
  const std::string listing = ReadFile(work / "listing");
  EXPECT_NE(listing.find("pages 2"), std::string::npos) << listing;
  for (const std::string& digest : digests) {
    EXPECT_NE(listing.find("sha256 " + digest), std::string::npos) << listing;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "spool")) << "the job's files are gone";
  EXPECT_EQ(kvt::test::WaitForExit(servers.front()), std::optional<int>(0)) << "idle shutdown";
}

}  // namespace
