// The user a process runs for.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The login name of the process's effective user; its number, as text, when the system knows
// no name for it.
std::string CurrentUserName();
// The process's effective user id.
std::uint32_t CurrentUserId();
// The login name of the user with the id `userId`, the same way (for messages that say whose a
// file or folder is).
std::string UserNameOf(std::uint32_t userId);

}  // namespace plat
