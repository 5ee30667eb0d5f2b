// The sweep of a spool folder (see spool_sweep.h).
#include "frontend/spool_sweep.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/object_names.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace kvt::frontend {
namespace {

constexpr std::int64_t kFreshSeconds = 10;
constexpr std::size_t kRecordPathSize = 260;  // the record path opens the piece channel

constexpr const char* kLeftovers[] = {
    "KVP*.TMP",  // piece copies and reserved names
    "DSP*.TMP",  // page indexes and linked-file copies of the despooler
    "KVR*.TMP",  // job records
    "KVC*.TMP",  // pieces rebuilt from a capture
};

std::string HostFolder(const std::string& folder) {
  std::string host;
  if (!plat::ToHostPath(folder, &host)) return {};
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

// The host folder of the job record that a live channel names; empty when it names none yet.
std::string ChannelFolder(const std::string& channelName) {
  const plat::OwnedHandle mapping(plat::OpenFileMapping(plat::kMapRead, channelName.c_str()));
  if (!mapping.Valid()) return "gone";  // ended meanwhile: not a live job any more
  const auto* view =
      static_cast<const char*>(plat::MapViewOfFile(mapping.get(), plat::kMapRead, 0, kRecordPathSize));
  if (view == nullptr) return {};
  const std::string record(view, strnlen(view, kRecordPathSize));
  plat::UnmapViewOfFile(view);
  if (record.empty() || record.size() == kRecordPathSize) return {};
  const plat::PathParts parts = plat::SplitPath(record);
  return HostFolder(parts.drive + parts.folder);
}

// Whether a live job's record lies in the folder, or a live channel cannot tell where its lies.
bool LiveJobMayUse(const std::string& hostFolder) {
  std::vector<std::string> channels;
  if (!plat::ListHeldObjects(kPieceChannelBase, &channels)) return true;
  for (const std::string& channel : channels) {
    const std::string folder = ChannelFolder(channel);
    if (folder.empty() || folder == hostFolder) return true;
  }
  return false;
}

}  // namespace

int SweepSpoolFolder(const std::string& folder) {
  const std::string hostFolder = HostFolder(folder);
  if (hostFolder.empty() || LiveJobMayUse(hostFolder)) return 0;
  const std::int64_t now = plat::SecondsNow();
  int removed = 0;
  for (const char* leftover : kLeftovers) {
    const std::string pattern = folder + "/" + leftover;
    plat::FindData found{};
    const plat::Handle search = plat::FindFirstFile(pattern.c_str(), &found);
    if (search == plat::kInvalidHandle) continue;
    do {
      // A fresh file may be a job's that made its channel after the look above.
      if (found.isFolder || now - found.lastWrite < kFreshSeconds) continue;
      const std::string path = folder + "/" + found.name;
      if (plat::DeleteFile(path.c_str())) ++removed;
    } while (plat::FindNextFile(search, &found));
    plat::CloseHandle(search);
  }
  return removed;
}

}  // namespace kvt::frontend
