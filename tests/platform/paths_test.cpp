// Paths: host conversion through the drive table, the temp and system folders, the code page
// and the platform's split of a path into drive, folder, name and extension.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/paths.h"

namespace {

// Puts the code page back to UTF-8 whatever a test set.
class PathsTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::SetSystemCodePage(65001); }
};

// Drive letters match in either case ('D' is set and "d:/spool" resolves), backslashes become
// slashes, and the drive folder's trailing slash merges with the path's first separator. For
// example, "D:\\spool\\x.tmp" becomes "/srv/drv/" plus "spool/x.tmp". A bare "D:" or "D:\\" drops
// the trailing slash, but "c:" mapped to "/" keeps it.
TEST_F(PathsTest, HostPathsThroughTheDriveTable) {
  plat::SetDriveFolder('D', "/srv/drv/");
  plat::SetDriveFolder('c', "/");
  struct Case {
    const char* path;
    const char* host;
  };
  const Case cases[] = {
      {"/var/spool/x.prn", "/var/spool/x.prn"},
      {"relative\\sub\\f.txt", "relative/sub/f.txt"},
      {"/tmp\\DSP0001.TMP", "/tmp/DSP0001.TMP"},
      {"D:\\spool\\x.tmp", "/srv/drv/spool/x.tmp"},
      {"d:/spool", "/srv/drv/spool"},
      {"D:", "/srv/drv"},
      {"D:\\", "/srv/drv"},
      {"D:x", "/srv/drv/x"},
      {"C:\\tmp\\a", "/tmp/a"},
      {"c:", "/"},
  };
  for (const Case& c : cases) {
    std::string host;
    ASSERT_TRUE(plat::ToHostPath(c.path, &host)) << c.path;
    EXPECT_EQ(host, c.host) << c.path;
  }

  // Preset so the final check proves that a failed conversion leaves the output string alone.
  std::string host = "untouched";
  // An empty folder removes the mapping, so D: now fails just like the never-mapped Q.
  plat::SetDriveFolder('D', "");
  for (const char* unmapped : {"D:\\spool\\x.tmp", "Q:", "q:\\a"}) {
    // Cleared first, so the check below shows that ToHostPath itself set PathNotFound.
    plat::SetLastError(plat::Error::None);
    EXPECT_FALSE(plat::ToHostPath(unmapped, &host)) << unmapped;
    EXPECT_EQ(plat::LastError(), plat::Error::PathNotFound) << unmapped;
  }
  EXPECT_EQ(host, "untouched");
}

// Under 932, 0x95 is a lead byte, so the 0x5C after it belongs to that character and stays. Under
// 65001 there are no lead bytes, so the same 0x5C is turned into '/'.
TEST_F(PathsTest, ShiftJisTrailByteIsNoSeparator) {
  const std::string path = "dir\\\x95\x5C.txt";  // a double-byte character ending in 0x5C
  std::string host;
  plat::SetSystemCodePage(932);
  ASSERT_TRUE(plat::ToHostPath(path, &host));
  EXPECT_EQ(host, "dir/\x95\x5C.txt");
  plat::SetSystemCodePage(65001);
  ASSERT_TRUE(plat::ToHostPath(path, &host));
  EXPECT_EQ(host, "dir/\x95/.txt");
}

TEST_F(PathsTest, LeadBytesOfEachCodePage) {
  // TearDown left 65001 in force, and the rejected value does not replace it.
  plat::SetSystemCodePage(437);  // not a system code page: ignored
  EXPECT_EQ(plat::SystemCodePage(), 65001u);
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_FALSE(plat::IsLeadByte(static_cast<unsigned char>(byte))) << byte;
  }
  plat::SetSystemCodePage(932);
  EXPECT_EQ(plat::SystemCodePage(), 932u);
  // The true list covers both ends of the two ranges 0x81–0x9F and 0xE0–0xFC. The false list adds
  // the bytes just outside each end, such as 0x80, 0xA0, 0xDF and 0xFD.
  for (int byte : {0x81, 0x95, 0x9F, 0xE0, 0xFC}) EXPECT_TRUE(plat::IsLeadByte(byte)) << byte;
  for (int byte : {0x00, 0x5C, 0x7F, 0x80, 0xA0, 0xDF, 0xFD, 0xFF}) {
    EXPECT_FALSE(plat::IsLeadByte(byte)) << byte;
  }
}

