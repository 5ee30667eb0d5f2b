// The page index as the caller's side writes it: sheets of 1, 2 and 4 pages (doubled on double
// sheets), arranged sheets, blank fill, reverse order and collated copies at the end of the
// document; the page header's linked-file values and the pre-scan's copy of a linked file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "despool/despool_job_fixture.h"
#include "despool/end_of_document.h"
#include "despool/job_lifecycle.h"
#include "despool/page_index.h"
#include "despool/page_index_records.h"
#include "despool/settings.h"

namespace kvt {
namespace {

using test::BodyOptions;

// Cases that loop call TearDown() and SetUp() themselves, so each case starts from a fresh job and
// an empty spool folder.
class PageIndexTest : public test::DespoolJobTest {
 protected:
  // Hands the pages over one by one, with a worker that has nothing to do.
  void Print(const BodyOptions& options, const std::vector<std::string>& pages) {
    WithoutPrinting();
    ASSERT_TRUE(GiveSettings("S1", options, 17));
    // Each page is given on its own, so every page end adds to the index in turn.
    for (const std::string& page : pages) ASSERT_TRUE(GivePages({page})) << page;
  }
};

struct SheetCase {
  const char* label;
  BodyOptions options;
  std::vector<std::string> pages;
  // Notation: pages in sheet order, "|" closes a sheet, "-" a blank that fills one, "$" the end
  // record, and "C<n>" a copies record.
  const char* index;  // after the end of the document
};

BodyOptions Layout(std::uint16_t selector, std::uint16_t arrangement = 0, bool doubleSheet = false) {
  BodyOptions options;
  options.layoutSelector = selector;
  options.arrangement = arrangement;
  options.doubleSheet = doubleSheet;
  return options;
}
BodyOptions Reverse(std::uint16_t selector = 0) {
  BodyOptions options = Layout(selector);
  options.reverse = true;
  return options;
}
// With collate set, the copies count reaches the index as a "C" record.
BodyOptions Collated(std::int16_t copies, bool reverse = false) {
  BodyOptions options;
  options.collate = true;
  options.copies = copies;
  options.reverse = reverse;
  return options;
}
// Copies without collate: the worked case "copies left to the module" expects no "C" record.
BodyOptions Copies(std::int16_t copies) {
  BodyOptions options;
  options.copies = copies;
  return options;
}

const std::vector<std::string> kThree = {"P1", "P2", "P3"};
const std::vector<std::string> kFour = {"P1", "P2", "P3", "P4"};
const std::vector<std::string> kFive = {"P1", "P2", "P3", "P4", "P5"};

// Three pages two per sheet leave a sheet filled with one blank. Arranged double sheets order
// pages as P3 P2 P1 P4 under arrangements 0 and 2, as P2 P3 P4 P1 under 1 and 3, and in plain
// order under any other. Reverse flips the sheets but not the pages within one: "P3 P4 | P1 P2".
// The copies record holds copies less one (3 gives C2), bounded at C998; fewer than two copies
// write none.
const SheetCase kSheetCases[] = {
    {"one per sheet", {}, kThree, "P1 | P2 | P3 | $"},
    {"two per sheet", Layout(1), kThree, "P1 P2 | P3 - | $"},
    {"four per sheet", Layout(3), kFive, "P1 P2 P3 P4 | P5 - - - | $"},
    {"double sheet of one", Layout(0, 0, true), kThree, "P1 P2 | P3 - | $"},
    {"double sheet of two", Layout(1, 0, true), kFive, "P1 P2 P3 P4 | P5 - - - | $"},
    {"arranged two, arrangement 0", Layout(2, 0), kThree, "P2 P1 | - P3 | $"},
    {"arranged two, arrangement 3", Layout(2, 3), kThree, "P2 P1 | - P3 | $"},
    {"arranged four, arrangement 0", Layout(2, 0, true), kFive, "P3 P2 P1 P4 | - - P5 - | $"},
    {"arranged four, arrangement 1", Layout(2, 1, true), kFive, "P2 P3 P4 P1 | - - - P5 | $"},
    {"arranged four, arrangement 2", Layout(2, 2, true), kFive, "P3 P2 P1 P4 | - - P5 - | $"},
    {"arranged four, arrangement 3", Layout(2, 3, true), kFive, "P2 P3 P4 P1 | - - - P5 | $"},
    {"arranged four, other arrangement", Layout(2, 7, true), kFive,
     "P1 P2 P3 P4 | P5 - - - | $"},
    {"reverse, one per sheet", Reverse(), kThree, "P3 | P2 | P1 | $"},
    {"reverse, two per sheet", Reverse(1), kFour, "P3 P4 | P1 P2 | $"},
    {"reverse, two per sheet, filled", Reverse(1), kThree, "P3 - | P1 P2 | $"},
    {"reverse, arranged", Reverse(2), kFour, "P4 P3 | P2 P1 | $"},
    // Names may hold the byte values of the records; only the grammar tells where they begin.
    {"reverse, names with record bytes", Reverse(), {"A\xFF", "B\xFE\xFF"},
     "B\xFE\xFF | A\xFF | $"},
    {"collated copies", Collated(3), {"P1", "P2"}, "P1 | P2 | C2 $"},
    {"reverse with collate", Collated(2, true), {"P1", "P2"}, "P2 | P1 | C1 $"},
    {"copies bounded", Collated(32000), {"P1"}, "P1 | C998 $"},
    {"copies below one", Collated(-3), {"P1"}, "P1 | $"},
    {"copies left to the module", Copies(4), {"P1"}, "P1 | $"},
};

TEST_F(PageIndexTest, SheetsOfTheDocument) {
  for (const SheetCase& c : kSheetCases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    Print(c.options, c.pages);
    // Reverse order needs every page, so nothing is written until the end of the document.
    if (c.options.reverse) {
      EXPECT_EQ(IndexText(), "");  // nothing to print before the end
    }
    EndDoc(*job_);
    EXPECT_EQ(IndexText(), c.index);
    // The reverse index is not kept after the end of the document; only KeepFiles leaves it, as
    // the integration test shows.
    EXPECT_EQ(job_->reverseIndexPath[0], '\0');
    EXPECT_EQ(job_->workerThread, plat::kNoHandle);

    // The close's clean-up walk deletes every piece the index lists, and the index itself.
    CloseJob(job_);
    job_ = nullptr;
    // An empty folder afterwards proves the index listed every piece, blanks excepted.
    EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());
  }
}

// With pagesPerSheet still 0, each page closes a sheet of its own.
TEST_F(PageIndexTest, SheetsBeforeAnySettingsCountOnePagePerSheet) {
  WithoutPrinting();
  std::strcpy(job_->spoolFolder, "D:\\SPOOL");
  ASSERT_EQ(job_->pagesPerSheet, 0u);
  ASSERT_TRUE(GivePages({"P1", "P2"}));
  // No "$" yet, since the document has not ended.
  EXPECT_EQ(IndexText(), "P1 | P2 |");
  EXPECT_TRUE(GiveSettings("S1", Layout(1), 18));
  // The later settings record the two one-page sheets already written before them.
  EXPECT_EQ(job_->sheetsBefore, 2u);
}

// An index is created only by the first page, so the end record alone makes no file and only the
// settings piece remains.
TEST_F(PageIndexTest, EndOfDocumentWithoutPagesWritesNothing) {
  ASSERT_TRUE(GiveSettings("S1", Reverse(1), 17));
  EndDoc(*job_);
  EXPECT_EQ(job_->indexPath[0], '\0');
  EXPECT_EQ(Files(), (std::set<std::string>{"S1"}));
}

TEST_F(PageIndexTest, StoppedJobGetsNoEndRecord) {
  Print(Layout(1), kThree);
  job_->SetFlags(JobFlag::Stopped);
  EndDoc(*job_);
  // A stopped job's last sheet is left open: no blank fill, no closing "|" and no end record.
  EXPECT_EQ(IndexText(), "P1 P2 | P3");
}

// Once FormOutput is set, the next page closes the input; P3 is still accepted but never reaches
// the index.
TEST_F(PageIndexTest, FormOutputTakesTheFirstPageOnly) {
  Print({}, {"P1"});
  job_->SetFlags(JobFlag::FormOutput);
  ASSERT_TRUE(GivePages({"P2"}));
  EXPECT_TRUE(job_->HasFlag(JobFlag::InputClosed));
  ASSERT_TRUE(GivePages({"P3"}));
  EXPECT_EQ(IndexText(), "P1 | P2 |");
}

TEST_F(PageIndexTest, PageNamesReadersWouldRefuseAreRefused) {
  Print({}, {});
  // Refused paths: an empty leaf, a leaf with a control byte, and "..".
  for (const char* path : {"D:\\SPOOL\\", "D:\\SPOOL\\A\x01", "D:\\SPOOL\\.."}) {
    EXPECT_FALSE(StartPage(*job_, path)) << path;
  }
  // A refused start leaves no page open, so a following EndPage has nothing to finish.
  EXPECT_FALSE(job_->HasFlag(JobFlag::PageOpen));
}

TEST_F(PageIndexTest, PageHeaderCarriesSettingsNameAndWords) {
  WithoutPrinting();
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  std::vector<unsigned char> body = test::MakeBody({});
  StoreLe16(body.data() + 776, 0x1111);
  StoreLe16(body.data() + 782, 0x2222);
  StoreLe16(body.data() + 784, 0x3333);
  // The settings piece is 16 filler bytes followed by the body; the words at 776, 782 and 784
  // carry the marked values.
  Write("SPOOL/S2", std::string(16, 'x') + std::string(body.begin(), body.end()));
  ASSERT_TRUE(SetDevmode(*job_, SpoolPath("S2").c_str(), 18));
  // Settings replaced before any page used them are deleted at once.
  EXPECT_FALSE(Exists("S1"));  // replaced before any page
  ASSERT_TRUE(GivePages({"P1"}));

  const std::string header = PageHeader("P1");
  ASSERT_EQ(header.size(), kPageHeaderSize);
  EXPECT_EQ(header.substr(0, 16), "ORVELPrintDriver");
  // The settings name is stored with its terminating NUL.
  EXPECT_EQ(header.substr(header::kSettingsName, 3), std::string("S2\0", 3));
  // Words 776, 782 and 784 of the body, twice.
  const auto* words = reinterpret_cast<const unsigned char*>(header.data() + header::kBodyWords);
  const std::uint16_t expected[] = {0x1111, 0x2222, 0x3333, 0x1111, 0x2222, 0x3333};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LoadLe16(words + 2 * i), expected[i]) << i;
}

