// The exports of the kvcbridge library beside its operations: the thunk data block and the
// library entry.
//
// No 16-bit side exists on this platform, so there is nothing to connect: the entry returns 1
// for every reason and does nothing, and kvpthunk_ThunkData32 is a plain data block that
// carries the target table and its checksum for whoever inspects the library.
#include <cstdint>

#include "bridge/bridge_operations.h"
#include "bridge/thunk_adaptation.h"
#include "platform/module_exports.h"

using kvt::bridge::ThunkDataBlock;

extern "C" {

KVT_MODULE_EXPORT extern const ThunkDataBlock kvpthunk_ThunkData32 = {
    {'K', 'V', 'T', 'H'}, kvt::bridge::ThunkTableChecksum(),
    static_cast<std::uint32_t>(kvt::bridge::kThunkTargets.size()), kvt::bridge::kThunkTargets.data()};

KVT_MODULE_EXPORT std::uint32_t DllEntryPoint(void* /*instance*/, std::uint32_t /*reason*/,
                                              void* /*reserved*/) {
  return 1;
}

namespace {
const KvtExport kBridgeExports[] = {
    {1, "kvpthunk_ThunkData32", const_cast<ThunkDataBlock*>(&kvpthunk_ThunkData32)},
};
}  // namespace

KVT_MODULE_EXPORT extern const KvtExportTable kvt_export_table = {
    kKvtExportMagic, 1, 1, 1, 1, kBridgeExports, 0, nullptr};

}  // extern "C"
