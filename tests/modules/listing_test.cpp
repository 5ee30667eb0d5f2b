// What kvtdecode prints: JSON strings escaped to valid JSON, the JSON lines of the reference
// stream, and the readable listing's sheets and summary.
#include <gtest/gtest.h>

#include <sstream>

#include "job_stream_samples.h"
#include "modules/kvtdecode/json_text.h"
#include "modules/kvtdecode/listing.h"

namespace kvt::decode::testing {
namespace {

constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha256Empty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(JsonText, EscapesWhatJsonNeedsAndKeepsValidUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"P1.TMP", R"("P1.TMP")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x1B\x01\x00\x7F", 4), R"("\u001b\u0001\u0000\u007f")"},
      {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x96\xA8", "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x96\xA8\""},
      // A lone continuation byte, a cut sequence, an overlong form, a surrogate.
      {"\x80", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

std::string List(ListingKind kind, const Bytes& stream) {
  std::ostringstream out;
  const auto listing = MakeListing(kind, out);
  MemorySource source(stream);
  EXPECT_FALSE(ReadJobStream(source, *listing));
  listing->Finish(stream.size());
  return out.str();
}

TEST(Listing, JsonShowsEveryEventOfTheReadableListingWithItsOffset) {
  // One page per sheet, so that the blank page starts a second sheet.
  Bytes stream = ReferenceStream();
  stream[kRefOpen + 16 + 28] = 1;
  const std::string abc = kSha256Abc;
  const std::string empty = kSha256Empty;
  const std::string lines[] = {
      R"({"event":"command","text":"@JOB","offset":0})",
      R"({"event":"open","copies":2,"selector":1,"double":true,"offset":6,"handle":7,)"
      R"("collate":1,"pages_per_sheet":1,"arrangement":3,"reverse":true,"duplex_word":256,)"
      R"("model":257,"paper":9,"second_paper":11,"form_output":0,"form_value":77})",
      R"({"event":"sheet","number":1,"offset":58})",
      R"({"event":"page","name":"P1.TMP","size":3,"sha256":")" + abc +
          R"(","offset":58,"handle":7,"settings":"S1.TMP","disposable":true,"linked":true,)"
          R"("sheet":1})",
      R"({"event":"sheet","number":2,"offset":101})",
      R"({"event":"page","name":null,"size":0,"sha256":")" + empty +
          R"(","offset":101,"handle":7,"settings":null,"disposable":false,"linked":false,)"
          R"("sheet":2})",
      R"({"event":"close","offset":129,"handle":7,"pages":2})",
      R"({"event":"end","offset":157,"openings":1,"sheets":2,"pages":2,"blank_pages":1})",
  };
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(List(ListingKind::Json, stream), expected);

  // With the reference's 4 pages on a sheet both pages share sheet 1.
  const std::string shared = List(ListingKind::Json, ReferenceStream());
  EXPECT_EQ(shared.find(R"("event":"sheet","number":2)"), std::string::npos) << shared;
  EXPECT_NE(shared.find(R"("offset":101,"handle":7,"settings":null,"disposable":false,)"
                        R"("linked":false,"sheet":1})"),
            std::string::npos)
      << shared;
}

TEST(Listing, ReadableListingGroupsPagesIntoSheets) {
  // The reference settings put 4 pages on a sheet; with 1 (a plain body) every page is a sheet.
  Bytes stream = ReferenceStream();
  stream[kRefOpen + 16 + 28] = 1;
  const std::string text = List(ListingKind::Readable, stream);
  EXPECT_NE(text.find("settings 7 opened: copies 2, collate 1, 1 per sheet (selector 1, "
                      "arrangement 3), double sheet yes, reverse order yes, duplex word 0x0100"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sheet 1\n        58      page P1.TMP, 3 bytes, sha256 " +
                      std::string(kSha256Abc) + ", settings S1.TMP, disposable, linked file\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sheet 2\n       101      blank page\n"), std::string::npos) << text;
  EXPECT_NE(text.find("settings openings 1, sheets 2, pages 2, blank pages 1\n"), std::string::npos)
      << text;

  // A page name with a control character is shown quoted and escaped.
  stream[kRefPage + 16 + 8] = 0x1B;
  EXPECT_NE(List(ListingKind::Readable, stream).find(R"(page "\u001b1.TMP")"), std::string::npos);
}

}  // namespace
}  // namespace kvt::decode::testing
