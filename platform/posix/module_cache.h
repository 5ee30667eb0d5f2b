// Opening a module's library, with the option of keeping libraries resident between their
// uses (module_cache.cpp). Internal to platform/posix; module.cpp opens every library here.
#pragma once

#include <string>

namespace plat::detail {

// dlopen of `hostPath` with every symbol bound at once and kept local; null (dlerror set) on
// failure. Once KeepModulesLoaded() was called, the library also stays loaded after its last
// dlclose, for as long as its file is the same one; a path is then loaded as the file it
// resolves to now (through links), and a path whose file is gone is not loaded (null, without
// dlerror: the path itself tells why).
void* OpenModuleLibrary(const std::string& hostPath);

}  // namespace plat::detail
