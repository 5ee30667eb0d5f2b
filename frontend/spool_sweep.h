// The spool folder's use by live jobs, and the sweep of what dead jobs left there (pieces,
// reserved names, job records, pieces rebuilt from a capture, the FIFO of `--output -`, page
// indexes): whatever a client and its server left when both were killed.
#pragma once

#include <string>

#include "platform/handle.h"

namespace kvt::frontend {

// Holds a spool folder in use for one job, from before its first file there until it is
// destroyed; the replay server holds it too while it works on the job. Every sweep leaves a
// folder in use alone, whatever name it is reached by (the hold is a lock on the folder itself,
// see platform/folder_use.h). When no live job uses the folder, its leftovers are swept first.
class SpoolFolderUse {
 public:
  explicit SpoolFolderUse(const std::string& folder);
  ~SpoolFolderUse();
  SpoolFolderUse(const SpoolFolderUse&) = delete;
  SpoolFolderUse& operator=(const SpoolFolderUse&) = delete;

  int Swept() const { return swept_; }  // files the sweep before the hold removed

 private:
  plat::Handle hold_ = plat::kInvalidHandle;
  int swept_ = 0;
};

// Removes the leftovers of dead jobs from `folder` and returns how many files went; nothing
// while a live job holds the folder in use. Files younger than a short grace are kept as well:
// they may be a job's that made them just before it took its hold.
int SweepSpoolFolder(const std::string& folder);

}  // namespace kvt::frontend
