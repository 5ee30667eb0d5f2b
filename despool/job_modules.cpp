// Placeholder: filled in by the work that owns this file.
#include "despool/job_modules.h"

namespace kvt {
bool BindJobModules(DespoolJob&) { return false; }
}  // namespace kvt
