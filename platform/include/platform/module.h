// Modules (shared libraries): load by path, find entries by name or by ordinal, find
// resources by integer type and id, unload.
//
// Ordinals and resources come from the module's export table (module_exports.h). Names are
// looked up in that table first and then among the module's exported symbols.
#pragma once

#include <cstdint>

namespace plat {

struct ModuleRecord;
using Module = ModuleRecord*;

// Loads a module by path (system or host path). Null, with LastError() set, on failure; a path
// that is not absolute once it is a host path fails with InvalidArgument and is never searched.
// Loading the same module again returns a new reference; each is unloaded once.
Module LoadModule(const char* path);
bool UnloadModule(Module module);

// Keeps the loaded library that holds `address` (code or data of it) mapped until the process
// ends, whatever unloads follow: for a module that leaves a thread of its own running. False
// when no loaded library holds the address.
bool PinModuleOf(const void* address);

// From now on, a module stays loaded in this process after its last unload, for as long as its
// file is the same one, so that loading it again maps nothing. A process that loads the same
// modules over and over (the replay server, for every job) calls it once at its start; a file
// replaced on disk is loaded afresh. Unloading still ends every caller's own reference.
void KeepModulesLoaded();

void* FindEntry(Module module, const char* name);
void* FindEntryByOrdinal(Module module, std::uint16_t ordinal);

// Finds a resource; *data and *size describe its bytes, which live as long as the module.
bool FindResource(Module module, std::uint32_t type, std::uint32_t id, const void** data,
                  std::uint32_t* size);

}  // namespace plat
