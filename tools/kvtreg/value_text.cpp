// Registry values as command-line text and back.
#include "tools/kvtreg/value_text.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace kvt::tools {
namespace {

// Matches type names regardless of case, byte by byte through tolower on unsigned char. A length
// mismatch ends the comparison at once.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The prefix is taken only when digits follow it, so "0x" alone stays decimal and fails:
// from_chars stops after the "0". For example, "0x1F" gives 31 and "4294967295" fits, while
// "4294967296" is out of range and "-1" has no digits to read.
bool ParseNumber(std::string_view text, std::uint32_t* number) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number, base);
  // Requiring `end` at the end of the text rejects trailing text such as "12a".
  return error == std::errc() && end == text.data() + text.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length fails before any byte is read. An empty text gives an empty vector and succeeds,
// which is how `binary` with no digits makes an empty value.
bool ParseHex(std::string_view text, std::vector<std::uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte, the first as the high half: "0aFF" gives 0x0a, 0xff.
    bytes->push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

// Digits are always lower case, so data set as "0AFF" reads back as "0aff".
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

}  // namespace

bool ParseValue(std::string_view type, std::string_view data, ParsedValue* value,
                std::string* reason) {
  if (EqualsIgnoringCase(type, "dword")) {
    std::uint32_t number = 0;
    if (!ParseNumber(data, &number)) {
      *reason = "a dword is a number from 0 to 4294967295 (decimal, or hexadecimal after 0x)";
      return false;
    }
    value->type = plat::ValueType::Number;
    // The number is stored low byte first: 0x12345678 becomes 78 56 34 12, which ShowValue
    // reverses.
    value->bytes = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                    static_cast<std::uint8_t>(number >> 16),
                    static_cast<std::uint8_t>(number >> 24)};
    return true;
  }
  if (EqualsIgnoringCase(type, "sz")) {
    value->type = plat::ValueType::Text;
    // The text is stored without a terminator, and ShowValue drops at most one trailing NUL when
    // showing it.
    value->bytes.assign(data.begin(), data.end());
    return true;
  }
  if (EqualsIgnoringCase(type, "binary")) {
    // ParseHex may leave partial bytes on failure. The type is set only after success, and the
    // caller then reports a usage error.
    if (!ParseHex(data, &value->bytes)) {
      *reason = "binary data is hexadecimal digits, two per byte";
      return false;
    }
    value->type = plat::ValueType::Binary;
    return true;
  }
  *reason = "unknown type '" + Printable(type) + "' (dword, sz or binary)";
  return false;
}

std::string TypeName(plat::ValueType type) {
  switch (type) {
    case plat::ValueType::Number: return "dword";
    case plat::ValueType::Text: return "sz";
    case plat::ValueType::Binary: return "binary";
    // A type kvtreg cannot name is shown by its number, and ShowValue prints its data as
    // hexadecimal.
    default: return "type " + std::to_string(static_cast<std::uint32_t>(type));
  }
}

std::string ShowValue(plat::ValueType type, std::span<const std::uint8_t> bytes, bool printable) {
  // A Number value with any size other than 4 falls through to hexadecimal.
  if (type == plat::ValueType::Number && bytes.size() == 4) {
    return std::to_string(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                          std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
  }
  if (type == plat::ValueType::Text) {
    // Only one trailing NUL is dropped. "ab" with two NULs shows as "ab\x00" when `printable` is
    // set.
    if (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return printable ? Printable(text) : std::string(text);
  }
  return Hex(bytes);
}

std::string Printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and 0x7F are escaped, while bytes from 0x80 up pass unchanged. The
    // five-byte buffer holds a backslash, an x, two hex digits and the terminator.
    if (byte < 0x20 || byte == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

}  // namespace kvt::tools
