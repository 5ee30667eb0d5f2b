// Profile (INI) files, read with the original system's rules.
#pragma once

#include <cstdint>

namespace plat {

// Reads `key` in `section` of the INI file `file` into `out` (`size` bytes). Sections and keys
// match regardless of case; surrounding blanks are dropped, and a value in matching double
// quotes loses them. On any miss (no file, section or key; a null argument) the default is
// copied instead (an empty text for a null default). The text is cut to size - 1 characters
// and always terminated. The file is read anew on every call. Returns the characters copied.
std::uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                               char* out, std::uint32_t size, const char* file);

}  // namespace plat
