// Outside driver modules taken for one use: looked up by code through the module directory,
// loaded, and unloaded when the use ends; among them the resource module and copies of its
// resources.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/module.h"

namespace kvt {

// Module codes of the outside modules that the despooler takes for one use.
inline constexpr std::uint16_t kResourceModuleCode = 1;      // SplResourceModule
inline constexpr std::uint16_t kJobLanguageModuleCode = 11;  // QjbGenModule
inline constexpr std::uint16_t kFormModuleCode = 24;         // Form3Module

// Looks `code` up with `iniPath` and loads the module; null when the lookup or the load fails.
plat::Module LoadDriverModule(std::uint16_t code, const char* iniPath);
// Loads the resource module named for `iniPath`; null when the lookup or the load fails.
plat::Module LoadResourceModule(const char* iniPath);
// A zero-filled copy of a whole resource (release it with ReleaseBlock) and its size; null
// when it is missing, empty or memory runs out.
unsigned char* LoadDriverResource(plat::Module module, std::uint32_t id, std::uint32_t type,
                                  std::uint32_t* size = nullptr);

// Owners that unload a module, or release a block, when their scope ends.
struct ModuleUnloader {
  void operator()(plat::Module module) const;
};
using HeldModule = std::unique_ptr<plat::ModuleRecord, ModuleUnloader>;
struct BlockReleaser {
  void operator()(void* block) const;
};
using HeldBlock = std::unique_ptr<unsigned char, BlockReleaser>;

}  // namespace kvt
