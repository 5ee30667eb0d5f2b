// Configuration that several users read: the system folder's printer file and registry, and
// the driver folders and modules that the printer file names. Each user's kvt runs what such a
// file says as that user, so it is read only when nobody but root or the user can change it,
// as Debian daemons and ssh treat their configuration.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Whether the file or folder at `path` (a system path; drive paths go through the drive table)
// may be trusted: "" when it, the folder it is in and every folder above belong to root or to
// this user, and when neither it nor its folder may be written by anyone else (a group that is
// its owner's own, with no other member, counts as the owner); a folder further up may be
// writable by others only when it is sticky, as /tmp is, so that nobody but an entry's owner can
// rename it. Links are resolved first, and what they lead to is judged. When nothing has the
// name, the folders it would be made in are judged the same way, since someone else could put it
// there. Otherwise one line for a person, "<what> <path> ...", that says what is wrong and how
// to mend it.
std::string ConfigurationProblem(std::string_view what, std::string_view path);

}  // namespace plat
