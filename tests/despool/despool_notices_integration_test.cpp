// The notices the caller's side raises for input it cannot use, shown by the real message
// program: 504 for a settings piece or record shorter than its body and for an index that
// cannot be appended to, 505 for a page ended without its piece and for a damaged index met
// by the close's clean-up walk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "despool/despool_job_fixture.h"
#include "despool/end_of_document.h"
#include "despool/job_lifecycle.h"
#include "despool/outcome.h"
#include "despool/page_index.h"
#include "despool/settings.h"
#include "platform/fault_injection.h"
#include "platform/paths.h"

namespace kvt {
namespace {

class DespoolNoticeTest : public test::DespoolJobTest {
 protected:
  void SetUp() override {
    DespoolJobTest::SetUp();
    WithoutPrinting();
    ASSERT_TRUE(GiveSettings("S1", {}, 17));  // names the INI file for the notices
  }

  // A fresh job with one page of a two-page sheet, whose change of settings fails at the
  // `nthWrite` write after it.
  void FailSheetFill(std::uint32_t nthWrite) {
    CloseJob(job_);
    job_ = StartDoc(plat::kNoHandle, 7, 1);
    ASSERT_NE(job_, nullptr);
    WithoutPrinting();
    test::BodyOptions twoASheet;
    twoASheet.layoutSelector = 1;
    ASSERT_TRUE(GiveSettings("S2", twoASheet, 18));
    ASSERT_TRUE(GivePages({"P1"}));
    test::BodyOptions changed;
    changed.marker = 3;
    WriteSettings("S3", changed);
    plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull, nthWrite);
    EXPECT_FALSE(SetDevmode(*job_, SpoolPath("S3").c_str(), 18));
    plat::testing::ClearFaults();
  }
};

TEST_F(DespoolNoticeTest, UnusableInputIsReported) {
  struct Case {
    const char* label;
    std::function<void()> action;
    int code;
  };
  const Case cases[] = {
      {"settings piece shorter than its body",
       [this] {
         Write("SPOOL/S2", std::string(16 + 700, 'x'));
         EXPECT_FALSE(SetDevmode(*job_, SpoolPath("S2").c_str(), 18));
       },
       504},
      {"settings record shorter than its body",
       [this] {
         const std::vector<unsigned char> record = test::MakeRecord(18, {}, 0);
         std::uint32_t taken = 0;
         EXPECT_FALSE(WriteSettingsRecord(*job_, record.data(), 1203, &taken));
       },
       504},
      {"index missing",
       [this] {
         const unsigned char end = 255;
         EXPECT_FALSE(AppendIndex(*job_, &end, 1, IndexTarget::First));
       },
       504},
      {"page ended without its piece",
       [this] {
         EXPECT_FALSE(StartPage(*job_, SpoolPath("MISSING").c_str()));
         EXPECT_FALSE(EndPage(*job_));
       },
       505},
      {"damaged index at the close",
       [this] {
         ASSERT_TRUE(GivePages({"P1"}));
         Write("SPOOL/P1", std::string(kPageHeaderSize, '\0'));
         std::string index;
         ASSERT_TRUE(plat::ToHostPath(job_->indexPath, &index));
         std::FILE* file = std::fopen(index.c_str(), "ab");
         ASSERT_NE(file, nullptr);
         std::fputc(3, file);
         std::fclose(file);
         CloseJob(job_);
         job_ = nullptr;
       },
       505},
      // A change of settings after a page, with two pages a sheet: the sheet is filled with a
      // blank page (the first write), then ended (the second); either failure is told once.
      {"blank page of a sheet fill cannot be appended", [this] { FailSheetFill(1); }, 504},
      {"end of a filled sheet cannot be appended", [this] { FailSheetFill(2); }, 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.action();
    EXPECT_EQ(driver_->Notices(1), std::vector<int>{c.code});  // that one and no other
  }
}

// The end of the document gives up when the page index cannot be completed: each way fails
// the job with notice 504 and a reason, where it used to end the job without a word.
TEST_F(DespoolNoticeTest, EndOfDocumentThatCannotCompleteTheIndexFailsTheJob) {
  struct Case {
    const char* label;
    test::BodyOptions settings;
    plat::testing::Call failing;
    const char* reason;
  };
  test::BodyOptions twoUp;
  twoUp.layoutSelector = 1;
  test::BodyOptions reverse;
  reverse.reverse = true;
  const Case cases[] = {
      {"the last sheet's blank page cannot be appended", twoUp, plat::testing::Call::Write,
       "the last sheet could not be completed in the page index"},
      {"the reverse index cannot be mapped", reverse, plat::testing::Call::Map,
       "the reverse page index could not be mapped"},
      {"the end record cannot be appended", {}, plat::testing::Call::Write,
       "the end of the document could not be written to the page index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(GiveSettings("S2", c.settings, 18));
    ASSERT_TRUE(GivePages({"P1"}));
    plat::testing::FailNextCall(c.failing, plat::Error::DiskFull);
    EndDoc(*job_);
    plat::testing::ClearFaults();
    const JobOutcomeRecord outcome = ReportJobOutcome(*job_);
    EXPECT_EQ(outcome.kind, JOB_OUTCOME_FAILED);
    EXPECT_STREQ(outcome.reason, c.reason);
    EXPECT_EQ(driver_->Notices(1), std::vector<int>{504});
    // A fresh job for the next case, as SetUp makes it.
    CloseJob(job_);
    job_ = StartDoc(plat::kNoHandle, 7, 1);
    ASSERT_NE(job_, nullptr);
    WithoutPrinting();
    ASSERT_TRUE(GiveSettings("S1", {}, 17));
  }
}

}  // namespace
}  // namespace kvt
