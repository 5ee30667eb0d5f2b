// Outside driver modules for one use, and copies of the resource module's resources.
#include "despool/resources.h"

#include <cstring>

#include "common/module_directory.h"
#include "despool/spool_files.h"
#include "platform/paths.h"

namespace kvt {

// The module's path is looked up into a zeroed buffer of the platform's longest path length; a
// failed lookup returns null before any load is tried.
plat::Module LoadDriverModule(std::uint16_t code, const char* iniPath) {
  char path[plat::kMaxPath] = {};
  if (!GetModulePath(0, code, path, sizeof path, iniPath)) return nullptr;
  return plat::LoadModule(path);
}

plat::Module LoadResourceModule(const char* iniPath) {
  return LoadDriverModule(kResourceModuleCode, iniPath);
}

// The resource's bytes are copied into a block from AllocateBlock, so the copy stays usable after
// the module is unloaded. An empty resource counts as missing, and *size is written only on
// success.
unsigned char* LoadDriverResource(plat::Module module, std::uint32_t id, std::uint32_t type,
                                  std::uint32_t* size) {
  const void* data = nullptr;
  std::uint32_t length = 0;
  if (!plat::FindResource(module, type, id, &data, &length) || length == 0) return nullptr;
  auto* copy = static_cast<unsigned char*>(AllocateBlock(length));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, data, length);
  if (size != nullptr) *size = length;
  return copy;
}

// Deleters for HeldModule and HeldBlock; ReleaseModule ignores a null module.
void ModuleUnloader::operator()(plat::Module module) const { ReleaseModule(module); }
void BlockReleaser::operator()(void* block) const { ReleaseBlock(block); }

}  // namespace kvt
