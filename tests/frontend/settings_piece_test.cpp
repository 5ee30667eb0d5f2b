// The settings-body writer.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/scratch_space.h"
#include "common/command_line.h"
#include "frontend/settings_options.h"
#include "frontend/settings_piece.h"

namespace {

// The piece is a 16-byte signature followed by a 1200-byte body, 1216 bytes in all, so a field at
// body offset N sits at file offset N + 16. The model id is left at its default, which the
// expected bytes show written as 1.
TEST(SettingsPiece, CarriesSignatureIniPathModelFormOutputAndCopiesOnly) {
  kvt::frontend::SettingsBody body;
  body.iniPath = "/drv/PRN.INI";
  body.formOutput = 2;
  body.copies = 3;
  std::vector<std::uint8_t> piece = kvt::frontend::BuildSettingsPiece(body);
  ASSERT_EQ(piece.size(), 1216u);

  // Every byte not filled in below must be zero. That includes the byte after "/drv/PRN.INI",
  // which serves as the path's terminator, and the whole link-path area.
  std::vector<std::uint8_t> expected(1216, 0);
  const std::string signature = "ORVELPrintDriver";
  std::copy(signature.begin(), signature.end(), expected.begin());
  expected[16] = 1;  // model id: body offset 0, file offset 16
  expected[56] = 3;  // copies: body offset 40, file offset 56
  std::copy(body.iniPath.begin(), body.iniPath.end(), expected.begin() + 72);
  expected[718] = 2;  // form-output word: body offset 702
  EXPECT_EQ(piece, expected);
}

// One field set at a time: the piece differs from a default one exactly in the listed bytes
// (file offsets: body offset + 16).
TEST(SettingsPiece, PutsEveryFieldAtItsOffset) {
  using Bytes = std::vector<std::pair<std::size_t, std::uint8_t>>;
  // Each case holds a field name, a setter applied to a copy of the plain body, and the exact
  // (file offset, byte) pairs that must change. Multi-byte values are little-endian: model id
  // 0x1234 gives 0x34 at 16 and 0x12 at 17, and copies -2 is the 16-bit word 0xFFFE.
  const struct {
    const char* field;
    std::function<void(kvt::frontend::SettingsBody&)> set;
    Bytes changed;
  } cases[] = {
      {"model id", [](auto& b) { b.modelId = 0x1234; }, {{16, 0x34}, {17, 0x12}}},
      {"paper code", [](auto& b) { b.paperCode = 0x0109; }, {{54, 0x09}, {55, 0x01}}},
      {"copies -2", [](auto& b) { b.copies = -2; }, {{56, 0xFE}, {57, 0xFF}}},
      {"collate", [](auto& b) { b.collate = true; }, {{62, 1}}},
      {"2 per sheet", [](auto& b) { b.pagesPerSheet = 2; }, {{674, 0x08}, {698, 1}}},
      {"4 per sheet", [](auto& b) { b.pagesPerSheet = 4; }, {{674, 0x08}, {698, 3}}},
      {"arranged 3", [](auto& b) { b.pagesPerSheet = 2; b.arrangement = 3; },
       {{674, 0x08}, {698, 2}, {702, 3}}},
      {"double sheet", [](auto& b) { b.doubleSheet = true; }, {{674, 0x04}}},
      {"link bit", [](auto& b) { b.linkEnabled = true; }, {{675, 0x01}}},
      {"link first page only", [](auto& b) { b.linkFirstPageOnly = true; }, {{675, 0x02}}},
      {"reverse", [](auto& b) { b.reverseOrder = true; }, {{675, 0x08}}},
      {"no collate", [](auto& b) { b.noCollate = true; }, {{675, 0x40}}},
      {"second paper", [](auto& b) { b.secondPaperCode = 0x0A0B; }, {{696, 0x0B}, {697, 0x0A}}},
      {"duplex word", [](auto& b) { b.duplexWord = 0x0102; }, {{716, 0x02}, {717, 0x01}}},
      {"form output", [](auto& b) { b.formOutput = 2; }, {{718, 2}}},
      {"form value", [](auto& b) { b.formValue = 0x01020304; },
       {{720, 4}, {721, 3}, {722, 2}, {723, 1}}},
      {"link path", [](auto& b) { b.linkPath = "L:"; }, {{824, 'L'}, {825, ':'}}},
      {"16-bit word", [](auto& b) { b.values.push_back({652, 2, 0x0506}); },
       {{668, 0x06}, {669, 0x05}}},
      {"32-bit word, last in the body", [](auto& b) { b.values.push_back({1196, 4, 0x0A0B0C0D}); },
       {{1212, 0x0D}, {1213, 0x0C}, {1214, 0x0B}, {1215, 0x0A}}},
  };
  // Copies and model id are zeroed so the base piece has no default bytes at the offsets those
  // cases expect to change.
  kvt::frontend::SettingsBody plain;
  plain.copies = 0;
  plain.modelId = 0;
  const std::vector<std::uint8_t> base = kvt::frontend::BuildSettingsPiece(plain);
  ASSERT_EQ(base.size(), 1216u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case starts from a fresh copy of the plain body, so no setter's change leaks into the
    // next case.
    kvt::frontend::SettingsBody body = plain;
    c.set(body);
    const std::vector<std::uint8_t> piece = kvt::frontend::BuildSettingsPiece(body);
    ASSERT_EQ(piece.size(), base.size());
    std::vector<std::uint8_t> expected = base;
    for (const auto& [offset, value] : c.changed) expected[offset] = value;
    // Comparing byte by byte names the file offset of each wrong byte, which a whole-vector
    // comparison would not.
    for (std::size_t i = 0; i < piece.size(); ++i) {
      EXPECT_EQ(piece[i], expected[i]) << "file offset " << i;
    }
  }
}

// Each case breaks one limit: 3 pages per sheet, an arrangement above 3, an arrangement given with
// 4 or 1 per sheet, a 260-character link path, or a word width other than 2 or 4. The word at 1199
// fails because 1199 + 2 passes the 1200-byte body, while 1196 + 4 fits exactly.
TEST(SettingsPiece, RefusesWhatTheBodyCannotHold) {
  const struct {
    const char* what;
    std::function<void(kvt::frontend::SettingsBody&)> set;
  } cases[] = {
      {"3 pages per sheet", [](auto& b) { b.pagesPerSheet = 3; }},
      {"an arrangement past 3", [](auto& b) { b.pagesPerSheet = 2; b.arrangement = 4; }},
      {"an arrangement with 4 per sheet", [](auto& b) { b.pagesPerSheet = 4; b.arrangement = 0; }},
      {"an arrangement with 1 per sheet", [](auto& b) { b.arrangement = 0; }},
      {"a linked path of 260 characters", [](auto& b) { b.linkPath = std::string(260, 'l'); }},
      {"a word past the body", [](auto& b) { b.values.push_back({1199, 2, 1}); }},
      {"a word of 3 bytes", [](auto& b) { b.values.push_back({0, 3, 1}); }},
  };
  for (const auto& c : cases) {
    kvt::frontend::SettingsBody body;
    c.set(body);
    // A problem is reported as a truthy value, and the builder must then return an empty vector
    // rather than a partly filled piece.
    EXPECT_TRUE(kvt::frontend::SettingsBodyProblem(body)) << c.what;
    EXPECT_TRUE(kvt::frontend::BuildSettingsPiece(body).empty()) << c.what;
  }
}

// The settings options through the command-line reader, as kvtsubmit reads them.
std::optional<std::string> ParseSettings(const std::vector<std::string>& arguments,
                                         kvt::frontend::SettingsBody* body,
                                         std::vector<std::string>* operands) {
  // The flag that the settings options set is kept local and ignored, because only the body and
  // the error matter here.
  bool given = false;
  std::vector<kvt::cli::OptionSpec> specs;
  kvt::frontend::AddSettingsOptions(body, &given, &specs);
  // The result is an error message, or empty on success; arguments that are not options go to
  // `operands`.
  return kvt::cli::ParseCommandLine(arguments, specs, operands);
}

TEST(SettingsOptions, NamedOptionsFillTheBody) {
  // Both --collate and --no-collate are accepted, each setting its own field. --arranged=1 alone
  // also yields 2 pages per sheet, hex values take a 0x prefix, and the body-word options take
  // OFFSET=VALUE.
  const std::vector<std::string> arguments = {
      "--copies", "-3", "--collate", "--no-collate", "--arranged=1", "--double-sheet",
      "--reverse", "--link", "/l/form.bin", "--link-first-page-only", "--duplex-word", "0x100",
      "--form-output", "2", "--form-value", "4294967295", "--model", "7", "--paper", "9",
      "--second-paper", "011", "--body-word", "652=5", "--body-dword", "12=0x10000", "piece"};
  kvt::frontend::SettingsBody body;
  std::vector<std::string> operands;
  const auto error = ParseSettings(arguments, &body, &operands);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(operands, std::vector<std::string>{"piece"});
  EXPECT_EQ(body.copies, -3);
  EXPECT_TRUE(body.collate && body.noCollate && body.doubleSheet && body.reverseOrder);
  EXPECT_EQ(body.pagesPerSheet, 2);
  EXPECT_EQ(body.arrangement, 1);
  EXPECT_TRUE(body.linkEnabled && body.linkFirstPageOnly);
  EXPECT_EQ(body.linkPath, "/l/form.bin");
  EXPECT_EQ(body.duplexWord, 0x100);
  EXPECT_EQ(body.formOutput, 2);
  EXPECT_EQ(body.formValue, 0xFFFFFFFFu);
  EXPECT_EQ(body.modelId, 7);
  EXPECT_EQ(body.paperCode, 9);
  EXPECT_EQ(body.secondPaperCode, 11);  // leading zeros stay decimal
  ASSERT_EQ(body.values.size(), 2u);
  EXPECT_EQ(body.values[0].offset, 652u);
  EXPECT_EQ(body.values[0].value, 5u);
  EXPECT_EQ(body.values[1].width, 4u);
  EXPECT_EQ(body.values[1].value, 0x10000u);

  // Each entry must be refused. These include copies 32768 (one past the 16-bit signed maximum), a
  // missing value or "=", a word past the body, 4294967296 (one past 32 bits), an empty link path,
  // a 0o prefix or a plus sign, and a value given to a plain switch.
  const std::vector<std::vector<std::string>> bad = {
      {"--copies", "32768"},        {"--copies"},          {"--pages-per-sheet", "3"},
      {"--arranged", "4"},          {"--form-output", "-1"}, {"--model", "x"},
      {"--body-word", "1199=1"},    {"--body-word", "5"},  {"--body-dword", "0=4294967296"},
      {"--link", ""},               {"--copies", "0o7"},   {"--copies", "+2"},
      {"--reverse=1"},             {"--pages-per-sheet", "0"},
  };
  for (const std::vector<std::string>& option : bad) {
    kvt::frontend::SettingsBody ignored;
    std::vector<std::string> none;
    // The first argument labels the failing case.
    EXPECT_TRUE(ParseSettings(option, &ignored, &none)) << option[0];
  }
}

// The INI path field holds 259 characters plus the terminating zero, so 259 characters still build
// a full piece and one more is refused.
TEST(SettingsPiece, RefusesAnIniPathWithoutRoomForItsTerminator) {
  kvt::frontend::SettingsBody body;
  body.iniPath = std::string(259, 'i');
  EXPECT_EQ(kvt::frontend::BuildSettingsPiece(body).size(), 1216u);
  body.iniPath += 'i';
  EXPECT_TRUE(kvt::frontend::BuildSettingsPiece(body).empty());

  kvt::test::ScratchSpace scratch;
  // A refused body must leave no file behind, not even an empty one.
  EXPECT_FALSE(kvt::frontend::WriteSettingsPiece(scratch.Path("S.TMP"), body));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("S.TMP")));
}

TEST(SettingsPiece, WritesTheFile) {
  kvt::test::ScratchSpace scratch;
  kvt::frontend::SettingsBody body;
  body.iniPath = "/drv/PRN.INI";
  const std::string path = scratch.Path("S.TMP");
  // The 5000 bytes of 0xEE are longer than the piece. Matching exactly the 1216 built bytes proves
  // the file is truncated and rewritten, not overwritten only at its start.
  kvt::test::WriteBytes(path, std::vector<unsigned char>(5000, 0xEE));  // replaced, not patched
  ASSERT_TRUE(kvt::frontend::WriteSettingsPiece(path, body));
  std::vector<std::uint8_t> built = kvt::frontend::BuildSettingsPiece(body);
  std::vector<unsigned char> written = kvt::test::ReadBytes(path);
  EXPECT_EQ(written, std::vector<unsigned char>(built.begin(), built.end()));
}

}  // namespace
