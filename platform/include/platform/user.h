// The user a process runs for.
#pragma once

#include <string>

namespace plat {

// The login name of the process's effective user; its number, as text, when the system knows
// no name for it.
std::string CurrentUserName();

}  // namespace plat
