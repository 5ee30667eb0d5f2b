// The error notice with the real message program: what kvtmsg receives from either form, and
// what it says for the system's codes, an unknown code and a wrong command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error_notice.h"
#include "common/test_helpers.h"
#include "platform/paths.h"

namespace kvt {
namespace {

// The section that the notice searches for DispMsgModule, the entry that names the message program
// beside the INI file.
const std::string kSection = "[User Mode Printer Driver Information]\n";
// The built message program, linked into driver folders by LayOutDriver and run directly by the
// run tests.
const std::string kMessageProgram = std::string(KVT_BIN_DIR) + "/kvtmsg";

class MessageProgramTest : public ::testing::Test {
 protected:
  // Drive D is mapped to the temporary folder, so a path such as "D:\DRV\PRN.INI" resolves inside
  // it. The report fifo can only be made here, after the folder exists.
  void SetUp() override {
    plat::SetDriveFolder('D', folder_.Path());
    report_.emplace(folder_.Path() + "/report");
  }
  // The mapping is cleared so that a later test never resolves D: into a folder that has been
  // removed.
  void TearDown() override { plat::SetDriveFolder('D', ""); }

  // A driver folder with the message program copied in as MSG.EXE beside the INI file.
  void LayOutDriver(const std::string& folder, const std::string& iniName) {
    folder_.Write(folder + "/" + iniName, kSection + "DispMsgModule=MSG.EXE\n");
    // The link lets the built program run under the name the INI file gives, from inside the
    // driver folder.
    std::filesystem::create_symlink(kMessageProgram, folder_.Path() + "/" + folder + "/MSG.EXE");
  }

  test::TempFolder folder_;
  // This is optional because its path depends on folder_, so it is emplaced in SetUp.
  std::optional<test::LineFifo> report_;
  // Members are built in declaration order, so folder_ already has its path here. The variable
  // points the message program at the fifo, from which each test reads the six items it received,
  // one per line.
  test::ScopedEnvironment reportPath_{"KVT_MESSAGE_REPORT", (folder_.Path() + "/report").c_str()};
  // Both display variables stay unset for the test's lifetime, so the program has no graphical
  // session to reach.
  test::ScopedEnvironment noDisplay_{"DISPLAY", nullptr};
  test::ScopedEnvironment noWayland_{"WAYLAND_DISPLAY", nullptr};
};

// The items are the program's path in drive form, the caller token, the product, the code in
// decimal, "0", and the INI file's name without its folder. The despooler form also returns a
// launch result, and a value above 31 is what this test takes as a success.
TEST_F(MessageProgramTest, BothFormsHandTheSixItemsToTheProgram) {
  LayOutDriver("DRV", "PRN.INI");
  ErrorNotice("D:\\DRV\\PRN.INI", 505);
  EXPECT_EQ(report_->NextLines(6), (std::vector<std::string>{"D:\\DRV\\MSG.EXE", "KVTPRNT",
                                                             "ORVEL/PrinterDriver", "505", "0",
                                                             "PRN.INI"}));

  EXPECT_GT(DespoolerErrorNotice("D:\\DRV\\PRN.INI", 7), 31u);
  EXPECT_EQ(report_->NextLines(6), (std::vector<std::string>{"D:\\DRV\\MSG.EXE", "KVTPRNT",
                                                             "ORVEL/PrinterDriver", "7", "0",
                                                             "PRN.INI"}));
}

// Blanks in the folder and in the file name must not split an item, so each one arrives as a
// single argument.
TEST_F(MessageProgramTest, BlanksInPathsReachTheProgramInsideTheirItems) {
  LayOutDriver("MY DRV", "MY PRN.INI");
  EXPECT_GT(DespoolerErrorNotice("D:\\MY DRV\\MY PRN.INI", 508), 31u);
  EXPECT_EQ(report_->NextLines(6), (std::vector<std::string>{"D:\\MY DRV\\MSG.EXE", "KVTPRNT",
                                                             "ORVEL/PrinterDriver", "508", "0",
                                                             "MY PRN.INI"}));
}

// A message program that the INI file names but that is not there: the server's notice is
// silent (the next notice is the first to arrive) and the despooler's gives the launch's result
// for a program that was not found.
TEST_F(MessageProgramTest, MissingMessageProgramIsSilent) {
  // When the named program is absent, the server form writes nothing and the despooler form
  // returns 2. The fifo lines read next come from code 503, which shows that 505 never arrived.
  folder_.Write("GONE/PRN.INI", kSection + "DispMsgModule=MISSING.EXE\n");
  ErrorNotice("D:\\GONE\\PRN.INI", 505);
  EXPECT_EQ(DespoolerErrorNotice("D:\\GONE\\PRN.INI", 504), 2u);

  LayOutDriver("DRV", "PRN.INI");
  ErrorNotice("D:\\DRV\\PRN.INI", 503);
  EXPECT_EQ(report_->NextLines(6), (std::vector<std::string>{"D:\\DRV\\MSG.EXE", "KVTPRNT",
                                                             "ORVEL/PrinterDriver", "503", "0",
                                                             "PRN.INI"}));
}

// The program is run directly with the notice's own token and product. Each known code must be
// explained after "PRN.INI: error CODE: ", must not say "unknown", and must exit with 0.
TEST(MessageProgramRunTest, SaysWhatEachCodeMeans) {
  std::vector<std::string> messages;
  for (const char* code : {"503", "504", "505", "507", "508"}) {
    SCOPED_TRACE(code);
    const auto result = test::RunProgram(
        {kMessageProgram, kNoticeCallerToken, kNoticeProduct, code, "0", "PRN.INI"});
    EXPECT_EQ(result.exitCode, 0);
    const std::string lead = std::string("PRN.INI: error ") + code + ": ";
    const std::size_t at = result.errorOutput.find(lead);
    ASSERT_NE(at, std::string::npos) << result.errorOutput;
    EXPECT_EQ(result.errorOutput.find("unknown"), std::string::npos) << result.errorOutput;
    messages.push_back(result.errorOutput.substr(at + lead.size()));
  }
  // Comparing every pair shows that no two codes share a message.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (std::size_t j = i + 1; j < messages.size(); ++j) EXPECT_NE(messages[i], messages[j]);
  }

