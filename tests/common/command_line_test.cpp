// The command-line reader every program shares: the forms Linux users type, and the one-line
// errors for the rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace {

// Each field is set only by the handlers built in Parse, so the defaults show which options were
// never seen; an empty error means the whole line was accepted.
struct Parsed {
  bool quiet = false;
  bool verbose = false;
  std::string output;
  std::vector<std::string> operands;
  std::optional<std::string> error;
};

// The specs are rebuilt on every call, and their handlers capture this call's result by reference,
// so no case sees another case's options; the third field is true only for output, the option that
// takes a value.
Parsed Parse(const std::vector<std::string>& arguments) {
  Parsed parsed;
  const std::vector<kvt::cli::OptionSpec> specs = {
      {"quiet", 'q', false, [&](std::string_view) { return parsed.quiet = true; }},
      {"verbose", 'v', false, [&](std::string_view) { return parsed.verbose = true; }},
      {"output", 'o', true,
       [&](std::string_view value) {
         // The value is stored before it is judged, and only "bad" is refused, which is what the
         // error cases use to draw out the "needs a valid value" message.
         parsed.output = value;
         return value != "bad";
       }},
  };
  // Operands come back through the pointer, and the returned text is either the one-line error or
  // nothing when every argument was accepted.
  parsed.error = kvt::cli::ParseCommandLine(arguments, specs, &parsed.operands);
  return parsed;
}

// Each row covers one form: a separate value, an attached value with "=" or right after the
// letter, a run of short flags whose last letter takes the next argument, and "--" ending the
// options while a lone "-" stays an operand.
TEST(CommandLine, ReadsTheFormsUsersType) {
  const struct {
    std::vector<std::string> arguments;
    std::string output;
    std::vector<std::string> operands;
    bool quiet;
  } cases[] = {
      {{"--output", "f", "a"}, "f", {"a"}, false},
      {{"--output=f", "a"}, "f", {"a"}, false},
      {{"--output=", "a"}, "", {"a"}, false},
      {{"-o", "f", "a"}, "f", {"a"}, false},
      {{"-of", "a"}, "f", {"a"}, false},
      {{"-qvo", "f"}, "f", {}, true},
      {{"a", "-q", "b"}, "", {"a", "b"}, true},        // options after operands
      {{"-o", "-q"}, "-q", {}, false},                  // a value may begin with '-'
      {{"-", "--", "-q", "--output=x"}, "", {"-", "-q", "--output=x"}, false},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    // An assertion in the loop leaves the test at the first bad case, and the error is
    // dereferenced only when it holds a value.
    ASSERT_FALSE(parsed.error) << *parsed.error;
    EXPECT_EQ(parsed.output, c.output);
    EXPECT_EQ(parsed.operands, c.operands);
    EXPECT_EQ(parsed.quiet, c.quiet);
  }
}

// Messages name an option the way it was typed, so "-obad" is reported as -o and not as --output.
TEST(CommandLine, SaysWhatIsWrongInOneLine) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--outp", "f"}, "unknown option --outp"},  // no abbreviations
      {{"-x"}, "unknown option -x"},
      {{"--output"}, "option --output needs a value"},
      {{"-o"}, "option -o needs a value"},
      {{"--quiet=yes"}, "option --quiet takes no value"},
      {{"--output", "bad"}, "option --output needs a valid value, not 'bad'"},
      {{"-obad"}, "option -o needs a valid value, not 'bad'"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.arguments);
    ASSERT_TRUE(parsed.error) << c.error;
    EXPECT_EQ(*parsed.error, c.error);
  }
  EXPECT_EQ(kvt::cli::UsageLine("kvtx", "no FILE"), "kvtx: no FILE; try 'kvtx --help'");
}

// A leading zero still reads as decimal ("010" is 10), "0x" or "0X" starts hexadecimal, and both
// bounds are inclusive.
TEST(CommandLine, NumbersAreDecimalOrHexadecimal) {
  std::int16_t small = 0;
  EXPECT_TRUE(kvt::cli::ParseInteger<std::int16_t>("010", -32768, 32767, &small));
  EXPECT_EQ(small, 10);
  EXPECT_TRUE(kvt::cli::ParseInteger<std::int16_t>("-32768", -32768, 32767, &small));
  EXPECT_EQ(small, -32768);
  EXPECT_TRUE(kvt::cli::ParseInteger<std::int16_t>("0x7fff", -32768, 32767, &small));
  EXPECT_EQ(small, 32767);
  std::uint32_t word = 0;
  EXPECT_TRUE(kvt::cli::ParseInteger<std::uint32_t>("0XFFFFFFFF", 0, 0xFFFFFFFFu, &word));
  EXPECT_EQ(word, 0xFFFFFFFFu);
  for (const char* bad : {"", "-", "0x", "+1", "-0x1", "1.0", "1e3", " 1", "0b1", "32768",
                          "-32769", "99999999999999999999"}) {
    // These fail on a missing digit, a plus sign, a negative hexadecimal, surrounding text,
    // another base, or a value past the range or past 64 bits.
    EXPECT_FALSE(kvt::cli::ParseInteger<std::int16_t>(bad, -32768, 32767, &small)) << bad;
  }
  // A negative value is refused for an unsigned type even though the range starts at 0.
  EXPECT_FALSE(kvt::cli::ParseInteger<std::uint32_t>("-1", 0, 0xFFFFFFFFu, &word));
  EXPECT_FALSE(kvt::cli::ParseInteger<std::uint32_t>("4294967296", 0, 0xFFFFFFFFu, &word));
  // The minimum holds as the maximum does.
  long long count = 0;
  EXPECT_FALSE(kvt::cli::ParseInteger<long long>("0", 1, 4, &count));
  EXPECT_TRUE(kvt::cli::ParseInteger<long long>("1", 1, 4, &count));
  EXPECT_EQ(count, 1);
}

}  // namespace
