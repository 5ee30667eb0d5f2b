// Placeholder: filled in by the work that owns this file.
#include "despool/hooks.h"

namespace kvt {
void RunJobLanguageHook(DespoolJob&, bool) {}
void NotifyFormAbort(DespoolJob&) {}
}  // namespace kvt
