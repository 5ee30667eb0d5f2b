// The client's own start of the replay server (see server_start.h).
#include "frontend/server_start.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "bridge/record_job.h"
#include "common/object_names.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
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

std::string& ServerProgramPath() {
  static std::string path;  // set once by the program's main, before any job
  return path;
}

std::string ServerProgramName() {
  const std::string& path = ServerProgramPath();
  return path.empty() ? std::string(bridge::kServerProgram) + " on PATH" : path;
}

bool StartTheServer() {
  const std::string& path = ServerProgramPath();
  if (path.empty()) return bridge::StartServer();
  // Quoted as one program name: a folder with spaces stays one word.
  return plat::StartDetachedProcess("\"" + path + "\"");
}

}  // namespace

bool ServerServes() {
  return bridge::ServerRuns() &&
         Exists(plat::OpenFileMapping(plat::kMapRead, kAnnouncementAreaName)) &&
         Exists(plat::OpenEvent(kStartEventName));
}

bool StartServerAndWaitUntilItServes(std::string* reason,
                                     const std::function<bool()>& interrupted,
                                     bool* interruptedWait) {
  if (interruptedWait != nullptr) *interruptedWait = false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(bridge::ServerWaitLimitMs());
  bool started = false;
  bool seen = false;  // a server was there, serving not yet: it may come up or end
  while (!ServerServes()) {
    if (interrupted && interrupted()) {
      *reason = "interrupted while waiting for the replay server; nothing was submitted";
      if (interruptedWait != nullptr) *interruptedWait = true;
      return false;
    }
    if (Clock::now() >= deadline) {
      *reason = "the replay server (" + ServerProgramName() + ") did not come up";
      return false;
    }
    if (bridge::ServerRuns()) {
      seen = true;
    } else if (!started || seen) {
      if (!StartTheServer()) {
        *reason = "cannot start the replay server " + ServerProgramName() + ": " +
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

void UseServerProgram(std::string path) { ServerProgramPath() = std::move(path); }

std::string ServerProgramBesideThisOne() {
  const std::string folder = plat::ProgramFolder();
  if (folder.empty() || folder.find('"') != std::string::npos) return {};
  std::string path = folder + bridge::kServerProgram;
  return plat::FileExists(path.c_str()) ? path : std::string();
}

}  // namespace kvt::frontend
