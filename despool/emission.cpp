// Placeholder: filled in by the work that owns this file.
#include "despool/emission.h"

namespace kvt {
EmitResult EmitSheet(DespoolJob&, EmissionState&, bool, std::uint32_t) {
  return EmitResult::Failed;
}
}  // namespace kvt
