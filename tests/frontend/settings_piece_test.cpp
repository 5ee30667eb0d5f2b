// The settings-body writer.
#include <gtest/gtest.h>

#include "bridge/scratch_space.h"
#include "frontend/settings_piece.h"

namespace {

TEST(SettingsPiece, CarriesSignatureIniPathFormOutputAndCopiesOnly) {
  kvt::frontend::SettingsBody body;
  body.iniPath = "/drv/PRN.INI";
  body.formOutput = 2;
  body.copies = 3;
  std::vector<std::uint8_t> piece = kvt::frontend::BuildSettingsPiece(body);
  ASSERT_EQ(piece.size(), 1216u);

  std::vector<std::uint8_t> expected(1216, 0);
  const std::string signature = "ORVELPrintDriver";
  std::copy(signature.begin(), signature.end(), expected.begin());
  expected[56] = 3;  // copies: body offset 40, file offset 56
  std::copy(body.iniPath.begin(), body.iniPath.end(), expected.begin() + 72);
  expected[718] = 2;  // form-output word: body offset 702
  EXPECT_EQ(piece, expected);
}

TEST(SettingsPiece, RefusesAnIniPathWithoutRoomForItsTerminator) {
  kvt::frontend::SettingsBody body;
  body.iniPath = std::string(259, 'i');
  EXPECT_EQ(kvt::frontend::BuildSettingsPiece(body).size(), 1216u);
  body.iniPath += 'i';
  EXPECT_TRUE(kvt::frontend::BuildSettingsPiece(body).empty());

  kvt::test::ScratchSpace scratch;
  EXPECT_FALSE(kvt::frontend::WriteSettingsPiece(scratch.Path("S.TMP"), body));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("S.TMP")));
}

TEST(SettingsPiece, WritesTheFile) {
  kvt::test::ScratchSpace scratch;
  kvt::frontend::SettingsBody body;
  body.iniPath = "/drv/PRN.INI";
  const std::string path = scratch.Path("S.TMP");
  kvt::test::WriteBytes(path, std::vector<unsigned char>(5000, 0xEE));  // replaced, not patched
  ASSERT_TRUE(kvt::frontend::WriteSettingsPiece(path, body));
  std::vector<std::uint8_t> built = kvt::frontend::BuildSettingsPiece(body);
  std::vector<unsigned char> written = kvt::test::ReadBytes(path);
  EXPECT_EQ(written, std::vector<unsigned char>(built.begin(), built.end()));
}

}  // namespace
