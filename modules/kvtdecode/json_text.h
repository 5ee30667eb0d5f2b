// JSON string literals for the decoder's --json lines.
#pragma once

#include <string>
#include <string_view>

namespace kvt::decode {

// `text` as a JSON string literal, quotes included: `"` and `\` escaped, control characters as
// \n, \r, \t, \b, \f or \u00XX, valid UTF-8 kept as it is, and each byte that is not part of a
// valid UTF-8 sequence replaced by U+FFFD, so that the line is always valid JSON.
std::string JsonString(std::string_view text);

}  // namespace kvt::decode
