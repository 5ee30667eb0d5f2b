// Profile (INI) files, read with the original system's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Reads `key` in `section` of the INI file `file` into `out` (`size` bytes). Sections and keys
// match regardless of case; surrounding blanks are dropped, and a value in matching double
// quotes loses them. On any miss (no file, section or key; a null argument) the default is
// copied instead (an empty text for a null default). The text is cut to size - 1 characters
// and always terminated. The file is read anew on every call. Returns the characters copied.
std::uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                               char* out, std::uint32_t size, const char* file);

// The outline of the INI file `file`: the names of its sections in order, each once (as first
// written), and the value of `headKey` on the lines before its first section (empty when there
// is none). False with LastError() when the file cannot be read (NotFound when there is none).
bool GetProfileOutline(const char* file, const char* headKey, std::vector<std::string>* sections,
                       std::string* headValue);

}  // namespace plat
