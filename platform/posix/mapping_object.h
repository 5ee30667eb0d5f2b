// Internal interface between file mappings (mapping.cpp) and named shared memory
// (shared_memory.cpp): both are mapping objects, and UnmapViewOfFile finds every view by its
// address in one registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handle_table.h"

namespace plat::detail {

class MappingObject : public KernelObject {
 public:
  // Maps a view (see MapViewOfFile) and registers it; null with LastError() set.
  virtual void* MapView(std::uint32_t access, std::uint64_t offset, std::size_t bytes) = 0;
};

// Records a view: `address` is what the caller got, [base, base + length) what was mapped.
void RegisterView(void* address, void* base, std::size_t length);

// Named shared memory (file kInvalidHandle in CreateFileMapping). Implemented in shared_memory.cpp.
Handle CreateSharedMemoryMapping(std::uint32_t protect, std::uint64_t size, const char* name,
                                 bool* existed);
Handle OpenSharedMemoryMapping(std::uint32_t access, const char* name);

}  // namespace plat::detail
