// kvtreg's value texts: what each type takes from a command line, and how values are shown.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvtreg/value_text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvt::tools::ParsedValue;
using plat::ValueType;

// Type names match regardless of case, as DWORD and Sz show. A dword takes decimal or 0x hex up to
// 4294967295 and is stored lowest byte first, so 0x1A2b gives 2B 1A 00 00. A sign, empty text, a
// bare 0x or a trailing space is refused.
TEST(ValueText, CommandLineDataIsParsedByType) {
  struct Case {
    const char* type;
    const char* data;
    bool valid;
    ValueType parsed;
    Bytes bytes;
  } cases[] = {
      {"dword", "1", true, ValueType::Number, {1, 0, 0, 0}},
      {"DWORD", "4294967295", true, ValueType::Number, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"dword", "0x1A2b", true, ValueType::Number, {0x2B, 0x1A, 0, 0}},
      {"dword", "4294967296", false, {}, {}},
      {"dword", "-1", false, {}, {}},
      {"dword", "+1", false, {}, {}},
      {"dword", "", false, {}, {}},
      {"dword", "0x", false, {}, {}},
      {"dword", "1 ", false, {}, {}},
      {"sz", "/var/tmp/capture file.bin", true, ValueType::Text,
       Bytes{'/', 'v', 'a', 'r', '/', 't', 'm', 'p', '/', 'c', 'a', 'p', 't', 'u', 'r', 'e', ' ',
             'f', 'i', 'l', 'e', '.', 'b', 'i', 'n'}},
      {"Sz", "", true, ValueType::Text, {}},
      {"binary", "e8070C00", true, ValueType::Binary, {0xE8, 0x07, 0x0C, 0x00}},
      {"binary", "", true, ValueType::Binary, {}},
      {"binary", "abc", false, {}, {}},
      {"binary", "zz", false, {}, {}},
      {"text", "x", false, {}, {}},
  };
  // Binary takes pairs of hex digits in either case. An odd count ("abc") or a non-hex digit is
  // refused, and empty text gives no bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.data + "'");
    ParsedValue value;
    std::string reason;
    EXPECT_EQ(kvt::tools::ParseValue(c.type, c.data, &value, &reason), c.valid);
    if (c.valid) {
      EXPECT_EQ(value.type, c.parsed);
      EXPECT_EQ(value.bytes, c.bytes);
    } else {
      // A refused parse must give a reason. The value is not checked then.
      EXPECT_FALSE(reason.empty());
    }
  }
}

// A dword of four bytes shows in decimal; any other size shows as hex bytes. Text drops its
// trailing NUL and keeps a backslash single. With printable set, control bytes show as lower-case
// \xNN; without it they pass unchanged. An unknown type shows hex.
TEST(ValueText, ValuesAreShownByType) {
  struct Case {
    ValueType type;
    Bytes bytes;
    bool printable;
    std::string shown;
  } cases[] = {
      {ValueType::Number, {0xFF, 0xFF, 0xFF, 0xFF}, true, "4294967295"},
      {ValueType::Number, {1, 2}, true, "0102"},  // not a number's size: the bytes
      {ValueType::Text, {'a', '\\', 'b', 0}, true, "a\\b"},
      {ValueType::Text, {'a', '\t', 0x1B, 0}, true, "a\\x09\\x1b"},
      {ValueType::Text, {'a', '\n', 0}, false, "a\n"},
      {ValueType::Binary, {0xE8, 0x07, 0x00}, true, "e80700"},
      {ValueType::Binary, {}, true, ""},
      {static_cast<ValueType>(7), {0xAB}, true, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvt::tools::ShowValue(c.type, c.bytes, c.printable), c.shown);
  }
  EXPECT_EQ(kvt::tools::TypeName(ValueType::Number), "dword");
  EXPECT_EQ(kvt::tools::TypeName(ValueType::Text), "sz");
  EXPECT_EQ(kvt::tools::TypeName(ValueType::Binary), "binary");
  // An unknown type is named by its number.
  EXPECT_EQ(kvt::tools::TypeName(static_cast<ValueType>(7)), "type 7");
}

}  // namespace
