// The CUPS filter's reading of a job's IPP options and of the queue's PPD: CUPS's quoting, the
// options that change a job's settings (and those that leave the bundle's), the values refused
// with a line that says what is supported, and the driver a PPD names.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/byte_order.h"
#include "cups/job_options.h"
#include "cups/queue_driver.h"
#include "despool/settings_body.h"

namespace kvt::cups {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// SplitOptions lowercases each name, turns a bare name into "true" and a "no" prefix into "false",
// and keeps only the last value of a repeated name, so x ends as "2".
TEST(JobOptions, SplitsOptionsAsCupsWritesThem) {
  EXPECT_EQ(SplitOptions("number-up=2 Collate noOutputOrder x=1 x=2"),
            (Options{{"number-up", "2"}, {"collate", "true"}, {"outputorder", "false"}, {"x", "2"}}));
  // Tabs and runs of spaces separate options. Single quotes are removed, double quotes are removed
  // with their backslash escapes undone, and a braced value is kept whole with its inner quotes.
  // An option with an empty name ("=stray") is dropped.
  EXPECT_EQ(SplitOptions("  job-name='a b'\tnote=\"say \\\"hi\\\"\" media-col={x=1 y=\"2 3\"} =stray"),
            (Options{{"job-name", "a b"}, {"note", "say \"hi\""}, {"media-col", "{x=1 y=\"2 3\"}"}}));
  EXPECT_TRUE(SplitOptions("").empty());
}

TEST(JobOptions, OnlyOptionsTheJobCarriesChangeItsSettings) {
  // What CUPS gives every job: copies 1 and number-up=1 leave the bundle's settings.
  JobOptions none;
  // ReadJobOptions returns nullopt on success and the refusal text otherwise. A copies argument of
  // "1" and number-up=1 are taken as no request, and finishings and print-color-mode are not read.
  ASSERT_EQ(ReadJobOptions("1", "finishings=3 number-up=1 print-color-mode=monochrome", &none),
            std::nullopt);
  // Each field stays an empty optional, so ApplyJobOptions leaves the bundle's values for all of
  // them.
  EXPECT_FALSE(none.copies || none.collate || none.pagesPerSheet || none.reverse);

  JobOptions all;
  ASSERT_EQ(ReadJobOptions("3", "number-up=4 outputorder=reverse collate=true "
                                "multiple-document-handling=separate-documents-uncollated-copies",
                           &all),
            std::nullopt);
  EXPECT_EQ(all.copies, 3);
  EXPECT_EQ(all.pagesPerSheet, 4);
  EXPECT_EQ(all.reverse, true);
  EXPECT_EQ(all.collate, true) << "collate wins over multiple-document-handling";

  JobOptions handling;
  // Without a collate option, the uncollated handling value sets collate to false.
  // outputorder=normal sets reverse to an explicit false rather than leaving it unset.
  ASSERT_EQ(ReadJobOptions("2", "multiple-document-handling=separate-documents-uncollated-copies "
                                "outputorder=normal",
                           &handling),
            std::nullopt);
  EXPECT_EQ(handling.collate, false);
  EXPECT_EQ(handling.reverse, false);
}

TEST(JobOptions, RefusesWhatKvtCannotDo) {
  const struct {
    const char* copies;
    const char* options;
    const char* error;
  } cases[] = {
      {"0", "", "the copies argument '0' is no number from 1 to 32767"},
      {"40000", "", "the copies argument '40000'"},
      {"two", "", "the copies argument 'two'"},
      {"1", "number-up=6", "number-up=6 is not supported: kvt puts 1, 2 or 4 pages on a sheet"},
      {"1", "outputorder=sideways", "outputorder=sideways is not supported"},
      {"1", "collate=maybe", "collate=maybe is not supported"},
  };
  // The refusal is matched as a prefix: rfind at position 0 is 0 only when the text starts with
  // c.error. value_or("") makes a wrong success fail, because the empty string starts with no
  // expected text.
  for (const auto& c : cases) {
    JobOptions options;
    EXPECT_EQ(ReadJobOptions(c.copies, c.options, &options).value_or("").rfind(c.error, 0), 0u)
        << c.copies << " " << c.options;
  }
}

TEST(JobOptions, WritesTheSettingsBodyAndTellsThePrinterCopies) {
  std::array<unsigned char, kSettingsBodySize> settings{};
  // Five copies with the no-collate bit set means the printer itself makes the copies.
  StoreLe16(settings.data() + body::kCopies, 5);
  settings[body::kOptionBits] = body::kNoCollateBit | body::kLinkEnabledBit;
  settings[body::kLayoutBits] = body::kDoubleSheetBit;
  EXPECT_EQ(PrinterCopies(settings), 5u) << "uncollated copies are the printer's";

  ApplyJobOptions(JobOptions{}, settings);
  EXPECT_EQ(body::U16(settings.data(), body::kCopies), 5) << "no option, no change";

  // The fields are copies 2, collate true, 2 pages per sheet and reverse true. Collating clears
  // the no-collate bit and sets the collate request, and reverse adds its bit while the link bit
  // is kept.
  ApplyJobOptions(JobOptions{2, true, 2, true}, settings);
  EXPECT_EQ(body::U16(settings.data(), body::kCopies), 2);
  EXPECT_EQ(body::U16(settings.data(), body::kCollateRequest), 1);
  EXPECT_EQ(settings[body::kOptionBits], body::kLinkEnabledBit | body::kReverseOrderBit);
  EXPECT_EQ(settings[body::kLayoutBits], body::kDoubleSheetBit | body::kLayoutSelectorValidBit);
  EXPECT_EQ(body::U16(settings.data(), body::kLayoutSelector), 1);
  EXPECT_EQ(PrinterCopies(settings), 1u) << "collated copies are kvt's own sheets";

  // Copies stay at 2 because the option is unset. collate=false sets the request back to 0 but
  // does not set the no-collate bit again, and the printer copy count becomes 2.
  ApplyJobOptions(JobOptions{std::nullopt, false, 4, false}, settings);
  EXPECT_EQ(body::U16(settings.data(), body::kCollateRequest), 0);
  EXPECT_EQ(body::U16(settings.data(), body::kLayoutSelector), 3);
  EXPECT_EQ(settings[body::kOptionBits], body::kLinkEnabledBit);
  EXPECT_EQ(PrinterCopies(settings), 2u);
}

TEST(QueueDriver, TakesTheDriverThePpdNames) {
  // A "*%" line is a PPD comment, so a keyword inside it does not count, and no keyword gives
  // nullopt.
  EXPECT_EQ(DriverIniOfPpd("*PPD-Adobe: \"4.3\"\n*% *kvtDriverIni: \"/no\"\n"), std::nullopt);
  // CRLF line ends and spaces around the quoted value are accepted. The value must be an absolute
  // path in double quotes.
  EXPECT_EQ(DriverIniOfPpd("*PPD-Adobe: \"4.3\"\r\n*kvtDriverIni:  \"/opt/drv/driver.ini\" \r\n"),
            "/opt/drv/driver.ini");
  // A relative, unquoted, empty or inner-quoted value gives an empty string, not nullopt. That
  // tells a refused driver apart from a PPD that names none.
  for (const char* bad : {"*kvtDriverIni: \"driver.ini\"", "*kvtDriverIni: /opt/driver.ini",
                          "*kvtDriverIni: \"\"", "*kvtDriverIni: \"/a\"b\""}) {
    EXPECT_EQ(DriverIniOfPpd(bad), std::string()) << bad;
  }
}

}  // namespace
}  // namespace kvt::cups
