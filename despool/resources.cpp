// Placeholder: filled in by the work that owns this file.
#include "despool/resources.h"

namespace kvt {
plat::Module LoadResourceModule(const char*) { return nullptr; }
unsigned char* LoadDriverResource(plat::Module, std::uint32_t, std::uint32_t, std::uint32_t*) {
  return nullptr;
}
}  // namespace kvt