// ---- Linked file ----

std::uint32_t LinkFlagOf(const std::string& header) {
  // The flag is a little-endian 32-bit word at header::kLinkFlag.
  return LoadLe32(reinterpret_cast<const unsigned char*>(header.data() + header::kLinkFlag));
}

TEST_F(PageIndexTest, LinkedFileFlagOfEachPage) {
  struct Case {
    bool enabled;
    bool firstOnly;
    std::uint32_t first;
    std::uint32_t later;
  };
  // Disabled gives 0 on every page; enabled gives 1 on every page, and "first only" gives 1 on the
  // first page and 0 on later ones.
  const Case cases[] = {{false, false, 0, 0}, {true, false, 1, 1}, {true, true, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.firstOnly);
    TearDown();
    SetUp();
    BodyOptions options;
    options.linkEnabled = c.enabled;
    options.linkFirstPageOnly = c.firstOnly;
    options.linkPath = "D:\\LINK.DAT";
    Print(options, {"P1", "P2", "P3"});
    EXPECT_EQ(LinkFlagOf(PageHeader("P1")), c.first);
    EXPECT_EQ(LinkFlagOf(PageHeader("P2")), c.later);
    EXPECT_EQ(LinkFlagOf(PageHeader("P3")), c.later);
    // The path is written even on a page whose flag is 0.
    EXPECT_EQ(std::string(PageHeader("P3").c_str() + header::kLinkPath), "D:\\LINK.DAT");
  }
}

