// Job bundles written from piece files and unpacked again: the pieces come back as they were
// (settings whole, pages with fresh header room), what a bundle cannot carry is refused with
// nothing written, and a damaged bundle leaves no piece behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/scratch_space.h"
#include "frontend/job_bundle_file.h"
#include "frontend/settings_piece.h"

namespace kvt::frontend {
namespace {

namespace fs = std::filesystem;

// Binary read of the whole file; a missing file reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class JobBundleFileTest : public ::testing::Test {
 protected:
  // The settings piece comes from WriteSettingsPiece with three copies and an INI path. Page has
  // 372 header bytes of 0x7F followed by 13 data bytes. RawPage is 8 bytes with no header room, so
  // it is accepted only when its piece is marked as all data.
  void SetUp() override {
    fs::create_directory(Folder());
    SettingsBody body;
    body.copies = 3;
    body.iniPath = "/opt/driver/driver.ini";
    ASSERT_TRUE(WriteSettingsPiece(Settings(), body));
    std::ofstream(Page(), std::ios::binary) << std::string(372, '\x7F') << "page one data";
    std::ofstream(RawPage(), std::ios::binary) << "raw page";
  }
  std::string Folder() const { return scratch_.Path("unpacked"); }
  std::string Settings() const { return scratch_.Path("settings"); }
  std::string Page() const { return scratch_.Path("page1"); }
  std::string RawPage() const { return scratch_.Path("page2"); }
  std::string Bundle() const { return scratch_.Path("job.kvtjob"); }

  test::ScratchSpace scratch_;
};

TEST_F(JobBundleFileTest, PiecesComeBackAsTheyWere) {
  // The same settings file serves as both the start piece and the replacement. The last page
  // passes true as its third field, so all 8 of its bytes are carried as data.
  const std::vector<PieceFile> pieces = {{PieceTag::StartSettings, Settings()},
                                         {PieceTag::Page, Page()},
                                         {PieceTag::ReplaceSettings, Settings()},
                                         {PieceTag::Page, RawPage(), true}};
  std::string error;
  ASSERT_TRUE(WriteBundle(pieces, Bundle(), &error)) << error;
  // Header, then each entry's head and data: settings from byte 16, the page from byte 372.
  EXPECT_EQ(fs::file_size(Bundle()), 16u + 2 * (12 + 1200) + (12 + 13) + (12 + 8));

  std::vector<PieceFile> unpacked;
  ASSERT_TRUE(UnpackBundleFile(Bundle(), Folder(), &unpacked, &error)) << error;
  ASSERT_EQ(unpacked.size(), 4u);
  // Unpacked pages get fresh zeroed header room, not the 0x7F bytes the source page held, and the
  // raw page gets the same room ahead of its 8 bytes.
  const std::string room(372, '\0');
  const struct {
    PieceTag tag;
    std::string content;
  } expected[] = {{PieceTag::StartSettings, ReadAll(Settings())},
                  {PieceTag::Page, room + "page one data"},
                  {PieceTag::ReplaceSettings, ReadAll(Settings())},
                  {PieceTag::Page, room + "raw page"}};
  for (std::size_t i = 0; i < unpacked.size(); ++i) {
    EXPECT_EQ(unpacked[i].tag, expected[i].tag) << i;
    EXPECT_EQ(ReadAll(unpacked[i].path), expected[i].content) << i;
    // Masking with perms::all keeps only the permission bits, so each unpacked piece must be
    // exactly 0600.
    EXPECT_EQ(fs::status(unpacked[i].path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << i;
  }
}

TEST_F(JobBundleFileTest, RefusesWhatABundleCannotCarryAndWritesNothing) {
  const struct {
    const char* label;
    std::vector<PieceFile> pieces;
    const char* error;
  } cases[] = {
      {"abort piece", {{PieceTag::StartSettings, Settings()}, {PieceTag::Abort, ""}}, "no abort"},
      {"page first", {{PieceTag::Page, Page()}}, "begins with the job's settings"},
      {"replacement first", {{PieceTag::ReplaceSettings, Settings()}}, "begins with the job's"},
      {"a folder", {{PieceTag::StartSettings, Settings()}, {PieceTag::Page, Folder()}},
       "no regular file"},
      {"page without data", {{PieceTag::StartSettings, Settings()}, {PieceTag::Page, RawPage()}},
       "more or less than a bundle carries"},
  };
  for (const auto& c : cases) {
    std::string error;
    // A refused write must not create the bundle file at all, not even a partial one.
    EXPECT_FALSE(WriteBundle(c.pieces, Bundle(), &error)) << c.label;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
    EXPECT_FALSE(fs::exists(Bundle())) << c.label;
  }
}

TEST_F(JobBundleFileTest, ADamagedBundleLeavesNoPiece) {
  std::string error;
  ASSERT_TRUE(WriteBundle({{PieceTag::StartSettings, Settings()}, {PieceTag::Page, Page()}},
                          Bundle(), &error))
      << error;
  // The bundle is 16 + (12 + 1200) + (12 + 13) = 1253 bytes. Entry 2's data begins at 1240, so
  // cutting one byte ends the file at 1252 with one data byte missing.
  fs::resize_file(Bundle(), fs::file_size(Bundle()) - 1);
  std::vector<PieceFile> unpacked;
  EXPECT_FALSE(UnpackBundleFile(Bundle(), Folder(), &unpacked, &error));
  EXPECT_EQ(error, "the bundle " + Bundle() +
                       " is damaged at byte 1252: cut short in the data of entry 2 of 2 (1 of "
                       "its bytes are missing)");
  EXPECT_TRUE(unpacked.empty());
  EXPECT_TRUE(fs::is_empty(Folder()));

  // An unreadable bundle fails the same way; `unpacked` and `error` carry over from the damaged
  // case.
  EXPECT_FALSE(UnpackBundleFile(scratch_.Path("missing"), Folder(), &unpacked, &error));
  EXPECT_NE(error.find("cannot read the bundle"), std::string::npos) << error;
}

}  // namespace
}  // namespace kvt::frontend
