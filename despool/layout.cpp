// Placeholder: filled in by the work that owns this file.
#include "despool/layout.h"

namespace kvt {
bool ApplySettingsLayout(DespoolJob&, const unsigned char*, bool) { return true; }
bool BuildFormLayout(DespoolJob&, FormLayout*, const unsigned char*) { return false; }
bool ComputePaperArea(std::uint16_t, DespoolJob&, PaperArea*, std::uint16_t, std::uint16_t,
                      std::uint16_t, std::uint16_t) {
  return false;
}
}  // namespace kvt
