// The test children's "--user UID GID GROUP" prefix: run the rest of the command line as that
// user, with GROUP ("-" for none) as its only supplementary group. Uses POSIX directly.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kvt_test {

// Drops to the user when argv starts with the prefix and moves argv past it; false when the
// switch fails.
inline bool DropPrivileges(char**& argv, int& argc) {
  if (argc < 5 || std::strcmp(argv[1], "--user") != 0) return true;
  const auto user = static_cast<uid_t>(std::atoi(argv[2]));
  const auto groupId = static_cast<gid_t>(std::atoi(argv[3]));
  const gid_t extra[1] = {static_cast<gid_t>(std::atoi(argv[4]))};
  const size_t extraCount = std::strcmp(argv[4], "-") == 0 ? 0 : 1;
  if (setgroups(extraCount, extra) != 0 || setgid(groupId) != 0 || setuid(user) != 0) {
    return false;
  }
  argv += 4;
  argc -= 4;
  return true;
}

}  // namespace kvt_test
