// Finding the host's programs: the search folders of PATH and the desktop's presence. Internal
// to platform/posix; shared by the process start and the desktop dialogs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat::detail {

// The folders of PATH in order, without empty entries (an empty entry would silently name the
// current folder); /usr/local/bin, /usr/bin and /bin when PATH is unset.
std::vector<std::string> SearchFolders();

// The full path of the first executable regular file `name` in the search folders, or empty.
std::string FindProgramOnPath(std::string_view name);

// True when a desktop session is there to show dialogs (DISPLAY or WAYLAND_DISPLAY set).
bool DisplayAvailable();

}  // namespace plat::detail
