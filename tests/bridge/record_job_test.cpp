// BridgeRecordJob: the port test, the save-file dialog, the record file and the server start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/bridge_operations.h"
#include "bridge/record_job.h"
#include "bridge/scratch_space.h"
#include "platform/file_dialog.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace {

using kvt::test::ReadBytes;

// Reads the NUL-terminated text of the 260-byte field at offset, stopping at the first NUL or at
// the field's end; offset 520, for example, gives the port field.
std::string TextAt(const std::vector<unsigned char>& record, std::size_t offset) {
  std::string text;
  for (std::size_t i = offset; i < offset + 260 && record[i] != 0; ++i) text += static_cast<char>(record[i]);
  return text;
}

// Joins four bytes little-endian. The top byte is widened to 32 unsigned bits before its shift by
// 24, so that shift is never done on a signed int.
std::uint32_t WordAt(const std::vector<unsigned char>& record, std::size_t offset) {
  return record[offset] | record[offset + 1] << 8 | record[offset + 2] << 16 |
         static_cast<std::uint32_t>(record[offset + 3]) << 24;
}

class RecordJob : public ::testing::Test {
 protected:
  // Restores the dialog answer and the server wait limit, which tests change, so neither carries
  // into the next test.
  void TearDown() override {
    plat::ClearSaveDialogAnswerForTesting();
    kvt::bridge::SetServerWaitLimitMs(kvt::bridge::kDefaultServerWaitLimitMs);
  }

  // Stands for a running server: the protect mutex exists while this is held.
  plat::Handle PretendServerRuns() {
    // The bridge judges a server to be running by this mutex's existence; each test closes the
    // handle at its end.
    plat::Handle protect = plat::CreateMutex("KVmtxSSSMemProtect", false);
    EXPECT_NE(protect, plat::kNoHandle);
    return protect;
  }

  std::uint32_t Record(const char* port, std::uint32_t launchWord = 0,
                       const char* printer = "Office") {
    return BridgeRecordJob(printer, "Report", port, "fourth", recordPath_.c_str(), 0, launchWord);
  }

  kvt::test::ScratchSpace scratch_;
  std::string recordPath_ = scratch_.Path("JOB0001.REC");
};

TEST_F(RecordJob, WritesTheRecordByteForByte) {
  plat::Handle server = PretendServerRuns();
  ASSERT_EQ(BridgeRecordJob("Office", "Report", "LPT1:", "fourth", recordPath_.c_str(), 0x00010000,
                            0x2),
            1u);
  // Four 260-byte text fields at 0, 260, 520 and 780 fill 1040 bytes. The option word at 1040 and
  // the launch word at 1044 then end the record at 1048.
  std::vector<unsigned char> expected(1048, 0);
  auto put = [&](std::size_t offset, const std::string& text) {
    std::copy(text.begin(), text.end(), expected.begin() + static_cast<long>(offset));
  };
  put(0, "Office");
  put(260, "Report");
  put(520, "LPT1:");
  put(780, "fourth");
  expected[1042] = 0x01;  // option word 0x00010000, little-endian
  expected[1044] = 0x02;  // launch word 0x2
  EXPECT_EQ(ReadBytes(recordPath_), expected);
  plat::CloseHandle(server);
}

// The port counts as print-to-file when it is "file" in any case, alone or followed by ':' and
// more. The port field then holds the dialog's answer instead of the port.
TEST_F(RecordJob, PortTestDecidesWhetherTheDialogAsks) {
  plat::Handle server = PretendServerRuns();
  const std::string chosen = scratch_.Path("chosen.prn");
  plat::SetSaveDialogAnswerForTesting(chosen);
  struct Case {
    const char* port;
    bool printToFile;
  } cases[] = {
      {"LPT1:", false}, {"FILE:", true},  {"file", true},  {"File:", true},
      {"FILE:xyz", true}, {"FILES", false}, {"FIL", false}, {"", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Record(c.port), 1u) << c.port;
    std::vector<unsigned char> record = ReadBytes(recordPath_);
    ASSERT_EQ(record.size(), 1048u);
    EXPECT_EQ(TextAt(record, 520), c.printToFile ? chosen : std::string(c.port)) << c.port;
    EXPECT_EQ(WordAt(record, 1044), 0u) << "a running server: the launch word stays " << c.port;
  }
  plat::CloseHandle(server);
}

// A cancelled dialog and an over-long answer both make the call return 0 before any record file is
// created.
TEST_F(RecordJob, CancelledOrUnusableDialogWritesNothing) {
  plat::Handle server = PretendServerRuns();
  plat::SetSaveDialogAnswerForTesting(std::nullopt);
  EXPECT_EQ(Record("FILE:"), 0u);
  EXPECT_FALSE(std::filesystem::exists(recordPath_));

  plat::SetSaveDialogAnswerForTesting("/" + std::string(259, 'x'));  // no room for its NUL
  EXPECT_EQ(Record("FILE:"), 0u);
  EXPECT_FALSE(std::filesystem::exists(recordPath_));
  plat::CloseHandle(server);
}

