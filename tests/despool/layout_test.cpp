// What a settings body asks of the job: pages per sheet and their arrangement, double sheets
// and collation, applied in full or as a later change. (Form output is in its own test.)
#include "despool/layout.h"

#include <gtest/gtest.h>

#include <memory>

#include "despool/driver_folder.h"
#include "despool/settings_body.h"

namespace kvt {
namespace {

using test::SettingsBody;

// kSelectorValid decides whether the selector is read at all: the cases without it give one page
// per sheet (two with kDouble) whatever the selector holds.
constexpr std::uint8_t kSelectorValid = body::kLayoutSelectorValidBit;
constexpr std::uint8_t kDouble = body::kDoubleSheetBit;

// With the selector valid, 0 gives one page, 1 gives two, 2 gives two arranged, 3 gives four, and
// 4 gives one. kDouble then doubles the count, so selector 3 on double sheets gives 8.
TEST(LayoutTest, PagesPerSheetFromTheLayoutSelector) {
  struct Case {
    std::uint8_t layoutBits;
    std::uint16_t selector;
    std::uint32_t pagesPerSheet;
    bool arranged;
  };
  const Case cases[] = {
      {kSelectorValid, 1, 2, false},
      {kSelectorValid | kDouble, 1, 4, false},
      {kSelectorValid, 2, 2, true},
      {kSelectorValid | kDouble, 2, 4, true},
      {kSelectorValid, 3, 4, false},
      {kSelectorValid | kDouble, 3, 8, false},
      {kSelectorValid, 0, 1, false},
      {kSelectorValid | kDouble, 4, 2, false},
      {0, 3, 1, false},  // the selector is not valid: whatever it holds
      {kDouble, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << int{c.layoutBits} << " selector " << c.selector);
    auto job = std::make_unique<DespoolJob>();
    // Set beforehand so that every case expecting no arrangement proves the apply clears the flag,
    // and does not merely leave it unset.
    job->SetFlags(JobFlag::Arranged);  // left from earlier settings
    // Every body carries arrangement 3, but it is checked only where the selector makes an
    // arranged sheet.
    const SettingsBody settings = SettingsBody()
                                      .U8(body::kLayoutBits, c.layoutBits)
                                      .U16(body::kLayoutSelector, c.selector)
                                      .U16(body::kArrangement, 3);
    // true marks the job's first settings; the last test passes false for a later change.
    EXPECT_TRUE(ApplySettingsLayout(*job, settings.data(), true));
    EXPECT_EQ(job->pagesPerSheet, c.pagesPerSheet);
    EXPECT_EQ(job->HasFlag(JobFlag::Arranged), c.arranged);
    EXPECT_EQ(job->HasFlag(JobFlag::DoubleSheet), (c.layoutBits & kDouble) != 0);
    if (c.arranged) {
      EXPECT_EQ(job->arrangement, 3);
    }
  }
}

// Collation holds only for request 1 without kNoCollateBit. In every other case Collate stays off
// and the job's copies drop to 1, leaving the count to whatever reads the body later.
TEST(LayoutTest, CollationWhenAskedForAndNotLeftToThePrinter) {
  struct Case {
    std::uint16_t request;
    std::uint8_t optionBits;
    bool collate;
    std::uint32_t copies;
  };
  const Case cases[] = {
      {1, 0, true, 3},
      {1, body::kNoCollateBit, false, 1},
      {0, 0, false, 1},
      {2, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "request " << c.request << " options " << int{c.optionBits});
    auto job = std::make_unique<DespoolJob>();
    // Set to 3 so the cases show whether the layout step keeps the count (3) or resets it (1).
    job->copies = 3;  // taken from the body before the layout step
    const SettingsBody settings = SettingsBody()
                                      .U16(body::kCollateRequest, c.request)
                                      .U8(body::kOptionBits, c.optionBits);
    EXPECT_TRUE(ApplySettingsLayout(*job, settings.data(), true));
    EXPECT_EQ(job->HasFlag(JobFlag::Collate), c.collate);
    EXPECT_EQ(job->copies, c.copies);
  }
}

// The second apply, with false, follows the later body only in its layout.
TEST(LayoutTest, LaterSettingsKeepCopiesCollationAndDoubleSheetOfTheFirst) {
  auto job = std::make_unique<DespoolJob>();
  job->copies = 4;
  const SettingsBody first = SettingsBody()
                                 .U16(body::kCollateRequest, 1)
                                 .U8(body::kLayoutBits, kSelectorValid | kDouble)
                                 .U16(body::kLayoutSelector, 2);
  ASSERT_TRUE(ApplySettingsLayout(*job, first.data(), true));
  // Selector 2 on double sheets: two arranged pages, doubled to 4.
  ASSERT_EQ(job->pagesPerSheet, 4u);

  // The change asks for no collation and single sheets; only the layout follows it.
  const SettingsBody later = SettingsBody()
                                 .U8(body::kOptionBits, body::kNoCollateBit)
                                 .U8(body::kLayoutBits, kSelectorValid)
                                 .U16(body::kLayoutSelector, 3);
  // The later body drops kDouble and sets kNoCollateBit, but neither reaches the job.
  EXPECT_TRUE(ApplySettingsLayout(*job, later.data(), false));
  EXPECT_EQ(job->copies, 4u);
  EXPECT_TRUE(job->HasFlag(JobFlag::Collate));
  EXPECT_TRUE(job->HasFlag(JobFlag::DoubleSheet));
  // 8 because the kept double-sheet flag doubles selector 3's four pages, although the later body
  // asks for single sheets.
  EXPECT_EQ(job->pagesPerSheet, 8u);
  // Selector 3 is not an arranged layout, so the flag set by the first body is cleared.
  EXPECT_FALSE(job->HasFlag(JobFlag::Arranged));
}

}  // namespace
}  // namespace kvt
