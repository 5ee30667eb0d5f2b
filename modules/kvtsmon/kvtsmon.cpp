// kvtsmon: the driver's status-monitor library as this system ships it, installed in the
// driver's folder under the file name K_STAT32.DLL (kvt/status_monitor.h). At information
// level 1 its Smon_GetInfo names the banner program kvtbanner, which lies beside it. Any
// other level, and a buffer smaller than the level-1 record, is answered with the size
// needed and a result of 0.
//
// For tests, KVT_SMON_LOG names a file that gets one line per event: "loaded" and "unloaded"
// as the library is loaded and unloaded, and "ask <level> <buffer size>" for each call.
#include <cstdint>
#include <cstring>
#include <string>

#include "kvt/status_monitor.h"
#include "modules/module_support.h"
#include "platform/module_exports.h"

namespace {

constexpr const char* kLogVariable = "KVT_SMON_LOG";
constexpr const char* kBannerProgram = "kvtbanner";
const kvt::modules::LoadWitness witness(kLogVariable);

}  // namespace

extern "C" KVT_MODULE_EXPORT std::uint32_t Smon_GetInfo(const char* /*printerName*/,
                                                      const char* /*driverName*/,
                                                      std::uint32_t level, void* buffer,
                                                      std::uint32_t bufferSize,
                                                      std::uint32_t* sizeNeeded) noexcept {
  try {
    kvt::modules::AppendLogLine(kLogVariable, "ask " + std::to_string(level) + " " +
                                                  std::to_string(bufferSize));
  } catch (...) {
  }
  if (level != STATUS_MONITOR_LEVEL_PROGRAM) return 0;
  if (sizeNeeded != nullptr) *sizeNeeded = sizeof(StatusMonitorProgramInfo);
  if (buffer == nullptr || bufferSize < sizeof(StatusMonitorProgramInfo)) return 0;
  StatusMonitorProgramInfo info{};
  info.programName = kBannerProgram;
  std::memcpy(buffer, &info, sizeof info);
  return STATUS_MONITOR_SUCCESS;
}
