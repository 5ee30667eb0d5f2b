// The module directory: the code table, the join of the INI folder and the value, and the
// refusals that leave the caller's buffer as it was.
#include "common/module_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "platform/paths.h"

namespace kvt {
namespace {

// Section header that every fixture INI starts with; keys are looked up only inside this section,
// as the "missing section" case shows.
const std::string kSection = "[User Mode Printer Driver Information]\n";

// The family's directory, written out independently of the implementation's table.
struct CodeKey {
  std::uint16_t code;
  const char* key;
};
// Codes that are absent from this table have no key, for example 0, 3 to 5, 8, 9, 15, 63, 64, 78
// and 90, so their lookups must fail.
const std::vector<CodeKey> kDirectory = {
    {1, "SplResourceModule"}, {2, "UserIFModule"}, {6, "CompressModule"},
    {7, "OutputModule"}, {10, "OutputModule95"}, {11, "QjbGenModule"},
    {12, "PtnGenModule"}, {13, "NameDBModuleP"}, {14, "NameDBModuleI"},
    {16, "DrvPageModule"}, {17, "PrnPageModule"}, {19, "CMTableData"},
    {20, "ColorTransModule"}, {21, "PrnMonoModule"}, {22, "DrvMonoModule"},
    {24, "Form3Module"}, {25, "HelpFile"}, {26, "HelpFileS"},
    {27, "IMMDModule"}, {28, "JobConModule"}, {29, "CfgFileI"},
    {30, "DatFileI"}, {31, "UcfFileI"}, {32, "WatFileI"},
    {33, "ReplayModuleI"}, {34, "OutputModuleI"}, {35, "UIModuleI"},
    {36, "UIRESModuleI"}, {37, "UIRES2ModuleI"}, {38, "UtilModuleI"},
    {39, "DispMsgModule"}, {40, "PrnInfoModuleI"}, {41, "PrnInfo2ModuleI"},
    {42, "PrnModelIDI"}, {43, "UMDModule"}, {44, "LangIDI"},
    {45, "STMModuleI"}, {46, "STM2ModuleI"}, {47, "ModelNameI"},
    {48, "ICMCheckSumI"}, {49, "ProgressMeterI"}, {50, "ExeNameI"},
    {51, "ManualSetData"}, {52, "StampMarkData"}, {53, "MNLFile"},
    {54, "STMFile"}, {55, "TagData"}, {56, "RAWHandlerModule"},
    {57, "PrePrnI"}, {58, "PreviewUII"}, {59, "PrePrnJobConI"},
    {60, "PrePrnUMRI"}, {61, "PrePrnIMMDI"}, {62, "PrePrnOutputI"},
    {65, "MWModule"}, {66, "HalftoneEngineModule"}, {67, "OutPutResource"},
    {68, "WaterMarkDialog"}, {69, "InkDispControl"}, {70, "OutPutResouceNum"},
    {71, "PreviewUI2I"}, {72, "InfFileNameI"}, {73, "STM3ModuleI"},
    {74, "KVWSRUN"}, {75, "KVWSENV"}, {76, "KVWSTMS"},
    {77, "KVWSRCV"}, {79, "UMDModule95"}, {80, "FreePaperData"},
    {81, "FRPFile"}, {82, "UserIFModuleHighEnd"}, {85, "StampResourceModule"},
    {86, "StampMarkDll"}, {87, "IMMDMonoModule"}, {88, "NameDBModuleMonoP"},
    {89, "OutputModuleI_QTRX3"},
};

// Maps drive D to a fresh temporary folder, so "D:\DRV\PRN.INI" resolves to a host file under that
// folder.
class ModuleDirectoryTest : public ::testing::Test {
 protected:
  // The D mapping must exist before any WriteIni or Lookup call; TearDown clears it so later tests
  // never resolve D into a folder that has already been removed.
  void SetUp() override { plat::SetDriveFolder('D', folder_.Path()); }
  void TearDown() override { plat::SetDriveFolder('D', ""); }

  // Writes D:\DRV\PRN.INI and returns its host path.
  std::string WriteIni(const std::string& content) { return folder_.Write("DRV/PRN.INI", content); }

