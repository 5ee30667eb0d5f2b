// The error notice's command line: its six items, how blanks stay inside one item, and the
// refusals (no message program, an overlong line, an item that cannot be passed as text).
#include "common/error_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kvt {
namespace {

const std::string kSection = "[User Mode Printer Driver Information]\n";
constexpr NoticeForm kForms[] = {NoticeForm::ReplayServer, NoticeForm::Despooler};

class ErrorNoticeLineTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::SetDriveFolder('D', folder_.Path()); }
  void TearDown() override { plat::SetDriveFolder('D', ""); }

  // The line of both forms, which agree for every path of these tests; nullopt when refused,
  // after checking that the buffer was left as it was.
  std::optional<std::string> Line(const char* iniPath, std::uint16_t code) {
    std::optional<std::string> lines[2];
    for (int form = 0; form < 2; ++form) {
      char out[kNoticeLineSize + 8];
      std::fill(std::begin(out), std::end(out), '#');
      if (BuildNoticeCommandLine(kForms[form], iniPath, code, out, sizeof(out))) {
        lines[form] = out;
      } else {
        EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), '#'));
      }
    }
    EXPECT_EQ(lines[0], lines[1]) << "the two forms disagree";
    return lines[0];
  }

  test::TempFolder folder_;
};

TEST_F(ErrorNoticeLineTest, SixItemsSeparatedBySingleSpaces) {
  folder_.Write("DRV/PRN.INI", kSection + "DispMsgModule=MSG.EXE\n");
  EXPECT_EQ(Line("D:\\DRV\\PRN.INI", 505), "D:\\DRV\\MSG.EXE KVTPRNT ORVEL/PrinterDriver 505 0 PRN.INI");
  EXPECT_EQ(Line("D:\\DRV\\PRN.INI", 7), "D:\\DRV\\MSG.EXE KVTPRNT ORVEL/PrinterDriver 7 0 PRN.INI");
  EXPECT_EQ(Line("D:\\DRV\\PRN.INI", 65535),
            "D:\\DRV\\MSG.EXE KVTPRNT ORVEL/PrinterDriver 65535 0 PRN.INI");
}

TEST_F(ErrorNoticeLineTest, NoMessageProgramMeansNoNotice) {
  folder_.Write("DRV/PRN.INI", kSection + "JobConModule=J.DLL\n");
  EXPECT_FALSE(Line("D:\\DRV\\PRN.INI", 505));
  EXPECT_FALSE(Line(nullptr, 505));
  // Both starts are silent and the caller goes on.
  ErrorNotice("D:\\DRV\\PRN.INI", 505);
  ErrorNotice(nullptr, 505);
  EXPECT_EQ(DespoolerErrorNotice("D:\\DRV\\PRN.INI", 505), 0u);
}

TEST_F(ErrorNoticeLineTest, ItemsWithBlanksStayWhole) {
  folder_.Write("MY DRV/PRN FILE.INI", kSection + "DispMsgModule=MSG PROG.EXE\n");
  const auto line = Line("D:\\MY DRV\\PRN FILE.INI", 504);
  ASSERT_TRUE(line);
  EXPECT_EQ(plat::SplitCommandLine(*line),
            (std::vector<std::string>{"D:\\MY DRV\\MSG PROG.EXE", "KVTPRNT", "ORVEL/PrinterDriver",
                                      "504", "0", "PRN FILE.INI"}));
}

TEST_F(ErrorNoticeLineTest, ItemsThatCannotBePassedAsTextAreRefused) {
  folder_.Write("DRV/PRN.INI", kSection + "DispMsgModule=MSG\"X.EXE\n");
  folder_.Write("DRV/Q\"UOTE.INI", kSection + "DispMsgModule=MSG.EXE\n");
  folder_.Write("DRV/TAB\tNAME.INI", kSection + "DispMsgModule=MSG.EXE\n");
  EXPECT_FALSE(Line("D:\\DRV\\PRN.INI", 505));
  EXPECT_FALSE(Line("D:\\DRV\\Q\"UOTE.INI", 505));
  EXPECT_FALSE(Line("D:\\DRV\\TAB\tNAME.INI", 505));
}

TEST_F(ErrorNoticeLineTest, LineLongerThanItsBufferIsRefusedNotCut) {
  // "D:\DRV\" + value + " KVTPRNT ORVEL/PrinterDriver 505 0 PRN.INI" (42 characters after it)
  const std::string tail = " KVTPRNT ORVEL/PrinterDriver 505 0 PRN.INI";
  const std::size_t longest = kNoticeLineSize - 1 - 7 - tail.size();
  folder_.Write("DRV/PRN.INI", kSection + "DispMsgModule=" + std::string(longest, 'm') + "\n");
  EXPECT_EQ(Line("D:\\DRV\\PRN.INI", 505), "D:\\DRV\\" + std::string(longest, 'm') + tail);
  folder_.Write("DRV/PRN.INI", kSection + "DispMsgModule=" + std::string(longest + 1, 'm') + "\n");
  EXPECT_FALSE(Line("D:\\DRV\\PRN.INI", 505));

  // A caller's buffer must hold the line and its terminator; one that cannot is left as it
  // was, and so is the guard byte behind it.
  folder_.Write("DRV/PRN.INI", kSection + "DispMsgModule=MSG.EXE\n");
  const std::string whole = "D:\\DRV\\MSG.EXE" + tail;
  struct Row {
    std::size_t size;
    bool fits;
  };
  for (const Row row : {Row{20, false}, Row{whole.size(), false}, Row{whole.size() + 1, true}}) {
    SCOPED_TRACE(row.size);
    std::vector<char> buffer(row.size + 1, '#');  // the last byte is the guard
    const bool built = BuildNoticeCommandLine(NoticeForm::Despooler, "D:\\DRV\\PRN.INI", 505,
                                              buffer.data(), row.size);
    EXPECT_EQ(built, row.fits);
    if (row.fits) {
      EXPECT_EQ(std::string(buffer.data()), whole);
    } else {
      EXPECT_EQ(std::string(buffer.data(), row.size), std::string(row.size, '#'));
    }
    EXPECT_EQ(buffer[row.size], '#');
  }
}

TEST_F(ErrorNoticeLineTest, HostIniPathNamesItsFileAfterTheLastSlash) {
  const std::string hostIni = folder_.Write("DRV/PRN.INI", kSection + "DispMsgModule=MSG.EXE\n");
  EXPECT_EQ(Line(hostIni.c_str(), 503),
            folder_.Path() + "/DRV/MSG.EXE KVTPRNT ORVEL/PrinterDriver 503 0 PRN.INI");
}

}  // namespace
}  // namespace kvt
