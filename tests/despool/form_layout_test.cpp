// The form layout built from a settings body, and the paper areas computed through the resource
// module (the substitute kvtres, and a fixture whose resources are damaged).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "despool/driver_folder.h"
#include "despool/layout.h"
#include "despool/settings_body.h"

namespace kvt {
namespace {

using test::DriverFolder;
using test::SettingsBody;

// Paper code passed as the first and second paper code and looked up in the model's paper table,
// as in the "A4 from the table" case below.
constexpr std::uint16_t kA4 = 9;
constexpr std::uint16_t kLetter = 1;

// Starts from a value-initialised PaperArea, so any field not named here is zero and the whole
// struct can be compared with SameBytes.
PaperArea Area(std::uint16_t width, std::uint16_t height, std::uint16_t printableWidth,
               std::uint16_t printableHeight, std::uint16_t code) {
  PaperArea area{};
  area.paperWidth = width;
  area.paperHeight = height;
  area.printableWidth = printableWidth;
  area.printableHeight = printableHeight;
  area.paperCode = code;
  return area;
}

::testing::AssertionResult SameBytes(const void* actual, const void* expected, std::size_t size) {
  // On a mismatch, every differing offset is listed with both values; for example a byte left at
  // the 0xAA fill shows as " 3 (170, not 0)".
  if (std::memcmp(actual, expected, size) == 0) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure() << "differs at bytes";
  for (std::size_t i = 0; i < size; ++i) {
    // The bytes are read as unsigned char so values above 127 print as 128 to 255, and int{} makes
    // the stream print numbers instead of characters.
    const auto a = static_cast<const unsigned char*>(actual)[i];
    const auto e = static_cast<const unsigned char*>(expected)[i];
    if (a != e) result << " " << i << " (" << int{a} << ", not " << int{e} << ")";
  }
  return result;
}

// A4 on model 1 (600 dpi, 4.2 mm margins): the table's printable 793 x 1136 hundredths of an
// inch come back as 2014 x 2885 tenths of a millimetre.
const PaperArea kA4OnModel1 = Area(2100, 2970, 2014, 2885, kA4);

// Fills every body word that BuildFormLayout reads and compares the whole layout byte for byte,
// padding included.
TEST(FormLayoutTest, EveryFieldFromTheBody) {
  DriverFolder driver;
  auto job = driver.NewJob();
  const SettingsBody settings = SettingsBody()
                                    .U16(body::kModelId, 1)
                                    .U16(body::kOrientation, 1)
                                    .U16(body::kFirstPaperCode, kA4)
                                    .U16(body::kSides, 2)
                                    .U16(body::kFinishingSelector, 2)
                                    .U16(body::kCompared652, 0x1234)
                                    .U8(body::kLayoutBits, body::kLayoutSelectorValidBit)
                                    .U16(body::kLayoutSelector, 3)
                                    .U16(body::kScale, 30)
                                    .U16(body::kScaleBound, 120)
                                    .U16(body::kSecondPaperCode, 1000)
                                    .U16(body::kSecondPaperUnit + 2, 850)
                                    .U16(body::kSecondPaperUnit + 4, 1100)
                                    .U16(body::kWord710, 0xBEEF);
  // Fields that are not listed must stay zero, for example the layout's own unit and any word the
  // body does not feed.
  FormLayout expected{};
  expected.orientation = 1;
  expected.firstPaper = kA4OnModel1;
  // Layout selector 3 with the valid bit set gives code 4, as in the pages cases below.
  expected.pagesPerSheetCode = 4;
  expected.scale = 30;  // not bounded: bit 0 of the layout bits is clear
  // Code 1000 is user-defined, so the size comes from the words after kSecondPaperUnit. With the
  // unit word left 0, 850 x 1100 hundredths of an inch become 2159 x 2794 tenths of a millimetre.
  expected.secondPaper = Area(2159, 2794, 2075, 2710, 1000);
  expected.bodyWord652 = 0x1234;
  expected.constantTwo = 2;
  // Sides 2 gives sidesCode 1; any other value gives 2.
  expected.sidesCode = 1;
  expected.bodyWord710 = 0xBEEF;
  expected.modelId = 1;
  // Sides 2 with finishing selector 2 and no finishing bits gives code 2.
  expected.finishingCode = 2;

  FormLayout layout;
  // Any byte BuildFormLayout skips keeps 0xAA and shows up in SameBytes as 170.
  std::memset(&layout, 0xAA, sizeof layout);  // every byte not set must come out 0
  ASSERT_TRUE(BuildFormLayout(*job, &layout, settings.data()));
  EXPECT_TRUE(SameBytes(&layout, &expected, sizeof layout));
  EXPECT_TRUE(driver.Notices().empty());
}

TEST(FormLayoutTest, CodesDerivedFromTheBody) {
  DriverFolder driver;
  auto job = driver.NewJob();
  // EXPECT instead of ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void, and this lambda returns the layout.
  const auto build = [&](const SettingsBody& settings) {
    FormLayout layout{};
    EXPECT_TRUE(BuildFormLayout(*job, &layout, settings.data()));
    return layout;
  };
  // Model 1 with A4 on both papers lets the paper lookups succeed, so only the field under test
  // changes.
  const auto base = [] {
    return SettingsBody().U16(body::kModelId, 1).U16(body::kFirstPaperCode, kA4).U16(
        body::kSecondPaperCode, kA4);
  };

  struct ScaleCase {
    std::uint8_t bits;
    std::uint16_t scale, bound, expected;
  };
  // With the bounded bit set, the scale is raised to 50, lowered to 200, then lowered to the
  // bound: 30 becomes 50, 250 becomes 200, and 150 with bound 120 becomes 120. Without the bit,
  // the scale passes unchanged, even 250 over a bound of 100.
  for (const ScaleCase& c : {ScaleCase{body::kBoundedScaleBit, 30, 120, 50},
                             ScaleCase{body::kBoundedScaleBit, 250, 400, 200},
                             ScaleCase{body::kBoundedScaleBit, 150, 120, 120},
                             ScaleCase{body::kBoundedScaleBit, 120, 150, 120},
                             ScaleCase{0, 30, 120, 30}, ScaleCase{0, 250, 100, 250}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " bound " << c.bound);
    EXPECT_EQ(build(base().U8(body::kLayoutBits, c.bits).U16(body::kScale, c.scale).U16(
                        body::kScaleBound, c.bound))
                  .scale,
              c.expected);
  }

  struct PagesCase {
    std::uint8_t bits;
    std::uint16_t selector, expected;
  };
  // With the valid bit set, selectors 1 and 2 give 2, selector 3 gives 4, and 0 or 4 give 0.
  // Without the bit, selector 3 also gives 0.
  for (const PagesCase& c : {PagesCase{body::kLayoutSelectorValidBit, 1, 2},
                             PagesCase{body::kLayoutSelectorValidBit, 2, 2},
                             PagesCase{body::kLayoutSelectorValidBit, 3, 4},
                             PagesCase{body::kLayoutSelectorValidBit, 0, 0},
                             PagesCase{body::kLayoutSelectorValidBit, 4, 0}, PagesCase{0, 3, 0}}) {
    SCOPED_TRACE(testing::Message() << "bits " << int{c.bits} << " selector " << c.selector);
    EXPECT_EQ(build(base().U8(body::kLayoutBits, c.bits).U16(body::kLayoutSelector, c.selector))
                  .pagesPerSheetCode,
              c.expected);
  }

  struct FinishingCase {
    std::uint16_t sides, selector, bits, expected;
  };
  // With finishing selector 0 and bit 0x20, the result is 3 for either number of sides. With two
  // sides, selector 2 gives 2 and selector 1 gives 0. With one side and selector 1, bits 0x00 or
  // 0x40 give 32, 0x20 gives 16, and 0x60 gives 0.
  for (const FinishingCase& c :
       {FinishingCase{2, 0, 0x20, 3}, FinishingCase{2, 2, 0x00, 2}, FinishingCase{2, 1, 0x00, 0},
        FinishingCase{1, 0, 0x20, 3}, FinishingCase{1, 1, 0x00, 32}, FinishingCase{1, 1, 0x40, 32},
        FinishingCase{1, 1, 0x60, 0}, FinishingCase{1, 1, 0x20, 16}}) {
    SCOPED_TRACE(testing::Message() << "sides " << c.sides << " selector " << c.selector
                                    << " bits " << c.bits);
    const FormLayout layout = build(base()
                                        .U16(body::kSides, c.sides)
                                        .U16(body::kFinishingSelector, c.selector)
                                        .U16(body::kFinishingBits, c.bits));
    EXPECT_EQ(layout.finishingCode, c.expected);
    EXPECT_EQ(layout.sidesCode, c.sides == 2 ? 1 : 2);
  }
  // Only orientation 1 is kept; 0 and 2 both come out as 2.
  EXPECT_EQ(build(base().U16(body::kOrientation, 0)).orientation, 2);
  EXPECT_EQ(build(base().U16(body::kOrientation, 2)).orientation, 2);
  EXPECT_TRUE(driver.Notices().empty());
}

TEST(FormLayoutTest, PaperAreasByCode) {
  DriverFolder driver;
  auto job = driver.NewJob();
  struct Case {
    const char* what;
    std::uint16_t code, model, unit, width, height;
    PaperArea expected;
  };
  // Code 999 is looked up and not found, yet the call succeeds with a zero size. Codes 256, 1000
  // and 65535 take the width and height arguments. Unit 1 takes 2100 x 2970 as they are, and model
  // 2's margins leave 2016 x 2886.
  const Case cases[] = {
      {"A4 from the table", kA4, 1, 0, 0, 0, kA4OnModel1},
      // 816 x 1066 hundredths: dots at 1200 dpi both ways, the height read back at 600 dpi.
      {"Letter on an uneven model", kLetter, 2, 0, 0, 0, Area(2159, 2794, 2072, 5415, kLetter)},
      {"999 is looked up, and missing", 999, 1, 0, 850, 1100, Area(0, 0, 0, 0, 999)},
      {"256 is user-defined", 256, 1, 0, 850, 1100, Area(2159, 2794, 2075, 2710, 256)},
      {"1000 is user-defined", 1000, 2, 1, 2100, 2970, Area(2100, 2970, 2016, 2886, 1000)},
      {"65535 is user-defined", 65535, 1, 0, 850, 1100, Area(2159, 2794, 2075, 2710, 65535)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaperArea area;
    std::memset(&area, 0xAA, sizeof area);
    // ASSERT, since even a code missing from the table must return true.
    ASSERT_TRUE(ComputePaperArea(c.code, *job, &area, c.model, c.unit, c.width, c.height));
    EXPECT_TRUE(SameBytes(&area, &c.expected, sizeof area));
  }
  EXPECT_TRUE(driver.Notices().empty());
}

TEST(FormLayoutTest, MissingOrDamagedResourcesRaiseNotice505) {
  struct Case {
    const char* what;
    const char* resourceModule;  // null: the INI file names none
    std::uint16_t model, code;
    bool computed;
  };
  // The damaged fixture: model 1 is cut short, model 2 has no horizontal and model 3 no
  // vertical resolution, model 4 is sound, and the paper table counts more than it holds.
  const Case cases[] = {
      {"no resource module", nullptr, 1, kA4, false},
      {"no such model", "kvtres", 7, kA4, false},
      {"model data cut short", "kvt_damaged_resources", 1, 256, false},
      {"no horizontal resolution", "kvt_damaged_resources", 2, 256, false},
      {"no vertical resolution", "kvt_damaged_resources", 3, 256, false},
      {"paper table counting past its end", "kvt_damaged_resources", 4, kA4, false},
      {"user-defined paper needs no table", "kvt_damaged_resources", 4, 256, true},
  };
  DriverFolder driver;
  auto job = driver.NewJob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> modules;
    if (c.resourceModule != nullptr) modules["SplResourceModule"] = c.resourceModule;
    driver.NameModules(modules);
    PaperArea area{};
    EXPECT_EQ(ComputePaperArea(c.code, *job, &area, c.model, 0, 850, 1100), c.computed);
    // A success expects no notice. The final check after the loop catches any extra notice.
    const std::vector<int> expected = c.computed ? std::vector<int>{} : std::vector<int>{505};
    EXPECT_EQ(driver.NextNotices(expected.size()), expected);
  }
  EXPECT_TRUE(driver.Notices().empty()) << "a notice too many";
}

}  // namespace
}  // namespace kvt
