// The reading of profile (INI) text, apart from any file, so that it can be exercised directly.
// Internal to platform/posix.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace plat::detail {

// The value of `key` in the first section named `section` of `text`, with the profile rules
// (case-insensitive names, blanks trimmed, matching double quotes dropped, ';' comments,
// LF or CRLF line ends). The view points into `text`. Nothing outside `text` is read.
std::optional<std::string_view> FindProfileValue(std::string_view text, std::string_view section,
                                                 std::string_view key);

// The value of `key` on the lines before the first section of `text`, read by the same rules.
std::optional<std::string_view> FindProfileHeadValue(std::string_view text, std::string_view key);

// The names of the sections of `text`, in order, each name once (as first written).
std::vector<std::string_view> ProfileSectionNames(std::string_view text);

}  // namespace plat::detail
