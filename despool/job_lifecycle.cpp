// Placeholder: filled in by the work that owns this file.
#include "despool/job_lifecycle.h"

namespace kvt {
DespoolJob* StartDoc(plat::Handle, std::uint32_t, std::uint32_t) { return nullptr; }
void AbortJob(DespoolJob&) {}
void CloseJob(DespoolJob* job) { delete job; }
bool CleanUpIndex(DespoolJob&, plat::Handle) { return false; }
}  // namespace kvt
