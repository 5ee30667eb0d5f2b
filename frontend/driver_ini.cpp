// The default driver INI file (see driver_ini.h).
#include "frontend/driver_ini.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace kvt::frontend {

std::vector<std::string> DefaultDriverIniCandidates() {
  const std::string folder = plat::ProgramFolder();
  if (folder.empty()) return {};
  // KVT_INSTALLED_DRIVER_INI: the installed INI file relative to the installed programs' folder.
  return {folder + "driver.ini", folder + KVT_INSTALLED_DRIVER_INI};
}

std::string DefaultDriverIni() {
  for (const std::string& candidate : DefaultDriverIniCandidates()) {
    if (plat::FileExists(candidate.c_str())) return candidate;
  }
  return {};
}

}  // namespace kvt::frontend
