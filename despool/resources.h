// The driver's resource module and copies of its resources.
#pragma once

#include <cstdint>

#include "platform/module.h"

namespace kvt {

// Loads the resource module named for `iniPath`; null when the lookup or the load fails.
plat::Module LoadResourceModule(const char* iniPath);
// A zero-filled copy of a whole resource (release it with ReleaseBlock) and its size; null
// when it is missing, empty or memory runs out.
unsigned char* LoadDriverResource(plat::Module module, std::uint32_t id, std::uint32_t type,
                                  std::uint32_t* size = nullptr);

}  // namespace kvt
