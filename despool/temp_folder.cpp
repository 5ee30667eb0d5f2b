// The temp folder of a job start, from fixed buffers only, so that a start never fails on the
// way for want of memory.
#include "despool/temp_folder.h"

#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/ui.h"

namespace kvt {
namespace {

inline constexpr const char* kFatalTitle = "ORVEL";
inline constexpr const char* kFatalText = "Fatal Error";

// Whether a file can be made in `folder`: one is made with a unique name and removed at once.
bool CanMakeFiles(const char* folder) {
  char probe[plat::kMaxPath];
  if (plat::GetTempFileName(folder, "", 0, probe, sizeof probe) == 0) return false;
  plat::DeleteFile(probe);
  return true;
}

}  // namespace

void ReadTempPath(char (&field)[plat::kMaxPath]) {
  const std::uint32_t length = plat::GetTempPath(field, sizeof field);
  if (length == 0 || length >= sizeof field) {
    field[0] = '\0';
    return;
  }
  if (length > 1) field[length - 1] = '\0';
}

bool FindTempFolder(DespoolJob& job) {
  ReadTempPath(job.spoolFolder);
  if (job.spoolFolder[0] != '\0' && !CanMakeFiles(job.spoolFolder)) job.spoolFolder[0] = '\0';
  if (job.spoolFolder[0] == '\0') {
    const std::uint32_t length = plat::GetSystemFolder(job.spoolFolder, sizeof job.spoolFolder);
    if (length >= sizeof job.spoolFolder) job.spoolFolder[0] = '\0';
  }
  if (job.spoolFolder[0] != '\0') return true;
  plat::MessageBox(kFatalTitle, kFatalText);
  return false;
}

}  // namespace kvt