  // An unknown code is still reported and still exits with 0, unlike a wrong command line.
  const auto unknown = test::RunProgram(
      {kMessageProgram, kNoticeCallerToken, kNoticeProduct, "999", "0", "PRN.INI"});
  EXPECT_EQ(unknown.exitCode, 0);
  EXPECT_NE(unknown.errorOutput.find("unknown error code 999"), std::string::npos)
      << unknown.errorOutput;
}

TEST(MessageProgramRunTest, RefusesAnUnexpectedCommandLine) {
  const std::string p = kMessageProgram;
  // Each line spoils one thing: the token, the product, a code that is not digits, is negative, is
  // above 65535 or is empty, one item too few, or one too many. Each must exit with 2.
  const std::vector<std::vector<std::string>> lines = {
      {p, "WRONGTK", kNoticeProduct, "505", "0", "PRN.INI"},
      {p, kNoticeCallerToken, "OTHER/PrinterDriver", "505", "0", "PRN.INI"},
      {p, kNoticeCallerToken, kNoticeProduct, "5x5", "0", "PRN.INI"},
      {p, kNoticeCallerToken, kNoticeProduct, "-5", "0", "PRN.INI"},
      {p, kNoticeCallerToken, kNoticeProduct, "65536", "0", "PRN.INI"},
      {p, kNoticeCallerToken, kNoticeProduct, "", "0", "PRN.INI"},
      {p, kNoticeCallerToken, kNoticeProduct, "505", "0"},
      {p, kNoticeCallerToken, kNoticeProduct, "505", "0", "PRN.INI", "extra"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    const auto result = test::RunProgram(line);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errorOutput.find("unexpected command line"), std::string::npos)
        << result.errorOutput;
  }
}

}  // namespace
}  // namespace kvt
