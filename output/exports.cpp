// The export table of kvtout: KVOUTStartPrinter by name and as ordinal 1, DllEntryPoint as
// ordinal 100, out of 100 ordinals from base 1; no other ordinal is assigned.
#include <cstdint>

#include "kvt/output_channel.h"
#include "platform/module_exports.h"

namespace {

// The library needs no start-up or shut-down work of its own.
std::int32_t DllEntryPoint(void* /*moduleInstance*/, std::uint32_t /*reason*/,
                           void* /*reserved*/) noexcept {
  return 1;
}

const KvtExport kExports[] = {
    {1, "KVOUTStartPrinter", reinterpret_cast<void*>(&KVOUTStartPrinter)},
    {100, "DllEntryPoint", reinterpret_cast<void*>(&DllEntryPoint)},
};

}  // namespace

extern "C" KVT_MODULE_EXPORT const KvtExportTable kvt_export_table = {
    kKvtExportMagic, 1, 1, 100, sizeof kExports / sizeof kExports[0], kExports, 0, nullptr,
};
