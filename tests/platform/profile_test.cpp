// Profile (INI) reading: name matching, trimming, quotes, comments, line ends, cutting to the
// buffer, the default on every kind of miss, and re-reading a changed file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under the system temp folder, named from the run's random seed and
// the test's name, so no two tests share a file; TearDown deletes the folder with everything in
// it.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("kvt-profile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Every call writes the same driver.ini and truncates it, so a second Write replaces the first
  // file in place. The binary mode keeps "\r\n" line ends exactly as given.
  std::string Write(const std::string& contents) {
    const fs::path file = folder_ / "driver.ini";
    // The unnamed ofstream is closed at the end of this statement, so the file is complete before
    // any read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    return file.string();
  }

  fs::path folder_;
};

// Fills size + 1 bytes with '#' but passes only size, so the last byte shows any write past the
// buffer. It also checks that the count returned equals the length of the text. For example, size
// 260 and a 300-character value give 259 characters and the terminator.
std::string Read(const char* section, const char* key, const char* fallback,
                 const std::string& file, std::uint32_t size = 260) {
  std::vector<char> out(size + 1, '#');
  const std::uint32_t copied =
      plat::GetProfileString(section, key, fallback, out.data(), size, file.c_str());
  EXPECT_EQ(out[size], '#') << "written past the buffer";
  const std::string text(out.data());
  EXPECT_EQ(copied, text.size());
  return text;
}

// Holds CRLF line ends, blanks around a bracketed name, a commented key, the same key again in
// lower case later in the section, and a last line with no line end.
constexpr const char* kDriverIni =
    "; driver family configuration\r\n"
    "[Other]\r\n"
    "OutputModule95 = wrong.so\r\n"
    "\r\n"
    "  [ User Mode Printer Driver Information ]  \r\n"
    "OutputModule95=kvtout.so\r\n"
    "  UMDModule95 =  \t despool.so \t\r\n"
    ";DispMsgModule=commented.so\r\n"
    "DispMsgModule=\"  msg prog  \"\r\n"
    "HalfQuoted=\"open\r\n"
    "Empty=\r\n"
    "Bare\r\n"
    "Equals=a=b\r\n"
    "outputmodule95=second.so\r\n"
    "[Later]\r\n"
    "Tail=last line without end";

