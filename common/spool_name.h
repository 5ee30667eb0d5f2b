// The one check that decides whether a name read from outside (a piece name from the front end,
// a name read back from a page index or a page header) may be joined to the spool folder.
#pragma once

#include <string_view>

namespace kvt {

// True for a plain file name that stays inside the spool folder: not empty, no separator
// (`\` or `/`), no drive colon, no "..", no control character.
bool IsSafeSpoolName(std::string_view name);

}  // namespace kvt
