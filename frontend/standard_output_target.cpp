// The job's output carried to standard output (see standard_output_target.h).
#include "frontend/standard_output_target.h"

#include "platform/error.h"
#include "platform/files.h"
#include "platform/output_target.h"
#include "platform/paths.h"

namespace kvt::frontend {

StandardOutputTarget::~StandardOutputTarget() { Finish(); }

bool StandardOutputTarget::Start(const std::string& spoolFolder, std::string* fifoPath,
                                 std::string* reason) {
  // A fresh name of the folder's own kind; the empty file that reserves it makes way for the
  // FIFO in this private folder.
  char name[plat::kMaxPath] = {};
  if (plat::GetTempFileName(spoolFolder.c_str(), "KVO", 0, name, sizeof name) == 0 ||
      !plat::DeleteFile(name)) {
    *reason = "cannot make a name in " + spoolFolder + " (" + plat::ErrorText(plat::LastError()) +
              ")";
    return false;
  }
  std::string hostPath;
  if (!plat::ToHostPath(name, &hostPath)) {
    *reason = std::string("cannot use the spool folder's name ") + name;
    return false;
  }
  copy_ = plat::StartCopyToStandardOutput(hostPath.c_str());
  if (copy_ == nullptr) {
    *reason = "cannot make a pipe for standard output in " + spoolFolder + " (" +
              plat::ErrorText(plat::LastError()) + ")";
    return false;
  }
  *fifoPath = hostPath;
  return true;
}

bool StandardOutputTarget::Finish() {
  if (copy_ == nullptr) return true;
  const bool ok = plat::FinishCopyToStandardOutput(copy_, plat::OutputStallLimitMs());
  copy_ = nullptr;
  return ok;
}

}  // namespace kvt::frontend
