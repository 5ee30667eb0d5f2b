// The spool folder's use and sweep (see spool_sweep.h).
#include "frontend/spool_sweep.h"

#include <cstdint>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folder_use.h"

namespace kvt::frontend {
namespace {

constexpr std::int64_t kFreshSeconds = 10;

// Every kind of file that kvt makes in a spool folder.
constexpr const char* kLeftovers[] = {
    "KVP*.TMP",  // piece copies, linked pieces and reserved names (the client)
    "KVR*.TMP",  // job records (the client)
    "KVC*.TMP",  // pieces rebuilt from a capture (kvtsubmit --from-capture)
    "KVO*.TMP",  // the FIFO of kvtsubmit --output -
    "DSP*.TMP",  // page indexes and linked-file copies (the despooler, where it spools here)
};

// Removes the leftovers of `folder`, which the caller has taken alone.
int RemoveLeftovers(const std::string& folder) {
  const std::int64_t now = plat::SecondsNow();
  int removed = 0;
  for (const char* leftover : kLeftovers) {
    const std::string pattern = folder + "/" + leftover;
    plat::FindData found{};
    const plat::Handle search = plat::FindFirstFile(pattern.c_str(), &found);
    if (search == plat::kInvalidHandle) continue;
    do {
      if (found.isFolder || now - found.lastWrite < kFreshSeconds) continue;
      const std::string path = folder + "/" + found.name;
      if (plat::DeleteFile(path.c_str())) ++removed;
    } while (plat::FindNextFile(search, &found));
    plat::CloseHandle(search);
  }
  return removed;
}

}  // namespace

SpoolFolderUse::SpoolFolderUse(const std::string& folder) {
  hold_ = plat::TakeFolderAlone(folder.c_str());
  if (hold_ != plat::kInvalidHandle) {
    swept_ = RemoveLeftovers(folder);
    if (plat::ShareFolder(hold_)) return;
    plat::CloseHandle(hold_);
  }
  // Another job uses the folder (or it cannot be locked, and then nothing sweeps it either).
  hold_ = plat::UseFolder(folder.c_str());
}

SpoolFolderUse::~SpoolFolderUse() {
  if (hold_ != plat::kInvalidHandle) plat::CloseHandle(hold_);
}

int SweepSpoolFolder(const std::string& folder) {
  const plat::OwnedHandle alone(plat::TakeFolderAlone(folder.c_str()));
  return alone.Valid() ? RemoveLeftovers(folder) : 0;
}

}  // namespace kvt::frontend
