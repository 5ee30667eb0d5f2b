// The search folders of PATH and the desktop's presence, read from the environment.
#include "host_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace plat::detail {
namespace {

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::vector<std::string> SearchFolders() {
  const char* searchPath = std::getenv("PATH");
  // An empty but set PATH leaves `rest` empty, so no folders are returned and the defaults are not
  // used.
  std::string_view rest = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> folders;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // With no colon left, substr(0, npos) took the whole remainder and `rest` empties, ending the
    // loop; "/bin::/usr/bin:" yields /bin and /usr/bin.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!folder.empty()) folders.emplace_back(folder);
  }
  return folders;
}

std::string FindProgramOnPath(std::string_view name) {
  for (std::string& candidate : SearchFolders()) {
    // Entries are never empty, so back() is always valid.
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat info {};
    // stat follows symbolic links, so a link to an executable file is accepted.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  // Empty when no folder has a match.
  return {};
}

bool DisplayAvailable() { return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY"); }

}  // namespace plat::detail
