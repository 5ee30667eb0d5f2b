// The CUPS filter's private folder and replay server (see private_job.h).
#include "cups/private_job.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "bridge/record_job.h"
#include "frontend/server_start.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace kvt::cups {
namespace {

// A server comes up within a few milliseconds.
constexpr std::uint32_t kLookPeriodMs = 1;

bool MakeFolder(const std::string& path, std::string* error) {
  if (plat::MakePrivateFolder(path.c_str()) == plat::PrivateFolder::Ready) return true;
  *error = "cannot make the job's private folder " + path + ": " +
           plat::ErrorText(plat::LastError()) + " (TMPDIR must be a folder the filter may write to)";
  return false;
}

}  // namespace

PrivateJob::~PrivateJob() {
  EndServer();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

void PrivateJob::EndServer() {
  if (server_ != 0) plat::EndOwnedProcess(server_);
  server_ = 0;
}

bool PrivateJob::Make(const std::string& tempFolder, const std::string& cupsJobId,
                      std::string* error) {
  const std::string root = tempFolder + "kvtcups-" + cupsJobId;
  // What an earlier run of this job left when it was killed; never followed if it is a link.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (!MakeFolder(root, error)) return false;
  root_ = root;
  spool_ = root + "/spool";
  for (const char* folder : {"/objects", "/spool", "/system", "/temp", "/state"}) {
    if (!MakeFolder(root + folder, error)) return false;
  }
  // The job's kernel objects, registry, temp files and state are its own; no shared object
  // group, no registry of the machine's.
  const std::pair<const char*, std::string> settings[] = {
      {"KVT_OBJECT_DIR", root + "/objects"}, {"KVT_SYSTEM_FOLDER", root + "/system"},
      {"TMPDIR", root + "/temp"},            {"XDG_RUNTIME_DIR", root},
      {"XDG_STATE_HOME", root + "/state"},   {"HOME", root}};
  for (const auto& [name, value] : settings) {
    if (!plat::SetEnvironmentVariable(name, value.c_str())) {
      *error = std::string("cannot set ") + name + ": " + plat::ErrorText(plat::LastError());
      return false;
    }
  }
  for (const char* name : {"KVT_OBJECT_GROUP", "KVT_REGISTRY"}) {
    plat::SetEnvironmentVariable(name, nullptr);
  }
  return true;
}

bool PrivateJob::StartServer(const std::string& program, bool (*interrupted)(),
                             std::string* error) {
  server_ = plat::StartOwnedProcess("\"" + program + "\"");
  if (server_ == 0) {
    *error = "cannot start the replay server " + program + ": " + plat::ErrorText(plat::LastError());
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(bridge::ServerWaitLimitMs());
  while (!frontend::ServerServes()) {
    if (interrupted()) {
      *error = "interrupted while the replay server came up";
      return false;
    }
    if (Clock::now() >= deadline) {
      *error = "the replay server " + program + " did not come up (see the system log)";
      return false;
    }
    plat::SleepMs(kLookPeriodMs);
  }
  return true;
}

}  // namespace kvt::cups