// Each missing document, port, fourth text or path gives 0 with nothing written. Only the printer
// may be null, and it is stored as an empty field.
TEST_F(RecordJob, MissingArgumentsFailAndANullPrinterIsEmpty) {
  plat::Handle server = PretendServerRuns();
  const char* path = recordPath_.c_str();
  EXPECT_EQ(BridgeRecordJob("P", nullptr, "LPT1:", "", path, 0, 0), 0u);
  EXPECT_EQ(BridgeRecordJob("P", "D", nullptr, "", path, 0, 0), 0u);
  EXPECT_EQ(BridgeRecordJob("P", "D", "LPT1:", nullptr, path, 0, 0), 0u);
  EXPECT_EQ(BridgeRecordJob("P", "D", "LPT1:", "", nullptr, 0, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(recordPath_));

  ASSERT_EQ(BridgeRecordJob(nullptr, "D", "LPT1:", "", path, 0, 0), 1u);
  EXPECT_EQ(TextAt(ReadBytes(recordPath_), 0), "");
  plat::CloseHandle(server);
}

// The existing 1100-byte file is written over, not truncated. The 300-character name is cut to 259
// characters plus a NUL, and bytes 1048 to 1099 keep their 0xAA.
TEST_F(RecordJob, LongTextsAreCutAndALongerFileKeepsItsTail) {
  plat::Handle server = PretendServerRuns();
  kvt::test::WriteBytes(recordPath_, std::vector<unsigned char>(1100, 0xAA));
  const std::string longName(300, 'P');
  ASSERT_EQ(Record("LPT1:", 0, longName.c_str()), 1u);
  std::vector<unsigned char> record = ReadBytes(recordPath_);
  ASSERT_EQ(record.size(), 1100u);
  EXPECT_EQ(TextAt(record, 0), longName.substr(0, 259));
  EXPECT_EQ(record[259], 0);
  EXPECT_EQ(TextAt(record, 260), "Report");
  EXPECT_EQ(std::vector<unsigned char>(record.begin() + 1048, record.end()),
            std::vector<unsigned char>(52, 0xAA));
  plat::CloseHandle(server);
}

// With DISPLAY set, the bridge runs zenity from PATH and passes each option as its own argument.
// The script's answer contains "; " and gets ".prn" appended.
TEST_F(RecordJob, DesktopDialogIsStartedWithPlainArgumentsAndItsAnswerTaken) {
  plat::Handle server = PretendServerRuns();
  scratch_.SetVariable("DISPLAY", ":0");
  const std::string arguments = scratch_.Path("arguments");
  // A stand-in dialog: it notes its arguments and answers a name without extension.
  scratch_.InstallScript("zenity", "for a in \"$@\"; do echo \"$a\" >> '" + arguments +
                                       "'; done; echo '" + scratch_.Path("report; x") + "'");
  ASSERT_EQ(Record("FILE:"), 1u);
  EXPECT_EQ(TextAt(ReadBytes(recordPath_), 520), scratch_.Path("report; x.prn"))
      << "the default extension is added, the text taken as it is";
  std::ifstream noted(arguments);
  std::vector<std::string> lines;
  for (std::string line; std::getline(noted, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                             "--file-filter=Printer Files(*.prn) | *.prn",
                                             "--file-filter=All Files(*.*) | *"}));

  std::filesystem::remove(recordPath_);
  // The cancelling script is renamed over zenity, so the next call finds it; its exit status 1
  // counts as a cancel.
  scratch_.InstallScript("zenity-cancel", "exit 1");
  std::filesystem::remove(scratch_.ProgramsFolder() + "/zenity");
  std::filesystem::rename(scratch_.ProgramsFolder() + "/zenity-cancel",
                          scratch_.ProgramsFolder() + "/zenity");
  EXPECT_EQ(Record("FILE:"), 0u) << "the user cancelled";
  EXPECT_FALSE(std::filesystem::exists(recordPath_));
  plat::CloseHandle(server);
}

TEST_F(RecordJob, PrintToFileWithoutServerStartsOneAndWaitsForIt) {
  // Created before the server starts, so the server's create opens this same event and the final
  // SetEvent ends it.
  plat::Handle quit = plat::CreateEvent("KVtestFakeServerQuit", true, false);
  ASSERT_NE(quit, plat::kNoHandle);
  scratch_.InstallProgram(kvt::bridge::kServerProgram, KVT_BIN_DIR "/kvt_test_fake_server");
  plat::SetSaveDialogAnswerForTesting(scratch_.Path("out.prn"));

  const auto start = std::chrono::steady_clock::now();
  // Launch word 0 is passed, yet the record's launch word becomes kLaunchStartServer because no
  // protect mutex existed.
  ASSERT_EQ(Record("file:", 0), 1u);
  // Legacy front ends rely on the 400 ms before the first look.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(kvt::bridge::ServerRuns()) << "the call returns once the protect mutex exists";
  std::vector<unsigned char> record = ReadBytes(recordPath_);
  EXPECT_EQ(WordAt(record, 1044), kvt::kLaunchStartServer);
  EXPECT_EQ(TextAt(record, 520), scratch_.Path("out.prn"));
  plat::SetEvent(quit);
  plat::CloseHandle(quit);
}

TEST_F(RecordJob, StartFailuresReturnZeroAndKeepTheRecord) {
  // Two poll periods keep the failing wait short. PATH then lists only the programs folder, so the
  // server program is found only if installed there.
  kvt::bridge::SetServerWaitLimitMs(2 * kvt::bridge::kServerPollMs);
  ::setenv("PATH", scratch_.ProgramsFolder().c_str(), 1);  // nothing else to find

  EXPECT_EQ(Record("LPT1:", kvt::kLaunchStartServer), 0u) << "no program to start";
  EXPECT_EQ(ReadBytes(recordPath_).size(), 1048u);

  std::filesystem::remove(recordPath_);
  scratch_.InstallScript(kvt::bridge::kServerProgram, "exit 0");  // never creates the mutex
  // Both failures return 0 after the record is written, so the 1048-byte record and its launch
  // word stay on disk.
  EXPECT_EQ(Record("LPT1:", kvt::kLaunchStartServer), 0u) << "the bounded wait ends";
  EXPECT_EQ(ReadBytes(recordPath_).size(), 1048u);
  EXPECT_EQ(WordAt(ReadBytes(recordPath_), 1044), kvt::kLaunchStartServer);
}

}  // namespace
