// The bridge's kernel-object operations: each is one or two platform calls with fixed
// parameters, its result handed on in the system's 1/0/handle convention.
#include "bridge/bridge_operations.h"

#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"

namespace {

// Exported entries never throw: whatever escapes the platform call becomes the failure value.
template <class Result, class Call>
Result Shielded(Result failure, Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

uint32_t BridgeCloseHandle(uint32_t handle) {
  return Shielded<uint32_t>(0, [&] { return plat::CloseHandle(handle) ? 1u : 0u; });
}

uint32_t BridgeReleaseMutex(uint32_t mutex) {
  // The front end cannot act on a failed release, so it is always reported as done.
  Shielded<bool>(false, [&] { return plat::ReleaseMutex(mutex); });
  return 1;
}

uint32_t BridgeWait(uint32_t handle, uint32_t timeoutMs) {
  return Shielded<uint32_t>(0, [&] {
    return plat::Wait(handle, timeoutMs) == plat::WaitResult::Signalled ? 1u : 0u;
  });
}

uint32_t BridgeCreateMutex(const char* name) {
  return Shielded<uint32_t>(0, [&] { return plat::CreateMutex(name, false); });
}

uint32_t BridgeOpenMapping(const char* name) {
  return Shielded<uint32_t>(0, [&] { return plat::OpenFileMapping(plat::kMapAllAccess, name); });
}

uint32_t BridgeCreateMapping(const char* name) {
  return Shielded<uint32_t>(0, [&] {
    return plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, kBridgeMappingSize,
                                   name);
  });
}

uint32_t BridgeSetEvent(uint32_t event) {
  return Shielded<uint32_t>(0, [&] { return plat::SetEvent(event) ? 1u : 0u; });
}

uint32_t BridgeCreateEvent(const char* name) {
  return Shielded<uint32_t>(0, [&] {
    return plat::CreateEvent(name, /*manualReset=*/false, /*initiallySet=*/false);
  });
}

uint32_t BridgeUnmapView(void* view, uint32_t mapping) {
  return Shielded<uint32_t>(0, [&] {
    // The unmap's own result is not reported; the close's is.
    if (view != nullptr) (void)plat::UnmapViewOfFile(view);
    return plat::CloseHandle(mapping) ? 1u : 0u;
  });
}

void* BridgeMapView(uint32_t mapping) {
  return Shielded<void*>(nullptr, [&] { return plat::MapViewOfFile(mapping, plat::kMapWrite, 0, 0); });
}

}  // extern "C"
