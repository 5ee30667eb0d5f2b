// The client's own start of the replay server (see server_start.h).
#include "frontend/server_start.h"

#include <chrono>
#include <cstdint>

#include "bridge/record_job.h"
#include "common/object_names.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::frontend {
namespace {

// A server comes up within a few milliseconds; a look costs two file opens.
constexpr std::uint32_t kLookPeriodMs = 1;

bool Exists(plat::Handle handle) {
  if (handle == plat::kNoHandle) return false;
  plat::CloseHandle(handle);
  return true;
}

}  // namespace

bool ServerServes() {
  return bridge::ServerRuns() &&
         Exists(plat::OpenFileMapping(plat::kMapRead, kAnnouncementAreaName)) &&
         Exists(plat::OpenEvent(kStartEventName));
}

bool StartServerAndWaitUntilItServes(std::string* reason) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(bridge::ServerWaitLimitMs());
  bool started = false;
  bool seen = false;  // a server was there, serving not yet: it may come up or end
  while (!ServerServes()) {
    if (Clock::now() >= deadline) {
      *reason = std::string("the replay server (") + bridge::kServerProgram +
                " on PATH) did not come up";
      return false;
    }
    if (bridge::ServerRuns()) {
      seen = true;
    } else if (!started || seen) {
      if (!bridge::StartServer()) {
        *reason = std::string("cannot start the replay server ") + bridge::kServerProgram + ": " +
                  plat::ErrorText(plat::LastError());
        return false;
      }
      started = true;
      seen = false;
    }
    plat::SleepMs(kLookPeriodMs);
  }
  return true;
}

}  // namespace kvt::frontend
