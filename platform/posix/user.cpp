// Users' names, from the password database by user id.
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace plat {

std::string CurrentUserName() { return UserNameOf(::geteuid()); }

std::uint32_t CurrentUserId() { return ::geteuid(); }

std::string UserNameOf(std::uint32_t userId) {
  const auto uid = static_cast<uid_t>(userId);
  // sysconf gives -1 when the system sets no limit; the floor below then makes the buffer 16384
  // bytes.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(std::max(suggested, 16384L)));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  // When the lookup fails or finds no named entry, the decimal id stands in, e.g. uid 1001 gives
  // "1001".
  return std::to_string(uid);
}

}  // namespace plat