TEST_F(PathsTest, SplitPath) {
  struct Case {
    std::uint32_t codePage;
    std::string path;
    const char* drive;
    std::string folder;
    std::string name;
    const char* extension;
  };
  // The folder runs through the last separator of either kind. The extension starts at the last
  // dot of the name and includes it: "archive.tar.gz" gives "archive.tar" and ".gz". A name that
  // starts with a dot is all extension.
  const Case cases[] = {
      {65001, "C:\\dir\\sub\\name.ext", "C:", "\\dir\\sub\\", "name", ".ext"},
      {65001, "/a/b.c/name", "", "/a/b.c/", "name", ""},
      {65001, "archive.tar.gz", "", "", "archive.tar", ".gz"},
      {65001, "noext", "", "", "noext", ""},
      {65001, "D:", "D:", "", "", ""},
      {65001, "D:name", "D:", "", "name", ""},
      {65001, "dir/", "", "dir/", "", ""},
      {65001, ".profile", "", "", "", ".profile"},
      {65001, "a\\b/c.", "", "a\\b/", "c", "."},
      {65001, "", "", "", "", ""},
      // The same bytes read as Shift-JIS: 0x95 0x5C is one character, not a separator.
      {65001, "dir\\\x95\x5Cname.txt", "", "dir\\\x95\\", "name", ".txt"},
      {932, "dir\\\x95\x5Cname.txt", "", "dir\\", "\x95\x5Cname", ".txt"},
      {932, "ab\x81.c", "", "", "ab\x81.c", ""},  // the byte after a lead byte is no dot
      {932, "x\\y\x81", "", "x\\", "y\x81", ""},  // a lead byte at the end stands alone
  };
  // The code page is set per case because the same bytes split differently under each one.
  for (const Case& c : cases) {
    plat::SetSystemCodePage(c.codePage);
    plat::PathParts parts = plat::SplitPath(c.path);
    EXPECT_EQ(parts.drive, c.drive) << c.path;
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
    EXPECT_EQ(parts.extension, c.extension) << c.path;
  }
}

// Each part is capped at 255 bytes, dot included, so "." plus 300 'e' keeps 254 'e'. In the 932
// case the double-byte character would take bytes 255 and 256, so the name stops at 254 instead of
// splitting it.
TEST_F(PathsTest, SplitPathCutsEachPartTo255WithoutSplittingACharacter) {
  const std::string longName(300, 'n');
  plat::PathParts parts = plat::SplitPath("/f/" + longName + "." + std::string(300, 'e'));
  EXPECT_EQ(parts.name, std::string(255, 'n'));
  EXPECT_EQ(parts.extension, "." + std::string(254, 'e'));

  plat::SetSystemCodePage(932);
  const std::string doubleAtTheCut = std::string(254, 'a') + "\x95\x5C" + "zz";
  EXPECT_EQ(plat::SplitPath(doubleAtTheCut).name, std::string(254, 'a'));
}

