// Registry values as kvtreg reads them from its command line and shows them: a type name
// ("dword", "sz", "binary") and the data as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace kvt::tools {

struct ParsedValue {
  plat::ValueType type = plat::ValueType::None;
  std::vector<std::uint8_t> bytes;  // as the registry stores them (a text without terminator)
};

// TYPE and DATA of a command line: "dword" takes a number from 0 to 4294967295, in decimal or
// in hexadecimal after "0x"; "sz" any text; "binary" hexadecimal digits, two per byte (none for
// an empty value). Type names match regardless of case. False with a one-line reason.
bool ParseValue(std::string_view type, std::string_view data, ParsedValue* value,
                std::string* reason);

// The type's name as ParseValue takes it; "type N" for a type kvtreg does not know.
std::string TypeName(plat::ValueType type);

// The data as text, from the bytes QueryValue gives (a text with its terminator): a dword in
// decimal, a text as it is, anything else (and a number that is not 4 bytes) as hexadecimal
// digits. With `printable`, control characters become \xNN so a line never splits.
std::string ShowValue(plat::ValueType type, std::span<const std::uint8_t> bytes, bool printable);

// A name or text with its control characters as \xNN.
std::string Printable(std::string_view text);

}  // namespace kvt::tools
