// Directory search: the original system's wildcard rules, case-insensitive, over a small
// folder of names; the search handle's life; the data reported for each entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "scratch_folder.h"

namespace {

using Names = std::set<std::string>;

// Every test gets the same folder: nine files of five bytes each and one subfolder, "sub", so each
// wildcard case below is checked against a fixed, known set of entries.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names mix upper and lower case, several dots, a leading dot, no dot at all and a
    // multi-byte character, so each rule in WildcardRules has names it must take and names it must
    // leave.
    for (const char* name : {"DSP1A2B.TMP", "dsp0001.tmp", "KVA0001.TMP", "readme", "archive.tar.gz",
                             "a.b", ".hidden", "x.txt.bak", "caf\xC3\xA9.txt"}) {
      // Five bytes, which EntriesCarryTheirData checks as the reported size.
      kvt_test::PutFile(scratch_.File(name), "12345");
    }
    std::filesystem::create_directory(scratch_.File("sub"));
  }

  // Every name that a search for `pattern` in the scratch folder reports.
  Names Find(const std::string& pattern, plat::Error* error = nullptr) {
    Names found;
    plat::FindData data;
    // Joined with '/'; EntriesCarryTheirData joins with '\\', so both separators must be accepted.
    plat::Handle search = plat::FindFirstFile((scratch_.path() + "/" + pattern).c_str(), &data);
    if (search == plat::kInvalidHandle) {
      // Read at once, before any other call can overwrite the last error; the empty set lets
      // callers compare results directly.
      if (error) *error = plat::LastError();
      return found;
    }
    // A do-while, because FindFirstFile has already filled `data` with the first entry.
    do {
      // insert reports false in `.second` when the name is already present, which catches an entry
      // reported twice.
      EXPECT_TRUE(found.insert(data.name).second) << "reported twice: " << data.name;
    } while (plat::FindNextFile(search, &data));
    // The loop must end because entries ran out, not because of some other failure.
    EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
    EXPECT_TRUE(plat::CloseHandle(search));
    return found;
  }

  kvt_test::ScratchFolder scratch_;
};

TEST_F(FindTest, WildcardRules) {
  // "sub" is included because folders are reported too; "." and ".." are absent, so "*" must not
  // report them.
  const Names all = {"DSP1A2B.TMP", "dsp0001.tmp", "KVA0001.TMP", "readme", "archive.tar.gz",
                     "a.b", ".hidden", "x.txt.bak", "caf\xC3\xA9.txt", "sub"};
  struct Case {
    const char* pattern;
    Names expected;
  };
  // For example, "*." gives only names without a dot ("readme", "sub"), and "DSP?.TMP" gives
  // nothing because '?' takes at most one character, while "DSP1A2B" has four after "DSP".
  const Case cases[] = {
      {"*", all},
      {"*.*", all},
      {"DSP*.tmp", {"DSP1A2B.TMP", "dsp0001.tmp"}},
      {"dsp????.TMP", {"DSP1A2B.TMP", "dsp0001.tmp"}},
      {"*.TMP", {"DSP1A2B.TMP", "dsp0001.tmp", "KVA0001.TMP"}},
      {"README", {"readme"}},
      {"readme.", {"readme"}},
      {"*.", {"readme", "sub"}},           // names without extension
      {"*.gz", {"archive.tar.gz"}},
      {"*.tar", {}},
      {"*.bak", {"x.txt.bak"}},
      {"a.?", {"a.b"}},
      {"?.b", {"a.b"}},
      {"a?b", {}},                         // '?' does not take the dot
      {"a??.b", {"a.b"}},                  // '?' takes nothing before a dot
      {"DSP?.TMP", {}},
      {"caf?.txt", {"caf\xC3\xA9.txt"}},   // one character, not one byte
      {".*", {".hidden"}},
      {"KVA0001.TMP", {"KVA0001.TMP"}},
  };
  for (const Case& c : cases) {
    // Find leaves `error` untouched on success, so only the empty cases check it.
    plat::Error error = plat::Error::None;
    EXPECT_EQ(Find(c.pattern, &error), c.expected) << c.pattern;
    if (c.expected.empty()) {
      EXPECT_EQ(error, plat::Error::NotFound) << c.pattern;
    }
  }
}

TEST_F(FindTest, EntriesCarryTheirData) {
  // Counted so the two searches below must give back every handle they open.
  const auto before = plat::OpenHandleCount();
  plat::FindData data;
  // Only "sub" matches "su?", so exactly one entry is reported.
  plat::Handle search = plat::FindFirstFile((scratch_.path() + "\\su?").c_str(), &data);
  ASSERT_NE(search, plat::kInvalidHandle);
  EXPECT_STREQ(data.name, "sub");
  EXPECT_TRUE(data.isFolder);
  EXPECT_FALSE(plat::FindNextFile(search, &data));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  EXPECT_TRUE(plat::CloseHandle(search));

  // Thirty hours back so the reported time differs from the time the file was written in SetUp; it
  // is compared with FileLastWriteTime, so units need not be known.
  std::filesystem::last_write_time(scratch_.File("readme"), std::filesystem::file_time_type::clock::now() -
                                                                std::chrono::hours(30));
  std::int64_t written = 0;
  ASSERT_TRUE(plat::FileLastWriteTime(scratch_.File("readme").c_str(), &written));
  // Upper case still finds "readme".
  search = plat::FindFirstFile((scratch_.path() + "/README").c_str(), &data);
  ASSERT_NE(search, plat::kInvalidHandle);
  EXPECT_FALSE(data.isFolder);
  EXPECT_EQ(data.size, 5u);
  EXPECT_EQ(data.lastWrite, written);
  EXPECT_TRUE(plat::CloseHandle(search));
  EXPECT_EQ(plat::OpenHandleCount(), before);
}

TEST_F(FindTest, Failures) {
  struct Case {
    std::string pattern;
    plat::Error error;
  };
  // A missing folder and a plain file used as a folder both give PathNotFound; a folder that
  // exists but has no match, or an empty pattern after the slash, gives NotFound; "Q:\\" is not a
  // path here.
  const Case cases[] = {
      {scratch_.File("missing/*.*"), plat::Error::PathNotFound},
      {scratch_.File("readme/*"), plat::Error::PathNotFound},
      {scratch_.File("nothing*"), plat::Error::NotFound},
      {scratch_.path() + "/", plat::Error::NotFound},
      {"Q:\\*.*", plat::Error::PathNotFound},
  };
  for (const Case& c : cases) {
    plat::FindData data;
    EXPECT_EQ(plat::FindFirstFile(c.pattern.c_str(), &data), plat::kInvalidHandle) << c.pattern;
    EXPECT_EQ(plat::LastError(), c.error) << c.pattern;
  }
  plat::FindData data;
  // The invalid value itself must be refused, not treated as an exhausted search.
  EXPECT_FALSE(plat::FindNextFile(plat::kInvalidHandle, &data));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidHandle);
}

}  // namespace