TEST_F(PathsTest, TempAndSystemFolders) {
  struct Case {
    const char* value;  // null: unset
    const char* temp;
    const char* system;
  };
  // An unset or empty variable falls back to the default. The temp folder always gets a trailing
  // slash, while the system folder has its slash removed. Both variables take the same value, so
  // one table serves both.
  const Case cases[] = {
      {nullptr, "/tmp/", "/var/lib/kvt"},
      {"", "/tmp/", "/var/lib/kvt"},
      {"/x/y", "/x/y/", "/x/y"},
      {"/x/y/", "/x/y/", "/x/y"},
  };
  // The value is copied because a later setenv may invalidate the pointer getenv returned. TMPDIR
  // is process-wide, so it is restored at the end.
  const char* savedTemp = std::getenv("TMPDIR");
  const std::string keptTemp = savedTemp ? savedTemp : "";
  for (const Case& c : cases) {
    if (c.value) {
      setenv("TMPDIR", c.value, 1);
      setenv("KVT_SYSTEM_FOLDER", c.value, 1);
    } else {
      unsetenv("TMPDIR");
      unsetenv("KVT_SYSTEM_FOLDER");
    }
    EXPECT_EQ(plat::TempFolder(), c.temp) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(plat::SystemFolder(), c.system) << (c.value ? c.value : "(unset)");
    char buffer[plat::kMaxPath];
    // On success the return value is the length written, not counting the NUL.
    EXPECT_EQ(plat::GetTempPath(buffer, sizeof buffer), std::strlen(c.temp));
    EXPECT_STREQ(buffer, c.temp);
    EXPECT_EQ(plat::GetSystemFolder(buffer, sizeof buffer), std::strlen(c.system));
    EXPECT_STREQ(buffer, c.system);
  }
  // A buffer one byte short is left alone and told the size needed ("/x/y/" and its NUL).
  setenv("TMPDIR", "/x/y", 1);
  // GetTempPath(buffer, 5) and GetTempPath(nullptr, 0) both return 6, the size needed, and write
  // nothing. With 6 bytes it copies "/x/y/" and returns 5.
  char shortBuffer[6] = "#####";
  EXPECT_EQ(plat::GetTempPath(shortBuffer, 5), 6u);
  EXPECT_EQ(plat::GetTempPath(nullptr, 0), 6u);
  EXPECT_STREQ(shortBuffer, "#####");
  EXPECT_EQ(plat::GetTempPath(shortBuffer, 6), 5u);
  EXPECT_STREQ(shortBuffer, "/x/y/");
  unsetenv("KVT_SYSTEM_FOLDER");
  if (savedTemp) setenv("TMPDIR", keptTemp.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST_F(PathsTest, ProgramFolderIsTheFolderOfTheRunningProgram) {
  // The expected value is the KVT_BIN_DIR macro with one slash appended.
  EXPECT_EQ(plat::ProgramFolder(), std::string(KVT_BIN_DIR) + "/");
}

TEST_F(PathsTest, PerUserFolderIsTheUsersRuntimeFolderOrCarriesTheUserId) {
  const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string keptRuntime = savedRuntime ? savedRuntime : "";
  // The trailing slash is not doubled when the name is joined. An empty or relative value falls
  // back to TempFolder() plus "kvtspool-" and the effective user id, for example "kvtspool-1000".
  setenv("XDG_RUNTIME_DIR", "/run/user/7/", 1);
  EXPECT_EQ(plat::PerUserFolder("kvtspool"), "/run/user/7/kvtspool");
  for (const char* unusable : {"", "relative/run"}) {
    setenv("XDG_RUNTIME_DIR", unusable, 1);
    EXPECT_EQ(plat::PerUserFolder("kvtspool"),
              plat::TempFolder() + "kvtspool-" + std::to_string(::geteuid()));
  }
  if (savedRuntime) setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// Runs in the child process. It checks that "d" maps as D, that C maps to "/", that E with an
// empty folder stays unmapped, and that 932 makes 0x81 a lead byte, so parsing went on past the
// malformed "bad" and "7=/seven" entries.
bool EnvironmentSettingsTookEffect() {
  std::string d;
  std::string c;
  return plat::ToHostPath("D:\\a", &d) && d == "/srv/drv/a" && plat::ToHostPath("c:\\b", &c) &&
         c == "/b" && !plat::ToHostPath("E:\\x", &c) && plat::SystemCodePage() == 932 &&
         plat::IsLeadByte(0x81);
}

// The drive table and code page are read once per process, so a fresh process (the
// re-executed test program) shows what the environment gives.
TEST(PathsDeathTest, DriveTableAndCodePageComeFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("KVT_DRIVES", "d=/srv/drv/;C=/;bad;7=/seven;E=", 1);
  setenv("KVT_CODEPAGE", "932", 1);
  // std::_Exit ends the child without running destructors or atexit handlers, and exits with code
  // 0 only if every check passed. The empty pattern accepts any stderr output.
  EXPECT_EXIT(std::_Exit(EnvironmentSettingsTookEffect() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // Unset so that children re-executed by later death tests start from a clean environment.
  unsetenv("KVT_DRIVES");
  unsetenv("KVT_CODEPAGE");
}

}  // namespace