  // Runs the lookup into a buffer pre-filled with a pattern; returns the text on success and
  // checks that a failure left every byte as it was.
  std::optional<std::string> Lookup(std::uint16_t code, const char* iniPath,
                                    std::size_t outSize = 260) {
    // The buffer is outSize bytes plus 8 guard bytes, all '#'; GetModulePath is told only outSize,
    // so any change in the last 8 bytes means it wrote past its limit.
    std::vector<char> out(outSize + 8, '#');
    const bool found = GetModulePath(0, code, out.data(), outSize, iniPath);
    if (!found) {
      // The whole buffer, guard bytes included, must still be all '#'.
      EXPECT_EQ(std::string(out.begin(), out.end()), std::string(outSize + 8, '#'))
          << "a failed lookup changed the buffer";
      return std::nullopt;
    }
    // On success the result is read up to its NUL through out.data(), so the NUL has to lie within
    // the first outSize bytes.
    EXPECT_EQ(std::string(out.end() - 8, out.end()), "########") << "written past outSize";
    return std::string(out.data());
  }

  test::TempFolder folder_;
};

TEST_F(ModuleDirectoryTest, EveryCodeOfTheDirectoryFindsItsKey) {
  std::string ini = kSection;
  for (const CodeKey& entry : kDirectory) {
    // Each key gets the value "M<code>.DLL", for example JobConModule=M28.DLL, so the expected
    // path D:\DRV\M28.DLL shows which key was read.
    ini += std::string(entry.key) + "=M" + std::to_string(entry.code) + ".DLL\n";
  }
  WriteIni(ini);

  std::map<std::uint16_t, const char*> keys;
  for (const CodeKey& entry : kDirectory) keys[entry.code] = entry.key;
  // Codes 255, 256, 1000 and 65535 lie beyond the table; 0 to 100 then cover every gap inside it.
  std::vector<std::uint16_t> codes = {255, 256, 1000, 65535};
  for (std::uint16_t code = 0; code <= 100; ++code) codes.push_back(code);
  for (std::uint16_t code : codes) {
    SCOPED_TRACE(code);
    const auto path = Lookup(code, "D:\\DRV\\PRN.INI");
    const auto key = keys.find(code);
    // A code without a key must make ModuleKey return nullptr and the lookup fail.
    if (key == keys.end()) {
      EXPECT_EQ(ModuleKey(code), nullptr);
      EXPECT_FALSE(path);
    } else {
      EXPECT_STREQ(ModuleKey(code), key->second);
      EXPECT_EQ(path, "D:\\DRV\\M" + std::to_string(code) + ".DLL");
    }
  }
}

// The watch shows that codes without a key are refused before the INI file is opened.
TEST_F(ModuleDirectoryTest, CodesWithoutKeyFailWithoutReadingTheIniFile) {
  const std::string hostIni = WriteIni(kSection + "DispMsgModule=MSG.EXE\n");
  test::OpenWatch watch(hostIni);
  for (std::uint16_t code : {0, 3, 90, 65535}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(Lookup(code, "D:\\DRV\\PRN.INI"));
  }
  EXPECT_FALSE(watch.SawOpen());
  // The watch does see a lookup that reads the file.
  EXPECT_EQ(Lookup(39, "D:\\DRV\\PRN.INI"), "D:\\DRV\\MSG.EXE");
  EXPECT_TRUE(watch.SawOpen());
}

TEST_F(ModuleDirectoryTest, ValueReplacesTheIniFileName) {
  struct Case {
    const char* name;
    std::string ini;
    std::optional<std::string> expected;
  };
  // The value is appended to the INI folder "D:\DRV\". Section and key names match in any case,
  // but only the exact value "Error" counts as a miss. An empty value gives just the folder.
  const std::vector<Case> cases = {
      {"relative value", kSection + "JobConModule=SUB\\MOD.DLL\n", "D:\\DRV\\SUB\\MOD.DLL"},
      {"key in another case", "[user mode printer driver information]\njobconmodule=J.DLL\n",
       "D:\\DRV\\J.DLL"},
      {"value Error is a miss", kSection + "JobConModule=Error\n", std::nullopt},
      {"value error is a name", kSection + "JobConModule=error\n", "D:\\DRV\\error"},
      {"empty value gives the folder", kSection + "JobConModule=\n", "D:\\DRV\\"},
      {"missing key", kSection + "DispMsgModule=MSG.EXE\n", std::nullopt},
      {"missing section", "[Other]\nJobConModule=J.DLL\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so every lookup sees only that case's content.
    WriteIni(c.ini);
    EXPECT_EQ(Lookup(28, "D:\\DRV\\PRN.INI"), c.expected);
  }
  // A missing INI file is a miss.
  EXPECT_FALSE(Lookup(28, "D:\\DRV\\MISSING.INI"));
}

TEST_F(ModuleDirectoryTest, IniPathFormsKeepTheirFolder) {
  const std::string hostIni = WriteIni(kSection + "JobConModule=SUB\\MOD.DLL\n");
  const std::string hostFolder = folder_.Path() + "/DRV/";
  EXPECT_EQ(Lookup(28, hostIni.c_str()), hostFolder + "SUB\\MOD.DLL");
  // Mixed separators still end the folder at the last separator: "<tmp>\DRV/PRN.INI" keeps
  // "<tmp>\DRV/".
  EXPECT_EQ(Lookup(28, (folder_.Path() + "\\DRV/PRN.INI").c_str()),
            folder_.Path() + "\\DRV/SUB\\MOD.DLL");

  // Without any separator the INI file lies in the current folder, and so does the module.
  const auto previous = std::filesystem::current_path();
  // The working directory is process-wide; it is restored afterwards, and EXPECT_EQ does not
  // return early, so the restore always runs.
  std::filesystem::current_path(hostFolder);
  EXPECT_EQ(Lookup(28, "PRN.INI"), "SUB\\MOD.DLL");
  std::filesystem::current_path(previous);
}

TEST_F(ModuleDirectoryTest, LongValueIsCutTo259Characters) {
  WriteIni(kSection + "JobConModule=" + std::string(300, 'v') + "\n");
  // The 300-character value is cut to 259 characters before the join; the 1000-byte buffer makes
  // sure the value is cut and not the whole result.
  EXPECT_EQ(Lookup(28, "D:\\DRV\\PRN.INI", 1000), "D:\\DRV\\" + std::string(259, 'v'));
}

TEST_F(ModuleDirectoryTest, ResultThatDoesNotFitIsRefused) {
  WriteIni(kSection + "JobConModule=MOD.DLL\n");
  // The expected path is 14 characters, so 14 bytes leave no room for the NUL while 15 bytes fit,
  // and 0 bytes are refused.
  const std::string expected = "D:\\DRV\\MOD.DLL";
  EXPECT_FALSE(Lookup(28, "D:\\DRV\\PRN.INI", expected.size()));  // no room for the NUL
  EXPECT_EQ(Lookup(28, "D:\\DRV\\PRN.INI", expected.size() + 1), expected);
  EXPECT_FALSE(Lookup(28, "D:\\DRV\\PRN.INI", 0));
}

TEST_F(ModuleDirectoryTest, NullArgumentsFail) {
  WriteIni(kSection + "JobConModule=MOD.DLL\n");
  // A null output buffer and a null INI path both fail; Lookup also checks that its buffer stays
  // unchanged.
  EXPECT_FALSE(GetModulePath(0, 28, nullptr, 260, "D:\\DRV\\PRN.INI"));
  EXPECT_FALSE(Lookup(28, nullptr));
}

TEST(IniFolderLengthTest, FolderEndsAtTheLastSeparator) {
  // The system code page is a global setting; it is saved here and restored after the cases.
  const std::uint32_t codePage = plat::SystemCodePage();
  struct Case {
    std::uint32_t codePage;
    std::string path;
    std::size_t expected;
  };
  // The expected length covers everything up to and including the last '\\', '/' or drive colon:
  // "/etc/kvt/prn.ini" gives 9 and "D:PRN.INI" gives 2. Under code page 932, 0x95 is a lead byte,
  // so the 0x5C after it is not a separator: "D:\\\x95\x5C\\PRN.INI" gives "D:\" plus two bytes
  // plus "\", which is 6.
  const std::vector<Case> cases = {
      {65001, "D:\\DRV\\PRN.INI", 7},
      {65001, "/etc/kvt/prn.ini", 9},
      {65001, "D:\\DRV/SUB\\PRN.INI", 11},
      {65001, "PRN.INI", 0},
      {65001, "D:PRN.INI", 2},
      {65001, "", 0},
      // The second byte of this Shift-JIS character is 0x5C, a backslash only in single bytes.
      {65001, "D:\\DRV\\\x95\x5C.INI", 9},
      {932, "D:\\DRV\\\x95\x5C.INI", 7},
      {932, "D:\\\x95\x5C\\PRN.INI", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    plat::SetSystemCodePage(c.codePage);
    EXPECT_EQ(IniFolderLength(c.path), c.expected);
  }
  plat::SetSystemCodePage(codePage);
}

}  // namespace
}  // namespace kvt
