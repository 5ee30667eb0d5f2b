// kvtjc, the substitute job-control module: the four entries the despooler binds by ordinal,
// writing the job stream (job_stream_format.h) through the job's output channel. Entries are
// plain C functions that never throw; a refusal is logged.
//
//   1  open settings  (body, 0, channel, 0, 0) -> settings handle; 0 when the body or the
//                     channel is missing or memory is short (the pages are then refused)
//   2  close settings (handle) -> 1; 0 for an unknown handle
//   3  (never called) -> 0
//   4  page           (handle, page piece path or null for a blank, disposable, 0) -> 1 go on,
//                     0 refused: unknown handle, unreadable piece, failed channel; and, for
//                     tests, the Nth page call since the module was loaded when the
//                     environment variable KVT_JC_REFUSE_PAGE is N. With KVT_JC_BLOCK_PAGE=N
//                     the Nth page call never returns, as a stuck module would not.
//
// The module leaves the page pieces where they are, disposable or not: the despooler deletes
// them after their last emission.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "kvt/job_details.h"
#include "modules/kvtjc/sessions.h"
#include "modules/kvtjc/stream_writer.h"
#include "platform/log.h"
#include "platform/module_exports.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::jobcontrol {
namespace {

std::uint32_t OpenSettingsEntry(std::uint8_t* body, std::uint32_t, OutputChannel* channel,
                                std::uint32_t, std::uint32_t) noexcept {
  if (body == nullptr || channel == nullptr) return 0;
  const std::uint32_t handle = OpenSessions().Open(channel);
  if (handle == 0) {
    plat::SystemLog(plat::LogLevel::Error, "kvtjc: no memory for the settings");
    return 0;
  }
  // A failed channel keeps the handle open all the same, so that the close still finds it.
  WriteOpenRecord(*OpenSessions().Find(handle), handle, body);
  return handle;
}

std::uint32_t CloseSettingsEntry(std::uint32_t handle) noexcept {
  const std::unique_ptr<Session> session = OpenSessions().Close(handle);
  if (!session) return 0;
  WriteCloseRecord(*session, handle);
  return 1;
}

std::uint32_t Ordinal3Entry() noexcept { return 0; }

unsigned long CallNumberFromEnvironment(const char* variable) {
  const char* text = std::getenv(variable);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 0ul;
}

// A refusal or a stuck call that a test asks for: the Nth page call of this load.
bool RefusedOnRequest(unsigned long call) {
  static const unsigned long refused = CallNumberFromEnvironment("KVT_JC_REFUSE_PAGE");
  return call == refused;
}

void BlockOnRequest(unsigned long call) {
  static const unsigned long blocked = CallNumberFromEnvironment("KVT_JC_BLOCK_PAGE");
  if (call != blocked) return;
  plat::SystemLog(plat::LogLevel::Error, "kvtjc: page call blocked for good as KVT_JC_BLOCK_PAGE asks");
  const plat::Handle never = plat::CreateEvent(nullptr, true, false);
  while (never != plat::kNoHandle && plat::Wait(never, plat::kInfinite) != plat::WaitResult::Failed) {
  }
  for (;;) plat::SleepMs(60000);  // without an event to wait on
}

std::uint32_t PageEntry(std::uint32_t handle, const char* path, std::uint32_t disposable,
                        std::uint32_t) noexcept {
  static std::atomic<unsigned long> pageCalls{0};
  const unsigned long call = ++pageCalls;
  BlockOnRequest(call);
  if (RefusedOnRequest(call)) {
    plat::SystemLog(plat::LogLevel::Error, "kvtjc: page refused as KVT_JC_REFUSE_PAGE asks");
    return 0;
  }
  Session* session = OpenSessions().Find(handle);
  if (session == nullptr) {
    plat::SystemLog(plat::LogLevel::Error, "kvtjc: page refused: unknown settings handle");
    return 0;
  }
  try {
    return WritePageRecord(*session, handle, path, disposable != 0) ? 1 : 0;
  } catch (const std::exception&) {  // the page name's split could not allocate
    plat::SystemLog(plat::LogLevel::Error, "kvtjc: page refused: no memory");
    return 0;
  }
}

const KvtExport kExports[] = {
    {JOB_CONTROL_OPEN_SETTINGS_ORDINAL, nullptr, reinterpret_cast<void*>(&OpenSettingsEntry)},
    {JOB_CONTROL_CLOSE_SETTINGS_ORDINAL, nullptr, reinterpret_cast<void*>(&CloseSettingsEntry)},
    {JOB_CONTROL_ORDINAL_3, nullptr, reinterpret_cast<void*>(&Ordinal3Entry)},
    {JOB_CONTROL_PAGE_ORDINAL, nullptr, reinterpret_cast<void*>(&PageEntry)},
};

}  // namespace
}  // namespace kvt::jobcontrol

extern "C" KVT_MODULE_EXPORT const KvtExportTable kvt_export_table = {
    kKvtExportMagic, 1, 1, 4, sizeof kvt::jobcontrol::kExports / sizeof kvt::jobcontrol::kExports[0],
    kvt::jobcontrol::kExports, 0, nullptr,
};
