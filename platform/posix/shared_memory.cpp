// Named shared memory: not written yet.
#include "errno_map.h"
#include "mapping_object.h"

namespace plat::detail {

Handle CreateSharedMemoryMapping(std::uint32_t, std::uint64_t, const char*, bool*) {
  Fail(Error::NotSupported);
  return kNoHandle;
}

Handle OpenSharedMemoryMapping(std::uint32_t, const char*) {
  Fail(Error::NotSupported);
  return kNoHandle;
}

}  // namespace plat::detail