TEST_F(PageIndexTest, PreScanMakesALinkedFileOnANetworkPathLocal) {
  struct Case {
    const char* label;
    std::string linkPath;  // empty: D:\LINK.DAT as a network name, "\\tmp\...\LINK.DAT"
    std::uint32_t flag;
    bool copied;
  };
  // A network path that can be copied gets a spool copy and flag 1. One that cannot gives flag 0
  // and no copy. A local path is used as it stands, with flag 1.
  const Case cases[] = {
      {"network path", "", 1, true},
      {"network path that cannot be copied", "\\\\nohost\\share\\LINK.DAT", 0, false},
      {"local path, used where it is", "D:\\LINK.DAT", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    Write("LINK.DAT", "linked file contents");
    // With Root() "/tmp/x" this yields "\\tmp\x\LINK.DAT", a name starting with two backslashes
    // that points at the file just written.
    std::string networkPath = "\\" + Root() + "/LINK.DAT";
    std::replace(networkPath.begin(), networkPath.end(), '/', '\\');
    BodyOptions options;
    options.linkEnabled = true;
    options.linkPath = c.linkPath.empty() ? networkPath : c.linkPath;
    Print(options, {"P1"});
    ASSERT_TRUE(PreScanIndex(*job_));
    EXPECT_TRUE(job_->HasFlag(JobFlag::FirstPageSeen));
    EXPECT_EQ(job_->jobLinkFlag, c.flag);
    // The linked path is read as a NUL-terminated string from offset 8 of the job's link block.
    const std::string linkPath(reinterpret_cast<const char*>(job_->jobLinkBlock + 8));
    std::set<std::string> expected = {"S1", "P1", std::string(job_->indexPath).substr(9)};
    if (c.copied) {
      // substr(9) strips the nine characters of "D:\SPOOL\" to reach the host file name.
      ASSERT_EQ(linkPath.rfind("D:\\SPOOL\\DSP", 0), 0u) << linkPath;
      EXPECT_EQ(test::ReadHostFile(HostPath(linkPath.substr(9))), "linked file contents");
      expected.insert(linkPath.substr(9));
    } else if (c.flag == 1) {
      EXPECT_EQ(linkPath, options.linkPath);
    }
    // The copy is the only file beyond the settings, page and index; a failed copy leaves none
    // behind.
    EXPECT_EQ(Files(), expected);
  }
}

TEST_F(PageIndexTest, PreScanFailsForAMissingPage) {
  Print({}, {"P1"});
  std::filesystem::remove(HostPath("P1"));
  // A page the index lists but whose piece is gone fails the pre-scan.
  EXPECT_FALSE(PreScanIndex(*job_));
}

}  // namespace
}  // namespace kvt