TEST_F(ProfileTest, FindsValuesByTheRules) {
  const std::string file = Write(kDriverIni);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Each case is read with the default "DEFAULT", so any miss shows as that text.
  const Case cases[] = {
      {"User Mode Printer Driver Information", "OutputModule95", "kvtout.so"},  // first key wins
      {"USER MODE PRINTER DRIVER INFORMATION", "outputMODULE95", "kvtout.so"},  // any case
      {"User Mode Printer Driver Information", "UMDModule95", "despool.so"},    // blanks trimmed
      {"User Mode Printer Driver Information", "DispMsgModule", "  msg prog  "},  // quotes dropped
      {"User Mode Printer Driver Information", "HalfQuoted", "\"open"},  // unmatched quote kept
      {"User Mode Printer Driver Information", "Empty", ""},
      {"User Mode Printer Driver Information", "Equals", "a=b"},  // split at the first '='
      {"Other", "OutputModule95", "wrong.so"},
      {"Later", "Tail", "last line without end"},
      // Misses give the default.
      {"User Mode Printer Driver Information", "Bare", "DEFAULT"},  // no '=' is no key
      {"User Mode Printer Driver Information", "Tail", "DEFAULT"},  // key of another section
      {"User Mode Printer Driver Information", "Missing", "DEFAULT"},
      {"Missing Section", "OutputModule95", "DEFAULT"},
      {"User Mode Printer", "OutputModule95", "DEFAULT"},  // a prefix is no match
      {"; driver family configuration", "x", "DEFAULT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.section, c.key, "DEFAULT", file), c.expected) << c.section << " / " << c.key;
  }
}

TEST_F(ProfileTest, OnlyTheFirstSectionOfANameIsSearched) {
  // "[A]" and "[a]" are one name in different case. Only the first section is searched, so k2
  // under the later "[a]" is not found.
  const std::string file = Write("[A]\nk1=first\n[b]\n[a]\nk1=again\nk2=second\n");
  EXPECT_EQ(Read("a", "k1", "none", file), "first");
  EXPECT_EQ(Read("a", "k2", "none", file), "none");
}

// The outline: each section name once, as first written, and a key of the lines before the
// first section only (a later line of that name in a section is no head line).
TEST_F(ProfileTest, OutlineListsEachSectionOnceAndTheHeadKey) {
  std::vector<std::string> sections;
  // Starts as "stale" so the second call shows that head is overwritten, here with an empty text.
  std::string head = "stale";
  // The head line ' Default = "Office" ' matches "default" regardless of case, and it is trimmed
  // and unquoted to Office. "[office]" repeats Office and is not listed again, and "[Tail" without
  // its closing bracket is still listed as Tail.
  ASSERT_TRUE(plat::GetProfileOutline(
      Write("\xEF\xBB\xBF; printers\r\n Default = \"Office\" \r\n[Office]\r\nDefault=no\r\n"
            "[ Shop Floor ]\n[office]\n[Tail")
          .c_str(),
      "default", &sections, &head));
  EXPECT_EQ(sections, (std::vector<std::string>{"Office", "Shop Floor", "Tail"}));
  EXPECT_EQ(head, "Office");
  // Here Default stands only inside [A], with no line before the first section, so head becomes
  // empty.
  ASSERT_TRUE(plat::GetProfileOutline(Write("[A]\nDefault=x\n").c_str(), "Default", &sections, &head));
  EXPECT_EQ(sections, std::vector<std::string>{"A"});
  EXPECT_EQ(head, "");
  EXPECT_FALSE(plat::GetProfileOutline((folder_ / "absent.ini").string().c_str(), "Default",
                                       &sections, &head));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) {
  EXPECT_EQ(Read("S", "K", "fallback", (folder_ / "absent.ini").string()), "fallback");
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  // A folder path is not read as a profile and also yields the fallback.
  EXPECT_EQ(Read("S", "K", "fallback", folder_.string()), "fallback");  // a folder, not a file
  // A null default yields an empty text.
  EXPECT_EQ(Read("S", "K", nullptr, (folder_ / "absent.ini").string()), "");
}

TEST_F(ProfileTest, NullArgumentsGiveTheDefault) {
  const std::string file = Write("[S]\nK=value\n");
  EXPECT_EQ(Read(nullptr, "K", "d", file), "d");
  EXPECT_EQ(Read("S", nullptr, "d", file), "d");
  char out[8] = "xxxxxxx";
  // A null file name still copies the default. It returns 1, the length of "d".
  EXPECT_EQ(plat::GetProfileString("S", "K", "d", out, sizeof out, nullptr), 1u);
  EXPECT_STREQ(out, "d");
}

TEST_F(ProfileTest, ValueAndDefaultAreCutToTheBuffer) {
  const std::string longValue(300, 'v');
  const std::string file = Write("[S]\nK=" + longValue + "\n");
  // 260 bytes hold 259 characters plus the terminator. Size 1 holds only the terminator, and 301
  // holds all 300.
  EXPECT_EQ(Read("S", "K", "", file, 260), longValue.substr(0, 259));
  EXPECT_EQ(Read("S", "K", "", file, 1), "");
  EXPECT_EQ(Read("S", "K", "", file, 301), longValue);
  // The default is cut as well: 8 bytes give the 7 characters "default".
  EXPECT_EQ(Read("S", "missing", "defaultvalue", file, 8), "default");
}

TEST_F(ProfileTest, SizeZeroWritesNothing) {
  const std::string file = Write("[S]\nK=value\n");
  char out[4] = {'a', 'b', 'c', '\0'};
  // With size zero nothing is written, not even a terminator, and 0 is returned. A null buffer is
  // accepted with size zero.
  EXPECT_EQ(plat::GetProfileString("S", "K", "d", out, 0, file.c_str()), 0u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(plat::GetProfileString("S", "K", "d", nullptr, 0, file.c_str()), 0u);
}

TEST_F(ProfileTest, ChangedFileIsReadAnew) {
  const std::string file = Write("[S]\nK=old\n");
  EXPECT_EQ(Read("S", "K", "", file), "old");
  // Same path, new contents. The read must see the longer value, not one kept from the first read.
  Write("[S]\nK=new and longer\n");
  EXPECT_EQ(Read("S", "K", "", file), "new and longer");
  fs::remove(file);
  EXPECT_EQ(Read("S", "K", "gone", file), "gone");
}

TEST_F(ProfileTest, ByteOrderMarkAndNulBytes) {
  // The length 15 is given explicitly because the literal holds a NUL, at which a plain C-text
  // constructor would stop.
  const std::string file = Write(std::string("\xEF\xBB\xBF[S]\nK=ab\0cd\n", 15));
  EXPECT_EQ(Read("S", "K", "", file), "ab");  // the result is a C text
}

TEST_F(ProfileTest, LargeFileKeyAtTheEnd) {
  std::string contents = "[S]\n";
  // 200000 keys lie before the wanted one, which is looked up in lower case.
  for (int i = 0; i < 200000; ++i) contents += "key" + std::to_string(i) + "=value\n";
  contents += "Wanted=found";
  const std::string file = Write(contents);
  EXPECT_EQ(Read("s", "wanted", "", file), "found");
}

}  // namespace
